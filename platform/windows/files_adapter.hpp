#pragma once
// The file-system adapter: volumes, known folders, on-disk sizes, protected names, the roots a
// clean-up may take and the folders no deletion may remove. It holds no state beyond the source
// of the application's own folders; each method forwards to a function of the Windows layer,
// failure texts wrapped into PlatformError.
#include "core/filesystem/filesystem_port.hpp"

#include <functional>
#include <vector>

namespace quillfern::platform::windows {

class WindowsFilesAdapter final : public core::filesystem::FilesystemPort {
public:
    using WindowsPath = core::filesystem::WindowsPath;
    // The application's own folders, asked at each deletion (they follow the known folders).
    using ApplicationFolders = std::function<std::vector<WindowsPath>()>;

    WindowsFilesAdapter() = default;
    // `application_folders`: guarded beside the known folders, and nothing in them is deleted.
    explicit WindowsFilesAdapter(ApplicationFolders application_folders)
        : application_folders_(std::move(application_folders)) {}

    WindowsPath system_drive_root() const override;
    core::shared::PlatformResult<core::filesystem::LocalVolume> system_volume() const override;
    core::shared::PlatformResult<std::vector<core::filesystem::LocalVolume>> list_local_volumes() const override;
    core::shared::PlatformResult<core::filesystem::KnownFolders> known_folders() const override;
    core::shared::PlatformResult<WindowsPath> resolve_directory_entry(const WindowsPath& path) const override;
    std::uint64_t allocated_size(const WindowsPath& path, const core::filesystem::EntryMetadata& metadata) const override;
    bool is_protected_system_name(const WindowsPath& path, const WindowsPath& scan_root,
                                  core::filesystem::SystemProtectionLevel level) const override;
    core::shared::PlatformResult<core::filesystem::AllocatedRangeState> query_allocated_ranges(
        const core::filesystem::FileHandle& file, std::int64_t length) const override;
    core::shared::PlatformResult<void> validate_cleanup_root(const WindowsPath& root) const override;
    core::shared::PlatformResult<void> validate_whole_root_target(const WindowsPath& root) const override;
    std::vector<WindowsPath> guarded_folders() const override;
    std::vector<WindowsPath> application_folders() const override;
    core::filesystem::PlaceAnswer protected_place(const WindowsPath& path) const override;

private:
    ApplicationFolders application_folders_;
};

}  // namespace quillfern::platform::windows
