/*
 * Gives core code a way to reach the Windows storage functions through the StorageScanPort
 * interface: a caller holds the port and virtual dispatch lands in these overrides. The class
 * declares no data members, so what one call yields, such as a change token, reaches a later call
 * only when the caller passes it back in. Scans that can take long accept a cancellation check,
 * and several take callbacks for progress or results.
 */
#pragma once
// The storage scan adapter: directory aggregates, the change journal, large files, project
// markers, entry identities and the whole-volume layout stream, each forwarded to its function of
// the Windows layer (platform/windows/directory_aggregate, change_tracking, large_files,
// project_markers, directory_identity, file_layout).
#include "core/storage/scan_port.hpp"

namespace quillfern::platform::windows {

class WindowsStorageScanAdapter final : public core::storage::StorageScanPort {
public:
    // Default arguments follow the static type of the object, so the two defaults here apply to
    // calls on the adapter type itself, while a call through StorageScanPort uses what the port
    // declares. Keep both declarations in agreement.
    core::shared::TextResult<core::storage::DirectoryAggregate> aggregate_directory(
        const WindowsPath& root, CancellationCheck cancelled, core::shared::ProgressSink<core::storage::AggregateProgress> progress,
        std::span<const std::string_view> left_out, const core::storage::OfferedBytes& offered = {},
        const core::storage::ListedBatch& listed = {}) const override;
    core::shared::TextResult<core::storage::DirectoryAggregate> aggregate_project_directory(
        const WindowsPath& root, CancellationCheck cancelled,
        core::shared::ProgressSink<core::storage::AggregateProgress> progress) const override;
    core::shared::TextResult<core::storage::PhysicalDirectoryListing> enumerate_physical_directories(
        const WindowsPath& directory, std::size_t maximum_entries, CancellationCheck cancelled) const override;
    // An error and a success without a token are different answers, so a caller has to test the
    // result and then the optional before handing a token to read_changes_since.
    core::shared::PlatformResult<std::optional<core::storage::FilesystemChangeToken>> capture_change_token(
        const WindowsPath& path) const override;
    core::shared::PlatformResult<core::storage::FilesystemChangeValidation> read_changes_since(
        const WindowsPath& root, const core::storage::FilesystemChangeToken& token, CancellationCheck cancelled) const override;
    core::storage::LargeFileStreamResult scan_large_files(const WindowsPath& root, std::uint64_t minimum_bytes,
                                                          CancellationCheck cancelled,
                                                          core::storage::LargeFileCandidateConsumer consumer) const override;
    core::cleanup::cleaners::ProjectMarkerScanResult scan_project_markers(
        const core::cleanup::cleaners::ProjectMarkerScanRequest& request, CancellationCheck cancelled,
        core::cleanup::cleaners::ProjectDirectoryListed on_directory,
        core::cleanup::cleaners::ProjectMarkerFound on_marker) const override;
    core::shared::PlatformResult<core::storage::DirectoryEntryIdentities> read_entry_identities(
        const WindowsPath& directory, CancellationCheck cancelled) const override;
    core::storage::FileLayoutOutcome analyze_file_layout(const core::storage::FileLayoutAnalysisRequest& request,
                                                         CancellationCheck cancelled, core::storage::FileLayoutProgress on_progress,
                                                         core::storage::FileLayoutConsumer consumer) const override;
};

}  // namespace quillfern::platform::windows
