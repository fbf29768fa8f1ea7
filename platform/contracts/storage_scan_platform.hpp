#pragma once
// Fast native scans of the storage subsystem.
#include "platform/contracts/common.hpp"
#include "core/cleanup/cleaners/project_marker_scan.hpp"
#include "core/storage/change_tracking.hpp"
#include "core/storage/directory_aggregate.hpp"
#include "core/storage/directory_entry_identity.hpp"
#include "core/storage/file_layout.hpp"
#include "core/storage/large_file_stream.hpp"

#include <cstddef>
#include <optional>
#include <vector>

namespace quillfern::platform::contracts {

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
using core::storage::PhysicalDirectoryListing;
using core::storage::LargeFileCandidateConsumer;
using core::storage::LargeFileStreamResult;

class StorageScanPlatform {
public:
    virtual ~StorageScanPlatform() = default;

    // The size aggregate of a root per direct subdirectory: reparse points below the root skipped
    // (clean-up) or counted as files of their listed size (project artifacts). Cancelled:
    // "directory aggregate cancelled".
    virtual TextResult<DirectoryAggregate> aggregate_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                               ProgressSink<AggregateProgress> progress) const = 0;
    virtual TextResult<DirectoryAggregate> aggregate_project_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                                       ProgressSink<AggregateProgress> progress) const = 0;
    // The direct child directories that are real directories, examining at most `maximum_entries`.
    virtual TextResult<PhysicalDirectoryListing> enumerate_physical_directories(const WindowsPath& directory,
                                                                                std::size_t maximum_entries,
                                                                                CancellationCheck cancelled) const = 0;
    // The volume's change-journal position for a root; none when change tracking is not
    // available for it.
    virtual PlatformResult<std::optional<FilesystemChangeToken>> capture_change_token(const WindowsPath& path) const = 0;
    // Whether anything at or below the root changed since the token; fails only when cancelled.
    virtual PlatformResult<FilesystemChangeValidation> read_changes_since(const WindowsPath& root,
                                                                          const FilesystemChangeToken& token,
                                                                          CancellationCheck cancelled) const = 0;
    // Every file below the root whose size reaches the minimum, handed to `consumer` one at a time
    // on the calling thread.
    virtual LargeFileStreamResult scan_large_files(const WindowsPath& root, std::uint64_t minimum_bytes, CancellationCheck cancelled,
                                                   LargeFileCandidateConsumer consumer) const = 0;
    // The fast project-marker walk of one root; its callbacks run on the calling thread.
    virtual ProjectMarkerScanResult scan_project_markers(const ProjectMarkerScanRequest& request, CancellationCheck cancelled,
                                                         ProjectDirectoryListed on_directory, ProjectMarkerFound on_marker) const = 0;
    // Directory aggregates and large-file candidates of a whole volume from its layout stream,
    // delivered to `consumer` on the calling thread; declines any other root.
    // The identity of every entry of a directory as its listing reports it, without opening the
    // entries. A cancelled listing fails with kind userCancelled.
    virtual PlatformResult<DirectoryEntryIdentities> read_entry_identities(const WindowsPath& directory,
                                                                           CancellationCheck cancelled) const = 0;
    virtual FileLayoutOutcome analyze_file_layout(const FileLayoutAnalysisRequest& request, CancellationCheck cancelled,
                                                  FileLayoutProgress on_progress, FileLayoutConsumer consumer) const = 0;
};

}  // namespace quillfern::platform::contracts
