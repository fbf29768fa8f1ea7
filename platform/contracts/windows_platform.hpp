#pragma once
// WindowsPlatform: the one implementation of the seven platform contracts. It holds no state;
// each method forwards to a function of the Windows layer (platform/windows/), adding only what
// the contract asks (failure texts wrapped into PlatformError, a never-cancelling check,
// reshaped results). Operations of domains not built yet answer "<operation> is not available
// yet" (kind unsupported); they are listed in windows_platform_pending.cpp.
#include "platform/contracts/application_platform.hpp"
#include "platform/contracts/disk_cleanup_platform.hpp"
#include "platform/contracts/filesystem_platform.hpp"
#include "platform/contracts/startup_platform.hpp"
#include "platform/contracts/storage_scan_platform.hpp"
#include "platform/contracts/system_maintenance_platform.hpp"
#include "platform/contracts/system_settings_platform.hpp"

#include <span>
#include <string_view>

namespace quillfern::platform::contracts {

class WindowsPlatform final : public FilesystemPlatform,
                              public StorageScanPlatform,
                              public ApplicationPlatform,
                              public StartupPlatform,
                              public SystemSettingsPlatform,
                              public SystemMaintenancePlatform,
                              public DiskCleanupPlatform {
public:
    // FilesystemPlatform
    WindowsPath system_drive_root() const override;
    PlatformResult<LocalVolume> system_volume() const override;
    PlatformResult<std::vector<LocalVolume>> list_local_volumes() const override;
    PlatformResult<KnownFolders> known_folders() const override;
    PlatformResult<WindowsPath> resolve_directory_entry(const WindowsPath& path) const override;
    std::uint64_t allocated_size(const WindowsPath& path, const EntryMetadata& metadata) const override;
    bool is_protected_system_name(const WindowsPath& path, const WindowsPath& scan_root,
                                  SystemProtectionLevel level) const override;
    PlatformResult<AllocatedRangeState> query_allocated_ranges(const FileHandle& file, std::int64_t length) const override;
    std::string display_path(const WindowsPath& path) const override;
    std::string comparison_key(const WindowsPath& path) const override;
    bool paths_equal(const WindowsPath& a, const WindowsPath& b) const override;
    bool path_is_within(const WindowsPath& path, const WindowsPath& root) const override;
    std::optional<WindowsPath> relative_path_within(const WindowsPath& path, const WindowsPath& root) const override;
    PlatformResult<void> validate_cleanup_root(const WindowsPath& root) const override;
    PlatformResult<void> validate_whole_root_target(const WindowsPath& root) const override;

    // StorageScanPlatform
    TextResult<DirectoryAggregate> aggregate_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                       ProgressSink<AggregateProgress> progress) const override;
    TextResult<DirectoryAggregate> aggregate_project_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                               ProgressSink<AggregateProgress> progress) const override;
    TextResult<PhysicalDirectoryListing> enumerate_physical_directories(const WindowsPath& directory, std::size_t maximum_entries,
                                                                        CancellationCheck cancelled) const override;
    PlatformResult<std::optional<FilesystemChangeToken>> capture_change_token(const WindowsPath& path) const override;
    PlatformResult<FilesystemChangeValidation> read_changes_since(const WindowsPath& root, const FilesystemChangeToken& token,
                                                                  CancellationCheck cancelled) const override;
    LargeFileStreamResult scan_large_files(const WindowsPath& root, std::uint64_t minimum_bytes, CancellationCheck cancelled,
                                           LargeFileCandidateConsumer consumer) const override;
    PlatformResult<ProjectMarkerScanResult> scan_project_markers(const ProjectMarkerScanRequest& request,
                                                                 CancellationCheck cancelled) const override;
    FileLayoutOutcome analyze_file_layout(const FileLayoutAnalysisRequest& request, CancellationCheck cancelled,
                                          FileLayoutProgress on_progress, FileLayoutConsumer consumer) const override;

    // ApplicationPlatform
    PlatformResult<InstalledApplicationInventory> collect_installed_applications(CancellationCheck cancelled) const override;
    PlatformResult<std::string> inventory_revision_uncancellable() const override;
    PlatformResult<std::string> inventory_revision(CancellationCheck cancelled) const override;
    PlatformResult<NativeRegistrationState> prepare_native_uninstall(const NativeUninstallComponent& component) const override;
    PlatformResult<NativeUninstallOutcome> run_native_uninstall(const NativeUninstallRequest& request) const override;
    PlatformResult<std::vector<ProcessSnapshotEntry>> capture_process_snapshot(CancellationCheck cancelled) const override;
    PlatformResult<std::vector<ProcessCloseOutcome>> close_application_processes(const std::vector<ProcessCloseTarget>& targets,
                                                                                 ApplicationCloseMode mode) const override;

    // StartupPlatform
    PlatformResult<std::vector<PlatformStartupSourceReport>> collect_startup_items(CancellationCheck cancelled) const override;
    PlatformResult<std::vector<PlatformStartupChangeResult>> apply_startup_changes(
        const std::vector<PlatformStartupChange>& changes, const std::optional<std::string>& authorization_prompt) const override;

    // SystemSettingsPlatform
    PlatformResult<std::vector<PlatformSystemSettingState>> read_system_settings(const std::vector<SystemSettingDescriptor>& settings,
                                                                                 CancellationCheck cancelled) const override;
    PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> apply_system_setting_changes(
        const std::vector<PlatformSystemSettingChangeRequest>& changes) const override;

    // SystemMaintenancePlatform
    PlatformResult<std::vector<MaintenanceTaskAvailability>> inspect_maintenance_tasks(
        const std::vector<MaintenanceTaskDescription>& tasks, CancellationCheck cancelled) const override;
    PlatformResult<MaintenanceTaskOutcome> execute_maintenance_task(const MaintenanceTaskDescription& task,
                                                                    const MaintenanceExecutionRequest& request,
                                                                    ProgressSink<MaintenanceProgress> progress,
                                                                    CancellationCheck cancelled) const override;

    // DiskCleanupPlatform
    PlatformResult<std::vector<DiskCleanupEstimate>> scan_disk_cleanup_handlers_full(const std::vector<DiskCleanupKind>& kinds,
                                                                                     const DiskCleanupContext& context) const override;
    PlatformResult<std::vector<DiskCleanupEstimate>> scan_disk_cleanup_handlers(const std::vector<DiskCleanupKind>& kinds,
                                                                                const DiskCleanupContext& context) const override;
    PlatformResult<DiskCleanupExecutionResult> execute_disk_cleanup(const DiskCleanupKind& kind,
                                                                    const DiskCleanupExecutionRequest& request) const override;
    PlatformResult<PrivilegedDiskCleanupEstimate> estimate_disk_cleanup_privileged() const override;
    PlatformResult<DiskCleanupExecutionResult> execute_disk_cleanup_privileged(const DiskCleanupExecutionRequest& request) const override;
};

// The operations that still answer "<operation> is not available yet".
std::span<const std::string_view> pending_windows_platform_operations();

// The process's instance (it holds no state).
const WindowsPlatform& windows_platform();

}  // namespace quillfern::platform::contracts
