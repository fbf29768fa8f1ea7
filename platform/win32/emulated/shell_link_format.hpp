#pragma once
// The Shell Link (.lnk) binary format: the header with its class id, the ID list (skipped), the
// LinkInfo with its local base path and common path suffix in ANSI and Unicode forms, the
// StringData texts in the order name, relative path, working directory, arguments, icon location,
// and the extra data blocks, of which the environment-variable block gives the raw path.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>

namespace quillfern::platform::win32::emulated {

// What the format stores; texts in UTF-16, ANSI texts widened from Windows-1252.
struct ShellLinkData {
    std::uint32_t flags = 0;
    std::optional<std::u16string> link_info_path;     // local base path joined with the common path suffix
    std::optional<std::u16string> description;        // NAME_STRING
    std::optional<std::u16string> relative_path;
    std::optional<std::u16string> working_directory;
    std::optional<std::u16string> arguments;
    std::optional<std::u16string> icon_location;
    std::optional<std::u16string> environment_target;  // the environment-variable data block
};

// The decoded file; none for bytes that are not a shell link (wrong header size or class id, a
// structure that runs past the end).
std::optional<ShellLinkData> parse_shell_link(std::span<const std::byte> bytes);

}  // namespace quillfern::platform::win32::emulated
