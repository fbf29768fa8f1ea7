/*
 * Forwards calls from the core to the Windows functions and turns what comes back into the types
 * the contracts promise. Plain-text failures of the volume and change-tracking calls become a
 * PlatformError of kind OperationFailed, while the directory walks keep their text and fold
 * cancellation into one fixed message. Process records are cut down to a name and an image path,
 * and the other results pass through as they are. The methods here use no member state, and
 * windows_platform() hands out one shared const instance.
 */
#include "platform/contracts/windows_platform.hpp"

#include "platform/windows/change_tracking.hpp"
#include "platform/windows/directories.hpp"
#include "platform/windows/directory_aggregate.hpp"
#include "platform/windows/directory_identity.hpp"
#include "platform/windows/file_layout.hpp"
#include "platform/windows/file_layout_ranges.hpp"
#include "platform/windows/large_files.hpp"
#include "platform/windows/project_markers.hpp"
#include "platform/windows/native_io.hpp"
#include "platform/windows/path_identity.hpp"
#include "platform/windows/process_control.hpp"
#include "platform/windows/volumes.hpp"

namespace quillfern::platform::contracts {

using core::shared::PlatformErrorKind;

namespace {

// A failure the Windows function reported as plain text.
PlatformError wrapped(std::string message) { return PlatformError::make(PlatformErrorKind::OperationFailed, std::move(message)); }

}  // namespace

WindowsPath WindowsPlatform::system_drive_root() const { return windows::directories::system_drive_root(); }

PlatformResult<LocalVolume> WindowsPlatform::system_volume() const {
    // Two steps: the system drive's root is looked up first, then described like any other volume.
    // The failure is plain text, so it has to be wrapped before it fits PlatformResult.
    auto volume = windows::volumes::describe_volume(windows::directories::system_drive_root());
    if (!volume) return std::unexpected(wrapped(std::move(volume.error())));
    return std::move(*volume);
}

PlatformResult<std::vector<LocalVolume>> WindowsPlatform::list_local_volumes() const {
    // One error replaces the whole list, so a caller never gets some volumes together with a
    // failure.
    auto volumes = windows::volumes::list_local_volumes();
    if (!volumes) return std::unexpected(wrapped(std::move(volumes.error())));
    return std::move(*volumes);
}

PlatformResult<KnownFolders> WindowsPlatform::known_folders() const { return windows::directories::known_folders(); }

PlatformResult<WindowsPath> WindowsPlatform::resolve_directory_entry(const WindowsPath& path) const {
    return windows::path_identity::resolve_directory_entry(path);
}

// The return type has no room for an error, so a caller cannot tell a measured on-disk size from
// the logical size used as the fallback.
std::uint64_t WindowsPlatform::allocated_size(const WindowsPath& path, const EntryMetadata& metadata) const {
    return windows::native_io::compressed_file_size(path, metadata);
}

bool WindowsPlatform::is_protected_system_name(const WindowsPath& path, const WindowsPath& scan_root,
                                               SystemProtectionLevel level) const {
    return windows::directories::is_protected_system_name(path, scan_root, level);
}


// Takes no cancellation check, so the calling thread has to be one that can wait out the deadline.
// Failures stay inside the entry of their own target instead of replacing the whole list.
std::vector<PlatformResult<ProcessCloseOutcome>> WindowsPlatform::close_application_processes(
    const std::vector<ProcessCloseTarget>& targets, ApplicationCloseMode mode) const {
    return windows::process_control::close_processes(targets, mode);
}

PlatformResult<void> WindowsPlatform::validate_cleanup_root(const WindowsPath& root) const {
    return windows::directories::validate_cleanup_root(root);
}

PlatformResult<void> WindowsPlatform::validate_whole_root_target(const WindowsPath& root) const {
    return windows::directories::validate_whole_root_target(root);
}

namespace {

namespace aggregate = windows::directory_aggregate;

// The walk's cancellation and failure, as the one failure text the contract carries.
template <typename T>
TextResult<T> as_text(aggregate::AggregateResult<T> result) {
    // Success is tested first because error() may only be read when the result holds no value.
    if (result) return std::move(*result);
    // The cancelled flag wins over the message: an error with cancelled set and some text of its
    // own still comes out as cancelled_message. TextResult carries only a string, so this fixed
    // text is all that lets a caller tell a cancellation from a failure.
    if (result.error().cancelled) return std::unexpected(std::string(aggregate::cancelled_message));
    return std::unexpected(std::move(result.error().message));
}

// Shared by both aggregate calls, which differ only in the mode they pass. It adapts the
// contract's progress sink, which takes one struct, to the walk's sink, which takes three separate
// values.
TextResult<DirectoryAggregate> aggregate_in_mode(const WindowsPath& root, aggregate::DirectoryAggregateMode mode,
                                                 const CancellationCheck& cancelled,
                                                 const ProgressSink<AggregateProgress>& progress) {
    aggregate::ProgressSink sink;
    // Without a progress callback the walk's sink stays empty too. Wrapping an empty std::function
    // in the lambda would give a sink that looks usable and throws std::bad_function_call when
    // invoked.
    if (progress)
        sink = [&progress](const std::string& directory, std::uint64_t files, std::uint64_t bytes) {
            // The lambda holds progress by reference, which is valid only until the calling method
            // returns, so the walk must not keep the sink beyond that. For example, ("C:\a", 3,
            // 4096) arrives as one AggregateProgress with those values in the same order.
            progress(AggregateProgress{directory, files, bytes});
        };
    return as_text(aggregate::aggregate_root(root, mode, cancelled, sink));
}

}  // namespace

TextResult<DirectoryAggregate> WindowsPlatform::aggregate_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                                    ProgressSink<AggregateProgress> progress) const {
    return aggregate_in_mode(root, aggregate::DirectoryAggregateMode::Cleanup, cancelled, progress);
}

TextResult<DirectoryAggregate> WindowsPlatform::aggregate_project_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                                            ProgressSink<AggregateProgress> progress) const {
    return aggregate_in_mode(root, aggregate::DirectoryAggregateMode::ProjectArtifact, cancelled, progress);
}

TextResult<PhysicalDirectoryListing> WindowsPlatform::enumerate_physical_directories(const WindowsPath& directory,
                                                                                     std::size_t maximum_entries,
                                                                                     CancellationCheck cancelled) const {
    // Shares as_text with the aggregate calls, so a cancelled listing reports the same fixed text
    // as a cancelled aggregate.
    return as_text(aggregate::enumerate_direct_physical_directories(directory, maximum_entries, cancelled));
}

PlatformResult<std::optional<FilesystemChangeToken>> WindowsPlatform::capture_change_token(const WindowsPath& path) const {
    auto token = windows::change_tracking::capture_token(path);
    if (!token) return std::unexpected(wrapped(std::move(token.error())));
    // Only a failed capture is an error. A success may still hold no token, so callers must test
    // the result first and then the optional inside it.
    return *token;
}

PlatformResult<FilesystemChangeValidation> WindowsPlatform::read_changes_since(const WindowsPath& root,
                                                                               const FilesystemChangeToken& token,
                                                                               CancellationCheck cancelled) const {
    auto validation = windows::change_tracking::read_changes_since(root, token, cancelled);
    // Any failure gets the kind OperationFailed, so the kind alone does not tell a caller that the
    // check was cancelled.
    if (!validation) return std::unexpected(wrapped(std::move(validation.error())));
    return *validation;
}

LargeFileStreamResult WindowsPlatform::scan_large_files(const WindowsPath& root, std::uint64_t minimum_bytes,
                                                       CancellationCheck cancelled, LargeFileCandidateConsumer consumer) const {
    return windows::large_files::scan_root(root, minimum_bytes, cancelled, consumer);
}

ProjectMarkerScanResult WindowsPlatform::scan_project_markers(const ProjectMarkerScanRequest& request, CancellationCheck cancelled,
                                                              ProjectDirectoryListed on_directory, ProjectMarkerFound on_marker) const {
    return windows::project_markers::scan_project_markers(request, cancelled, on_directory, on_marker);
}

FileLayoutOutcome WindowsPlatform::analyze_file_layout(const FileLayoutAnalysisRequest& request, CancellationCheck cancelled,
                                                       FileLayoutProgress on_progress, FileLayoutConsumer consumer) const {
    return windows::file_layout::analyze_root(request, cancelled, on_progress, consumer);
}

PlatformResult<DirectoryEntryIdentities> WindowsPlatform::read_entry_identities(const WindowsPath& directory,
                                                                                CancellationCheck cancelled) const {
    return windows::directory_identity::read_entry_identities_for_platform(directory, cancelled);
}

const WindowsPlatform& windows_platform() {
    // Built on the first call, and the language guarantees that this happens once even when
    // several threads arrive together. The reference stays valid until static objects are
    // destroyed at program exit.
    static const WindowsPlatform instance;
    return instance;
}

PlatformResult<AllocatedRangeState> WindowsPlatform::query_allocated_ranges(const FileHandle& file,
                                                                         std::int64_t length) const {
    return windows::file_layout::query_allocated_ranges(file, length);
}

PlatformResult<std::vector<ProcessSnapshotEntry>> WindowsPlatform::capture_process_snapshot(
    CancellationCheck cancelled) const {
    auto records = windows::process_control::capture_snapshot(cancelled);
    // This error is moved on without wrapped(), so the kind chosen by the snapshot function
    // reaches the caller.
    if (!records) return std::unexpected(std::move(records.error()));
    std::vector<ProcessSnapshotEntry> entries;
    entries.reserve(records->size());
    // The loop variable is a non-const reference so that the strings and paths are really moved
    // out. The records are left hollow, which is fine because they are local and not read again.
    for (auto& record : *records)
        entries.push_back(ProcessSnapshotEntry{std::move(record.executable_name), std::move(record.image_path)});
    return entries;
}

}  // namespace quillfern::platform::contracts
