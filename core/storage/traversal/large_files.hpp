#pragma once
// The large-file finder: the largest files below a folder or a whole volume whose on-disk size
// reaches a minimum, for the command `find_large_files`.
//
//   auto result = traversal::query_large_files(traversal::process_services(platform), path, minimum, refresh, sink);
//
// One query is one operation of kind `large_files`. It answers from the analysis index cache
// when a cached snapshot covers the root; otherwise it scans. A scan indexes every file of at
// least the index floor whatever minimum was asked for, so that the published snapshot can answer
// later queries with any minimum at or above the floor. The scan takes the Windows layer's
// large-file candidate stream, and when that cannot enumerate the root, the fast volume analysis
// and then the directory walk. The caller registers the result in the large-file sessions.
#include "core/storage/large_file_stream.hpp"
#include "core/storage/traversal/analysis.hpp"

#include <variant>

namespace quillfern::core::storage::traversal {

inline constexpr std::string_view scan_root_not_a_directory_message = "the scan root must be a directory or volume";

struct LargeFileStreamCompleted {
    index::ScanSnapshot snapshot;
    LargeFileStreamSummary summary;
    std::uint64_t records_inserted = 0;
};
struct LargeFileStreamFailed {  // the stream could not enumerate the root: fall back
    std::string reason;
};
using LargeFileStreamOutcome = std::variant<LargeFileStreamCompleted, LargeFileStreamFailed>;

// Streams the candidates of at least `floor` bytes below the root into a fresh snapshot. Errors:
// "operation cancelled" or "failed to consume the candidate stream: <text>".
std::expected<LargeFileStreamOutcome, std::string> stream_large_files(const ScanPlatform& platform,
                                                                      filesystem::FileSystem& file_system,
                                                                      const filesystem::WindowsPath& root, std::uint64_t floor,
                                                                      std::uint64_t scanned_at_ms,
                                                                      std::optional<FilesystemChangeToken> change_token,
                                                                      shared::progress::ScanProgressReporter& reporter,
                                                                      const CancellationCheck& cancelled);

// What the candidate consumer keeps while the stream delivers.
struct StreamConsumerState {
    const core::filesystem::FilesystemPort& files;
    filesystem::FileSystem& file_system;
    const filesystem::WindowsPath& root;
    index::PathKey root_key;
    index::DirectoryRecord root_record;
    shared::progress::ScanProgressReporter& reporter;
    const CancellationCheck& cancelled;
    std::uint64_t floor = index::index_floor_bytes;
    std::uint64_t records_inserted = 0;
    index::InMemoryIndex& index;
};

// Checks one delivered file and records it: outside the root, protected, unreadable, folders,
// links and placeholders are counted as skipped; files below the floor on disk are ignored.
std::expected<void, std::string> accept_streamed_candidate(StreamConsumerState& state, const filesystem::WindowsPath& path);

// The fast volume analysis, else the walk at the large-file protection level.
std::expected<std::pair<index::ScanSnapshot, index::SnapshotCoverage>, NativeAnalysisError> analyze_native_for_large_files(
    const AnalysisServices& services, const filesystem::WindowsPath& root, std::uint64_t scanned_at_ms,
    std::optional<FilesystemChangeToken> change_token, shared::progress::ScanProgressReporter& reporter,
    const CancellationCheck& cancelled);

// `path`: absent, empty or white space only means the system drive's root. The result's
// `minimumBytes` is the larger of `minimum_bytes` and the index floor; its scan id is not set.
shared::Result<index::LargeFileScanResult> query_large_files(const AnalysisServices& services,
                                                             const std::optional<std::string>& path,
                                                             std::uint64_t minimum_bytes, bool refresh,
                                                             shared::progress::ProgressSink progress);

}  // namespace quillfern::core::storage::traversal
