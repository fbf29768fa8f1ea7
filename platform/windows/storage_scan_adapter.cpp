/*
 * Implements the storage scan port by handing each request to the Windows function for it, and
 * fits the results to the port's types where they differ. Directory totals and listings go through
 * as_text, which reduces cancellation and failure to one text; change tracking wraps its error
 * text in a PlatformError. The remaining scans return their result as it comes. The methods are
 * const and this code keeps no state between calls, so cancellation, progress and consumers arrive
 * with each call.
 */
#include "platform/windows/storage_scan_adapter.hpp"

#include "platform/windows/change_tracking.hpp"
#include "platform/windows/directory_aggregate.hpp"
#include "platform/windows/directory_identity.hpp"
#include "platform/windows/file_layout.hpp"
#include "platform/windows/large_files.hpp"
#include "platform/windows/project_markers.hpp"

namespace quillfern::platform::windows {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::shared::PlatformResult;
using core::shared::ProgressSink;
using core::shared::TextResult;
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
using core::cleanup::cleaners::ProjectDirectoryListed;
using core::cleanup::cleaners::ProjectMarkerFound;
using core::cleanup::cleaners::ProjectMarkerScanRequest;
using core::cleanup::cleaners::ProjectMarkerScanResult;
using WindowsPath = core::filesystem::WindowsPath;
using CancellationCheck = core::shared::CancellationCheck;

namespace {

namespace aggregate = windows::directory_aggregate;

// A failure the Windows function reported as plain text.
PlatformError scan_failure(std::string message) { return PlatformError::make(PlatformErrorKind::OperationFailed, std::move(message)); }

// The walk's cancellation and failure, as the one failure text the port carries.
template <typename T>
TextResult<T> as_text(aggregate::AggregateResult<T> result) {
    // Cancellation is tested before the message is used, so a cancelled walk yields the fixed
    // cancelled_message whatever text the error holds. That text is then the caller's one means of
    // telling the two apart. Value and message are moved out, which is fine as result is this
    // function's own copy.
    if (result) return std::move(*result);
    if (result.error().cancelled) return std::unexpected(std::string(aggregate::cancelled_message));
    return std::unexpected(std::move(result.error().message));
}

// Shared by both aggregate methods, which differ in the mode and in the optional inputs. The
// defaults leave nothing out and pass empty offered and listed arguments, which is what the
// project variant uses.
TextResult<DirectoryAggregate> aggregate_in_mode(const WindowsPath& root, aggregate::DirectoryAggregateMode mode,
                                                 const CancellationCheck& cancelled,
                                                 const ProgressSink<AggregateProgress>& progress,
                                                 std::span<const std::string_view> left_out = {},
                                                 const core::storage::OfferedBytes& offered = {},
                                                 const core::storage::ListedBatch& listed = {}) {
    // Stays empty when the caller wants no progress. Wrapping an empty progress function would
    // give the walk a sink that looks usable and throws when called.
    aggregate::ProgressSink sink;
    // The lambda holds progress by reference, so the sink must not outlive this call. It packs the
    // walk's three separate values into the one record the port expects.
    if (progress)
        sink = [&progress](const std::string& directory, std::uint64_t files, std::uint64_t bytes) {
            progress(AggregateProgress{directory, files, bytes});
        };
    return as_text(aggregate::aggregate_root(root, mode, cancelled, sink, left_out, offered, listed));
}

}  // namespace

// Cleanup mode, with the caller's exclusions, offered bytes and listing callback passed on. The
// last two are references, so they have to stay alive until the call returns.
TextResult<DirectoryAggregate> WindowsStorageScanAdapter::aggregate_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                                              ProgressSink<AggregateProgress> progress,
                                                                              std::span<const std::string_view> left_out,
                                                                              const core::storage::OfferedBytes& offered,
                                                                              const core::storage::ListedBatch& listed) const {
    return aggregate_in_mode(root, aggregate::DirectoryAggregateMode::Cleanup, cancelled, progress, left_out, offered, listed);
}

// ProjectArtifact mode; it takes no exclusions, offered bytes or listing callback, so the defaults
// of aggregate_in_mode apply.
TextResult<DirectoryAggregate> WindowsStorageScanAdapter::aggregate_project_directory(const WindowsPath& root,
                                                                                      CancellationCheck cancelled,
                                                                                      ProgressSink<AggregateProgress> progress) const {
    return aggregate_in_mode(root, aggregate::DirectoryAggregateMode::ProjectArtifact, cancelled, progress);
}

// The entry limit goes to the enumeration unchanged. A cancelled listing comes back as an error
// text and not as a shorter list.
TextResult<PhysicalDirectoryListing> WindowsStorageScanAdapter::enumerate_physical_directories(const WindowsPath& directory,
                                                                                               std::size_t maximum_entries,
                                                                                               CancellationCheck cancelled) const {
    return as_text(aggregate::enumerate_direct_physical_directories(directory, maximum_entries, cancelled));
}

// The port's result has room for a success without a token, so a caller must test the inner
// optional as well as the error.
PlatformResult<std::optional<FilesystemChangeToken>> WindowsStorageScanAdapter::capture_change_token(const WindowsPath& path) const {
    auto token = change_tracking::capture_token(path);
    if (!token) return std::unexpected(scan_failure(std::move(token.error())));
    return *token;
}

// The token should be one captured earlier for the place being checked, as the changes are read
// from that point on. A failure here is an error and says nothing about whether files changed.
PlatformResult<FilesystemChangeValidation> WindowsStorageScanAdapter::read_changes_since(const WindowsPath& root,
                                                                                         const FilesystemChangeToken& token,
                                                                                         CancellationCheck cancelled) const {
    auto validation = change_tracking::read_changes_since(root, token, cancelled);
    if (!validation) return std::unexpected(scan_failure(std::move(validation.error())));
    return *validation;
}

// Candidates go to the consumer, while the returned value describes the stream. That result type
// is the port's own, so no error is converted here.
LargeFileStreamResult WindowsStorageScanAdapter::scan_large_files(const WindowsPath& root, std::uint64_t minimum_bytes,
                                                                  CancellationCheck cancelled,
                                                                  LargeFileCandidateConsumer consumer) const {
    return large_files::scan_root(root, minimum_bytes, cancelled, consumer);
}

// Directories and markers are reported through two separate callbacks, both handed to the scan
// together with the request.
ProjectMarkerScanResult WindowsStorageScanAdapter::scan_project_markers(const ProjectMarkerScanRequest& request,
                                                                        CancellationCheck cancelled,
                                                                        ProjectDirectoryListed on_directory,
                                                                        ProjectMarkerFound on_marker) const {
    return project_markers::scan_project_markers(request, cancelled, on_directory, on_marker);
}

// Progress and layout data have a callback each; the outcome is returned without conversion.
FileLayoutOutcome WindowsStorageScanAdapter::analyze_file_layout(const FileLayoutAnalysisRequest& request, CancellationCheck cancelled,
                                                                 FileLayoutProgress on_progress, FileLayoutConsumer consumer) const {
    return file_layout::analyze_root(request, cancelled, on_progress, consumer);
}

// The called function already answers with a PlatformResult, so its error keeps its own kind
// instead of becoming OperationFailed through scan_failure.
PlatformResult<DirectoryEntryIdentities> WindowsStorageScanAdapter::read_entry_identities(const WindowsPath& directory,
                                                                                          CancellationCheck cancelled) const {
    return directory_identity::read_entry_identities_for_platform(directory, cancelled);
}

}  // namespace quillfern::platform::windows
