#include "platform/windows/deletion_platform.hpp"

#include "platform/windows/directories.hpp"
#include "platform/windows/native_io.hpp"

namespace quillfern::platform::windows {

using core::filesystem::WindowsPath;

WindowsPath WindowsDeletionPlatform::system_drive_root() const { return directories::system_drive_root(); }

bool WindowsDeletionPlatform::is_protected_system_name(const WindowsPath& path, const WindowsPath& scan_root,
                                                       core::filesystem::SystemProtectionLevel level) const {
    return directories::is_protected_system_name(path, scan_root, level);
}

std::uint64_t WindowsDeletionPlatform::allocated_size(const WindowsPath& path,
                                                      const core::filesystem::EntryMetadata& metadata) const {
    return native_io::compressed_file_size(path, metadata);
}

const WindowsDeletionPlatform& deletion_platform() {
    static const WindowsDeletionPlatform instance;
    return instance;
}

}  // namespace quillfern::platform::windows
