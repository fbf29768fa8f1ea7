#include "platform/windows/native_io.hpp"

#include "platform/win32/machine.hpp"

namespace quillfern::platform::windows::native_io {

std::uint64_t compressed_file_size(const core::filesystem::WindowsPath& path, const core::filesystem::EntryMetadata& metadata) {
    auto size = win32::files()->compressed_file_size(path);
    return size ? *size : metadata.size;
}

core::filesystem::IoResult<core::filesystem::WindowsPath> final_path_name(const core::filesystem::FileHandle& handle) {
    return win32::files()->final_path_name(handle);
}

}  // namespace quillfern::platform::windows::native_io
