/*
 * Joins three ports in one class without data members, so code holding a reference to any of these
 * ports can be given the object from windows_platform() and reach the Windows layer by virtual
 * call. The return types carry the failures: PlatformResult or TextResult where an error can be
 * reported, a bare value or an outcome type elsewhere. Scans take a cancellation check and, in
 * places, callbacks for progress or finds. Of the application methods, the process snapshot and
 * process closing are not on the pending list, while inventory, revision and uninstall are, so
 * callers of that port must expect an unsupported error from part of it.
 */
#pragma once
// WindowsPlatform: the adapter of the file-system, storage scan and application ports. It holds
// no state; each method forwards to a function of the Windows layer (platform/windows/), adding
// only what the port asks (failure texts wrapped into PlatformError, a never-cancelling check,
// reshaped results). Operations of domains not built yet answer "<operation> is not available
// yet" (kind unsupported); they are listed in windows_platform_pending.cpp. The disk clean-up,
// startup, settings and maintenance ports have their own adapters (platform/windows/*_adapter.hpp).
#include "core/applications/application_port.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/storage/scan_port.hpp"

#include <span>
#include <string_view>

namespace quillfern::platform::contracts {

using core::filesystem::WindowsPath;
using core::shared::CancellationCheck;
using core::shared::PlatformError;
using core::shared::PlatformResult;
using core::shared::ProgressSink;
using core::shared::TextResult;

using core::filesystem::AllocatedRangeState;
using core::filesystem::EntryMetadata;
using core::filesystem::FileHandle;
using core::filesystem::FilesystemPort;
using core::filesystem::KnownFolders;
using core::filesystem::LocalVolume;
using core::filesystem::SystemProtectionLevel;

using core::cleanup::cleaners::ProjectDirectoryListed;
using core::cleanup::cleaners::ProjectMarkerFound;
using core::cleanup::cleaners::ProjectMarkerScanRequest;
using core::cleanup::cleaners::ProjectMarkerScanResult;
using core::storage::AggregateProgress;
using core::storage::DirectoryAggregate;
using core::storage::DirectoryEntryIdentities;
using core::storage::FileLayoutAnalysisRequest;
using core::storage::FileLayoutConsumer;
using core::storage::FileLayoutOutcome;
using core::storage::FileLayoutProgress;
using core::storage::FilesystemChangeToken;
using core::storage::FilesystemChangeValidation;
using core::storage::LargeFileCandidateConsumer;
using core::storage::LargeFileStreamResult;
using core::storage::PhysicalDirectoryListing;
using core::storage::StorageScanPort;

using core::applications::ApplicationCloseMode;
using core::applications::ApplicationPort;
using core::applications::InstalledApplicationInventory;
using core::applications::NativeRegistrationState;
using core::applications::NativeUninstallComponent;
using core::applications::NativeUninstallOutcome;
using core::applications::NativeUninstallRequest;
using core::applications::ProcessCloseOutcome;
using core::applications::ProcessCloseTarget;
using core::applications::ProcessSnapshotEntry;


// The override on each method ties it to its port: if a port's signature changes, the build stops
// here instead of leaving a method that is no longer called. The methods are const, which is what
// lets windows_platform() hand out one const instance. A new data member would be shared by all
// users of that instance and would need its own synchronisation.
class WindowsPlatform final : public FilesystemPort,
                              public StorageScanPort,
                              public ApplicationPort {
public:
    // FilesystemPort
    WindowsPath system_drive_root() const override;
    // Unlike system_drive_root, which returns a plain path, this can report an error, so the
    // result must be tested before the volume is read.
    PlatformResult<LocalVolume> system_volume() const override;
    PlatformResult<std::vector<LocalVolume>> list_local_volumes() const override;
    PlatformResult<KnownFolders> known_folders() const override;
    PlatformResult<WindowsPath> resolve_directory_entry(const WindowsPath& path) const override;
    // Takes metadata the caller has already read along with the path; the two must describe the
    // same item. The return type has no room for an error, so the caller gets a number in every
    // case.
    std::uint64_t allocated_size(const WindowsPath& path, const EntryMetadata& metadata) const override;
    // The answer depends on scan_root and level as well as on the path, so a result must not be
    // reused for another root or protection level.
    bool is_protected_system_name(const WindowsPath& path, const WindowsPath& scan_root,
                                  SystemProtectionLevel level) const override;
    // Works on an open handle instead of a path, so the answer concerns the file the caller holds
    // even if its name is changed or reused meanwhile. The handle must stay open for the duration
    // of the call.
    PlatformResult<AllocatedRangeState> query_allocated_ranges(const FileHandle& file, std::int64_t length) const override;
    // Success carries no value and a refusal arrives as the error, so ignoring the result means
    // ignoring the check. The same holds for validate_whole_root_target.
    PlatformResult<void> validate_cleanup_root(const WindowsPath& root) const override;
    PlatformResult<void> validate_whole_root_target(const WindowsPath& root) const override;

    // StorageScanPort
    TextResult<DirectoryAggregate> aggregate_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                       ProgressSink<AggregateProgress> progress) const override;
    // Has the same parameters and result as aggregate_directory, so the compiler will not notice
    // if one is called in place of the other.
    TextResult<DirectoryAggregate> aggregate_project_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                               ProgressSink<AggregateProgress> progress) const override;
    // maximum_entries is the caller's bound for one directory, given as a count of entries and not
    // of bytes.
    TextResult<PhysicalDirectoryListing> enumerate_physical_directories(const WindowsPath& directory, std::size_t maximum_entries,
                                                                        CancellationCheck cancelled) const override;
    // The result has three cases: an error, success with an empty optional (no token for this
    // path), and success with a token. Testing the outer result alone is not enough before using
    // the token.
    PlatformResult<std::optional<FilesystemChangeToken>> capture_change_token(const WindowsPath& path) const override;
    // Takes the token itself, not the optional, so the caller must have unwrapped a token from an
    // earlier capture_change_token first.
    PlatformResult<FilesystemChangeValidation> read_changes_since(const WindowsPath& root, const FilesystemChangeToken& token,
                                                                  CancellationCheck cancelled) const override;
    // Candidates are handed to the consumer, and the return value tells how the scan went. It is
    // not a PlatformResult, so success or failure has to be read from LargeFileStreamResult.
    LargeFileStreamResult scan_large_files(const WindowsPath& root, std::uint64_t minimum_bytes, CancellationCheck cancelled,
                                           LargeFileCandidateConsumer consumer) const override;
    // Two separate callbacks are passed, one for directories and one for markers; both have to
    // stay callable until the method returns.
    ProjectMarkerScanResult scan_project_markers(const ProjectMarkerScanRequest& request, CancellationCheck cancelled,
                                                 ProjectDirectoryListed on_directory, ProjectMarkerFound on_marker) const override;
    FileLayoutOutcome analyze_file_layout(const FileLayoutAnalysisRequest& request, CancellationCheck cancelled,
                                          FileLayoutProgress on_progress, FileLayoutConsumer consumer) const override;
    // Covers the one directory given by the path, and can be cancelled through the check like the
    // scans above.
    PlatformResult<DirectoryEntryIdentities> read_entry_identities(const WindowsPath& directory,
                                                                   CancellationCheck cancelled) const override;

    // ApplicationPort
    PlatformResult<InstalledApplicationInventory> collect_installed_applications(CancellationCheck cancelled) const override;
    // Takes no check, for callers that have none to pass. It is a separate operation with its own
    // name in the pending list, so it must be built and unlisted separately from
    // inventory_revision.
    PlatformResult<std::string> inventory_revision_uncancellable() const override;
    PlatformResult<std::string> inventory_revision(CancellationCheck cancelled) const override;
    // Yields the registration state of one component, while run_native_uninstall takes a whole
    // request. Neither calls the other in the bodies present, which both return the unsupported
    // error.
    PlatformResult<NativeRegistrationState> prepare_native_uninstall(const NativeUninstallComponent& component) const override;
    PlatformResult<NativeUninstallOutcome> run_native_uninstall(const NativeUninstallRequest& request) const override;
    PlatformResult<std::vector<ProcessSnapshotEntry>> capture_process_snapshot(CancellationCheck cancelled) const override;
    // The outer vector is not a result, so the call as a whole cannot report an error. Success or
    // failure sits in the elements, and one process that fails to close does not hide the outcomes
    // of others.
    std::vector<PlatformResult<ProcessCloseOutcome>> close_application_processes(const std::vector<ProcessCloseTarget>& targets,
                                                                                 ApplicationCloseMode mode) const override;
};

// The operations of the Windows adapters that still answer "<operation> is not available yet".
std::span<const std::string_view> pending_windows_platform_operations();

// The process's instance (it holds no state).
const WindowsPlatform& windows_platform();

}  // namespace quillfern::platform::contracts
