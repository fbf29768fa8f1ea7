/*
 * Passes each file-system question on to the shared files adapter, with arguments and answers
 * unchanged. An override in a derived class changes what callers of the port see, but not what the
 * adapter works out itself, since the adapter's own calls do not come back through this object.
 */
#pragma once
// The file-system port of the Windows files adapter, every call forwarded; a test derives from it and
// overrides the one answer it scripts (a volume inventory, allocated sizes, ...).
#include "tests/support/windows_ports.hpp"

namespace quillfern::tests {

// The methods are const, so a script that counts calls or varies its answers needs mutable
// members. An override can still ask `real` and change only part of the answer.
class ForwardingFilesystemPlatform : public quillfern::core::filesystem::FilesystemPort {
public:
    using WindowsPath = core::filesystem::WindowsPath;
    template <typename T>
    using PlatformResult = core::shared::PlatformResult<T>;

    // Bound when the object is made, so the ports must outlive it. It stays reachable from derived
    // classes.
    const platform::windows::WindowsFilesAdapter& real = windows_ports().files;

    WindowsPath system_drive_root() const override { return real.system_drive_root(); }
    // Separate from the list below: overriding one leaves the other with the adapter's answer, so
    // a scripted inventory that must include a matching system volume needs both.
    PlatformResult<core::filesystem::LocalVolume> system_volume() const override { return real.system_volume(); }
    PlatformResult<std::vector<core::filesystem::LocalVolume>> list_local_volumes() const override {
        return real.list_local_volumes();
    }
    PlatformResult<core::filesystem::KnownFolders> known_folders() const override { return real.known_folders(); }
    PlatformResult<WindowsPath> resolve_directory_entry(const WindowsPath& path) const override {
        return real.resolve_directory_entry(path);
    }
    // Returns a plain number, so a scripted failure cannot be told through this call as it can
    // through those that return a PlatformResult.
    std::uint64_t allocated_size(const WindowsPath& path, const core::filesystem::EntryMetadata& metadata) const override {
        return real.allocated_size(path, metadata);
    }
    bool is_protected_system_name(const WindowsPath& path, const WindowsPath& root,
                                  core::filesystem::SystemProtectionLevel level) const override {
        return real.is_protected_system_name(path, root, level);
    }
    PlatformResult<quillfern::core::filesystem::AllocatedRangeState> query_allocated_ranges(const core::filesystem::FileHandle& file,
                                                                                    std::int64_t length) const override {
        return real.query_allocated_ranges(file, length);
    }
    PlatformResult<void> validate_cleanup_root(const WindowsPath& root) const override { return real.validate_cleanup_root(root); }
    PlatformResult<void> validate_whole_root_target(const WindowsPath& root) const override {
        return real.validate_whole_root_target(root);
    }
    std::vector<WindowsPath> guarded_folders() const override { return real.guarded_folders(); }
    std::vector<WindowsPath> application_folders() const override { return real.application_folders(); }
    // Answered by the adapter alone: overriding the two folder lists above does not change it.
    core::filesystem::PlaceAnswer protected_place(const WindowsPath& path) const override { return real.protected_place(path); }
};

}  // namespace quillfern::tests
