#pragma once
// The storage scan port: fast native scans of the storage subsystem (directory aggregates, the
// change journal, large files, project markers, the whole-volume layout stream).
#include "core/cleanup/cleaners/project_marker_scan.hpp"
#include "core/shared/port.hpp"
#include "core/storage/change_tracking.hpp"
#include "core/storage/directory_aggregate.hpp"
#include "core/storage/directory_entry_identity.hpp"
#include "core/storage/file_layout.hpp"
#include "core/storage/large_file_stream.hpp"

#include <cstddef>
#include <optional>
#include <span>
#include <string_view>
#include <vector>

namespace quillfern::core::storage {

class StorageScanPort {
public:
    using WindowsPath = filesystem::WindowsPath;
    using CancellationCheck = shared::CancellationCheck;

    virtual ~StorageScanPort() = default;

    // The size aggregate of a root per direct subdirectory: reparse points below the root skipped
    // (clean-up) or counted as files of their listed size (project artifacts). An entry below the
    // root whose name is one of `left_out` (ASCII case-insensitive), file or folder, is neither
    // counted nor entered (clean-up). A file counts what `offered` says its name offers (none: the
    // aggregate keeps its own tally of the names it meets, see OfferedNames). `listed` is shown
    // every listing the clean-up aggregate reads, left-out names included. Cancelled:
    // "directory aggregate cancelled".
    virtual shared::TextResult<DirectoryAggregate> aggregate_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                                       shared::ProgressSink<AggregateProgress> progress,
                                                                       std::span<const std::string_view> left_out,
                                                                       const OfferedBytes& offered = {},
                                                                       const ListedBatch& listed = {}) const = 0;
    virtual shared::TextResult<DirectoryAggregate> aggregate_project_directory(
        const WindowsPath& root, CancellationCheck cancelled, shared::ProgressSink<AggregateProgress> progress) const = 0;
    // The direct child directories that are real directories, examining at most `maximum_entries`.
    virtual shared::TextResult<PhysicalDirectoryListing> enumerate_physical_directories(const WindowsPath& directory,
                                                                                        std::size_t maximum_entries,
                                                                                        CancellationCheck cancelled) const = 0;
    // The volume's change-journal position for a root; none when change tracking is not
    // available for it.
    virtual shared::PlatformResult<std::optional<FilesystemChangeToken>> capture_change_token(const WindowsPath& path) const = 0;
    // Whether anything at or below the root changed since the token; fails only when cancelled.
    virtual shared::PlatformResult<FilesystemChangeValidation> read_changes_since(const WindowsPath& root,
                                                                                  const FilesystemChangeToken& token,
                                                                                  CancellationCheck cancelled) const = 0;
    // Every file below the root whose size reaches the minimum, handed to `consumer` one at a time
    // on the calling thread.
    virtual LargeFileStreamResult scan_large_files(const WindowsPath& root, std::uint64_t minimum_bytes, CancellationCheck cancelled,
                                                   LargeFileCandidateConsumer consumer) const = 0;
    // The fast project-marker walk of one root; its callbacks run on the calling thread.
    virtual cleanup::cleaners::ProjectMarkerScanResult scan_project_markers(
        const cleanup::cleaners::ProjectMarkerScanRequest& request, CancellationCheck cancelled,
        cleanup::cleaners::ProjectDirectoryListed on_directory, cleanup::cleaners::ProjectMarkerFound on_marker) const = 0;
    // The identity of every entry of a directory as its listing reports it, without opening the
    // entries. A cancelled listing fails with kind userCancelled.
    virtual shared::PlatformResult<DirectoryEntryIdentities> read_entry_identities(const WindowsPath& directory,
                                                                                   CancellationCheck cancelled) const = 0;
    // Directory aggregates and large-file candidates of a whole volume from its layout stream,
    // delivered to `consumer` on the calling thread; declines any other root.
    virtual FileLayoutOutcome analyze_file_layout(const FileLayoutAnalysisRequest& request, CancellationCheck cancelled,
                                                  FileLayoutProgress on_progress, FileLayoutConsumer consumer) const = 0;
};

}  // namespace quillfern::core::storage
