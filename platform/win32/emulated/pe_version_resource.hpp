#pragma once
// The version resource of a PE image (an .exe or .dll as Windows stores it): the RT_VERSION entry
// of the resource directory, read as GetFileVersionInfoW reads it (the VS_VERSIONINFO block with
// its StringFileInfo tables and the VarFileInfo translation list). Pure functions over the bytes.
#include "platform/win32/executable_metadata.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <vector>

namespace quillfern::platform::win32::emulated {

// The VS_VERSIONINFO block of an image, none when the bytes are no PE image or it has no version
// resource (or its tables point outside the file).
std::optional<std::span<const std::byte>> pe_version_block(std::span<const std::byte> image);

// The translations and strings of a VS_VERSIONINFO block; none when it is malformed.
std::optional<VersionResource> parse_version_block(std::span<const std::byte> block);

}  // namespace quillfern::platform::win32::emulated
