#pragma once
// Directory size aggregation of one root, reported per direct subdirectory, and the listing of a
// directory's direct physical subdirectories. The clean-up aggregate lists each directory in
// batches through a handle opened relative to its parent's; the project-artifact aggregate and the
// subdirectory listing use the find functions (basic information level, large fetch while the
// file system accepts it). None opens a file, follows a reparse point or touches a remote
// placeholder. Sizes are logical sizes from the listings.
#include "core/filesystem/windows_path.hpp"
#include "core/storage/directory_aggregate.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::directory_aggregate {

using core::filesystem::WindowsPath;

inline constexpr std::string_view log_target = "quillfern_platform::windows::directory_aggregate";
// The failure text a cancelled walk carries where only a text is passed on.
inline constexpr std::string_view cancelled_message = core::storage::directory_aggregate_cancelled;
// Entries of any kind seen between two progress reports.
inline constexpr std::uint64_t progress_entry_interval = 4096;

// How reparse points below the root count: skipped (clean-up) or as files of their listed size,
// never entered (project artifacts). The mode also sets the strategy: handle-relative directory
// queries ("win32-relative-directory-query-resident-files-v1") for clean-up, the find functions
// ("win32-find-large-fetch-resident-files-v2", "win32-find-resident-files-v2") for project artifacts.
enum class DirectoryAggregateMode : std::uint8_t { Cleanup, ProjectArtifact };
std::string_view mode_name(DirectoryAggregateMode mode);  // "cleanup", "project_artifact"

using core::storage::DirectoryAggregate;
using core::storage::DirectoryAggregateRecord;
using core::storage::PhysicalDirectoryListing;

struct DirectoryAggregateFailure {
    bool cancelled = false;
    std::string message;  // empty when cancelled

    static DirectoryAggregateFailure cancellation() { return {true, {}}; }
    static DirectoryAggregateFailure failed(std::string message) { return {false, std::move(message)}; }
};

template <typename T>
using AggregateResult = std::expected<T, DirectoryAggregateFailure>;

// Answers true once the caller's operation is cancelled.
using CancellationProbe = std::function<bool()>;
// (directory being listed, files, bytes) counted since the previous call.
using ProgressSink = std::function<void(const std::string& directory, std::uint64_t files, std::uint64_t bytes)>;

// An entry below the root whose name is one of `left_out` (ASCII case-insensitive), file or folder,
// is neither counted nor entered. A clean-up counts a file at what `offered` says its name offers
// (none: what the walk's own tally of the names it meets does), and shows `listed` each batch of
// the listings it reads.
AggregateResult<DirectoryAggregate> aggregate_root(const WindowsPath& root, DirectoryAggregateMode mode,
                                                   const CancellationProbe& is_cancelled, const ProgressSink& progress,
                                                   std::span<const std::string_view> left_out = {},
                                                   const core::storage::OfferedBytes& offered = {},
                                                   const core::storage::ListedBatch& listed = {});

// The child directories that are real directories (not reparse points, not remote placeholders),
// examining at most `limit` entries.
AggregateResult<PhysicalDirectoryListing> enumerate_direct_physical_directories(const WindowsPath& directory,
                                                                                std::uint64_t limit,
                                                                                const CancellationProbe& is_cancelled);

}  // namespace quillfern::platform::windows::directory_aggregate
