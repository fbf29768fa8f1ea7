#pragma once
// The disk analysis: how much space a folder or a whole volume takes, broken down into its
// direct children, for the command `analyze_path`.
//
//   auto result = traversal::analyze(traversal::process_services(platform), path, refresh, sink);
//
// One analysis is one operation of kind `analysis`. It answers from the analysis index cache
// when it may; otherwise it scans (the fast whole-volume analysis of the Windows layer when that
// can run, else its own directory walk), builds the result from the snapshot, publishes the
// snapshot into the cache and registers the result in the result sessions, which assign its
// scan id. Nothing is published after a failure or a cancellation.
#include "core/filesystem/file_system.hpp"
#include "core/shared/error.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/progress.hpp"
#include "core/storage/analysis/session.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/scan_platform.hpp"
#include "core/storage/traversal/native.hpp"
#include "core/storage/traversal/walk.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace quillfern::core::storage::traversal {

inline constexpr std::string_view not_a_directory_message = "the analysis root must be a directory";
inline constexpr std::string_view invalid_path_message = "the path holds a name that Windows does not allow: ";

// Everything an analysis works with; the process's own instances, or a test's.
struct AnalysisServices {
    ScanPlatform platform;
    // The file-system facility the scans open entries through.
    filesystem::FileSystem& file_system;
    shared::operation::OperationCoordinator& coordinator;
    index::AnalysisIndexCache& cache;
    analysis::AnalysisSessionStore& sessions;
    WalkOptions walk{};
};

// The process's coordinator, cache and sessions with the given platform and file system.
AnalysisServices process_services(const ScanPlatform& platform, filesystem::FileSystem& file_system);

// `path`: absent, empty or white space only means the system drive's root.
shared::Result<index::AnalysisScanResult> analyze(const AnalysisServices& services, const std::optional<std::string>& path,
                                                  bool refresh, shared::progress::ProgressSink progress);

// ---- steps shared with the large-file finder ------------------------------------------------

using shared::elapsed_ms;
// The root's metadata with links followed says directory.
bool is_directory(filesystem::FileSystem& files, const filesystem::WindowsPath& root);
// The given text unchanged when it holds anything besides white space, else the system drive root.
// A path with a name Windows refuses (C:\C:\Scale) fails with InvalidInput and `invalid_path_message`
// followed by that name.
shared::Result<filesystem::WindowsPath> resolve_scan_root(const core::filesystem::FilesystemPort& files,
                                                          const std::optional<std::string>& path);
// The change token of the root; none when change tracking has none or its capture failed (logged).
std::optional<FilesystemChangeToken> capture_change_token(const core::storage::StorageScanPort& scans,
                                                          const filesystem::WindowsPath& root);
// Hands the snapshot to the cache; a publish the cache skips counts as success.
std::expected<void, std::string> publish_snapshot(index::AnalysisIndexCache& cache, const filesystem::WindowsPath& root,
                                                  index::ScanSnapshot snapshot, index::SnapshotCoverage coverage, bool refresh,
                                                  std::uint64_t generation, std::uint64_t expected_revision);
// "operation cancelled" becomes OperationCancelled, any other text OperationFailed.
shared::CoreError map_scan_error(std::string text);
shared::CoreError map_native_analysis_error(NativeAnalysisError error);

}  // namespace quillfern::core::storage::traversal
