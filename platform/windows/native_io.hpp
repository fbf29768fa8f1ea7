#pragma once
// Thin wrappers around file-system calls that the storage and duplicate code need.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"

namespace quillfern::platform::windows::native_io {

// The bytes a file occupies on disk; its logical size when that cannot be read.
std::uint64_t compressed_file_size(const core::filesystem::WindowsPath& path, const core::filesystem::EntryMetadata& metadata);
// The final path of an open handle (\\?\...), or the operating-system error.
core::filesystem::IoResult<core::filesystem::WindowsPath> final_path_name(const core::filesystem::FileHandle& handle);

}  // namespace quillfern::platform::windows::native_io
