#pragma once
// Fast native scans of the storage subsystem.
#include "platform/contracts/common.hpp"
#include "platform/contracts/pending_types.hpp"

#include <cstddef>
#include <vector>

namespace quillfern::platform::contracts {

class StorageScanPlatform {
public:
    virtual ~StorageScanPlatform() = default;

    virtual TextResult<DirectoryAggregate> aggregate_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                               ProgressSink<AggregateProgress> progress) const = 0;
    virtual TextResult<DirectoryAggregate> aggregate_project_directory(const WindowsPath& root, CancellationCheck cancelled,
                                                                       ProgressSink<AggregateProgress> progress) const = 0;
    virtual TextResult<std::vector<WindowsPath>> enumerate_physical_directories(const WindowsPath& directory,
                                                                                std::size_t maximum_entries,
                                                                                CancellationCheck cancelled) const = 0;
    virtual PlatformResult<FilesystemChangeToken> capture_change_token(const WindowsPath& path) const = 0;
    // Whether paths under the root changed since the token.
    virtual PlatformResult<bool> read_changes_since(const WindowsPath& root, const FilesystemChangeToken& token,
                                                    CancellationCheck cancelled) const = 0;
    virtual PlatformResult<LargeFileCandidates> scan_large_files(const LargeFileScanRequest& request, CancellationCheck cancelled,
                                                                 ProgressSink<LargeFileProgress> progress) const = 0;
    virtual PlatformResult<ProjectMarkerScanResult> scan_project_markers(const ProjectMarkerScanRequest& request,
                                                                         CancellationCheck cancelled) const = 0;
    virtual PlatformResult<FileLayoutAggregation> analyze_file_layout(const WindowsPath& root, const FileLayoutOptions& options,
                                                                      CancellationCheck cancelled,
                                                                      ProgressSink<FileLayoutProgress> progress) const = 0;
};

}  // namespace quillfern::platform::contracts
