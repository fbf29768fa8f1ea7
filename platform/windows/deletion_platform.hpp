#pragma once
// The Windows layer's side of the permanent-delete engine: the system drive root, the protected
// system names and on-disk sizes, as the engine's callers hand them to it.
//
//   permanent_delete::delete_scanned_file(windows::deletion_platform(), request);
#include "core/storage/deletion_platform.hpp"

namespace quillfern::platform::windows {

class WindowsDeletionPlatform final : public core::storage::DeletionPlatform {
public:
    WindowsDeletionPlatform() = default;
    // `application_folders`: the application's own folders, guarded beside the known folders.
    explicit WindowsDeletionPlatform(std::vector<core::filesystem::WindowsPath> application_folders)
        : application_folders_(std::move(application_folders)) {}

    core::filesystem::WindowsPath system_drive_root() const override;
    bool is_protected_system_name(const core::filesystem::WindowsPath& path, const core::filesystem::WindowsPath& scan_root,
                                  core::filesystem::SystemProtectionLevel level) const override;
    std::uint64_t allocated_size(const core::filesystem::WindowsPath& path,
                                 const core::filesystem::EntryMetadata& metadata) const override;
    std::vector<core::filesystem::WindowsPath> guarded_folders() const override;

private:
    std::vector<core::filesystem::WindowsPath> application_folders_;
};

// The process's instance without application folders.
const WindowsDeletionPlatform& deletion_platform();

}  // namespace quillfern::platform::windows
