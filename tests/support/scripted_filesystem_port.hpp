#pragma once
// A file-system port with no machine behind it: every query fails as unsupported and nothing is
// protected or guarded. A core test derives from it and overrides the answers it scripts (a volume
// inventory, known folders, ...); tests/support/forwarding_filesystem_platform.hpp is the same
// idea over the Windows files adapter.
#include "core/filesystem/filesystem_port.hpp"

#include <cstdint>
#include <vector>

namespace quillfern::tests {

class ScriptedFilesystemPort : public core::filesystem::FilesystemPort {
public:
    using WindowsPath = core::filesystem::WindowsPath;
    template <typename T>
    using PlatformResult = core::shared::PlatformResult<T>;

    static core::shared::PlatformError not_scripted() {
        return core::shared::PlatformError::make(core::shared::PlatformErrorKind::Unsupported, "not scripted in this test");
    }

    WindowsPath system_drive_root() const override { return WindowsPath(R"(C:\)"); }
    PlatformResult<core::filesystem::LocalVolume> system_volume() const override { return std::unexpected(not_scripted()); }
    PlatformResult<std::vector<core::filesystem::LocalVolume>> list_local_volumes() const override {
        return std::unexpected(not_scripted());
    }
    PlatformResult<core::filesystem::KnownFolders> known_folders() const override { return std::unexpected(not_scripted()); }
    PlatformResult<WindowsPath> resolve_directory_entry(const WindowsPath&) const override { return std::unexpected(not_scripted()); }
    std::uint64_t allocated_size(const WindowsPath&, const core::filesystem::EntryMetadata& metadata) const override {
        return metadata.size;
    }
    bool is_protected_system_name(const WindowsPath&, const WindowsPath&, core::filesystem::SystemProtectionLevel) const override {
        return false;
    }
    PlatformResult<core::filesystem::AllocatedRangeState> query_allocated_ranges(const core::filesystem::FileHandle&,
                                                                               std::int64_t) const override {
        return core::filesystem::AllocatedRangeState::Unsupported;
    }
    PlatformResult<void> validate_cleanup_root(const WindowsPath&) const override { return std::unexpected(not_scripted()); }
    PlatformResult<void> validate_whole_root_target(const WindowsPath&) const override { return std::unexpected(not_scripted()); }
    std::vector<WindowsPath> guarded_folders() const override { return {}; }
    std::vector<WindowsPath> application_folders() const override { return {}; }
    core::filesystem::PlaceAnswer protected_place(const WindowsPath&) const override { return {}; }
};

}  // namespace quillfern::tests
