#pragma once
// The analysis index cache: the snapshots of the latest scans, kept in memory so that a folder
// inside an analysed tree, a repeated analysis of the same root or a large-file query over a
// scanned tree is answered without scanning again.
//
// - At most two roots are cached; their records live together in two maps keyed by full path.
// - A snapshot is reused for a repeated query of its own kind only after the change journal
//   shows nothing changed below its root since the token captured before its scan. The journal
//   is read again at every such reuse unless the remembered answer says it may be reused.
// - Deletions made by the application itself correct the cached records (apply_removal), and
//   raise a revision that keeps scans started before them from publishing stale sizes. A tree
//   whose totals count a file of several names once (hard_links.hpp) cannot be corrected by
//   subtraction (the file may live on under a name counted elsewhere): it is forgotten instead,
//   and so is one that a rescan of a folder inside would have to be merged with.
// - One mutex guards everything; it is never held while the journal is read or a folder is
//   listed. An internal fault while it is held makes the cache unavailable for the process.
#include "core/filesystem/file_system.hpp"
#include "core/shared/poisoning_mutex.hpp"
#include "core/storage/index/scan_index.hpp"
#include "core/storage/index/scan_results.hpp"
#include "core/storage/scan_platform.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::core::storage::index {

inline constexpr std::string_view cache_log_target = "quillfern_core::storage::index::cache";
inline constexpr std::string_view cache_unavailable_message = "the analysis cache is unavailable";
inline constexpr std::string_view large_file_result_gone_message = "the large-file scan result is no longer available";
inline constexpr std::size_t root_limit = 2;

enum class SnapshotCoverage : std::uint8_t {
    Complete = 1,        // directory records for the whole tree and large-file records
    LargeFilesOnly = 2,  // large-file records and the root's own record
};

enum class CacheQueryKind : std::uint8_t { Analysis = 1, LargeFiles = 2 };

template <typename T>
using CacheResult = std::expected<T, std::string>;

// What the analysis counts of a tree: on-disk and logical bytes and files.
struct TreeTotals {
    std::uint64_t allocated_bytes = 0;
    std::uint64_t logical_bytes = 0;
    std::uint64_t file_count = 0;
    friend bool operator==(const TreeTotals&, const TreeTotals&) = default;
};

// What is left of an item after a deletion that stopped part-way, measured as the analysis
// measures: its own totals, every directory at or below it that is still there with its totals,
// and every file below it that is still there.
struct RemainingTree {
    TreeTotals totals;
    // What lies below it under names that no listing shows (namesakes that differ only in letter
    // case behind the one shown, names Windows cannot spell), files in folders of such names
    // included: still there, yet not in `totals`, as the analysis never counts them. A file that
    // also has a name `totals` counts is not counted here again.
    TreeTotals unlisted;
    std::uint64_t unlisted_names = 0;  // those names themselves
    std::vector<std::pair<WindowsPath, TreeTotals>> directories;
    std::vector<WindowsPath> files;
};

class AnalysisIndexCache {
public:
    AnalysisIndexCache() = default;
    AnalysisIndexCache(const AnalysisIndexCache&) = delete;
    AnalysisIndexCache& operator=(const AnalysisIndexCache&) = delete;

    // True: build the answer from the cache; false: scan.
    CacheResult<bool> lookup(const ScanPlatform& platform, const WindowsPath& path, CacheQueryKind kind,
                             const CancellationCheck& cancelled);
    // None: not cached (any more); scan.
    CacheResult<std::optional<AnalysisScanResult>> read_analysis(const core::filesystem::FilesystemPort& files,
                                                                 core::filesystem::FileSystem& file_system,
                                                                 const WindowsPath& path);
    CacheResult<LargeFileScanResult> read_large_files(const core::filesystem::FilesystemPort& files,
                                                      const WindowsPath& path, std::uint64_t minimum_bytes);
    CacheResult<std::uint64_t> current_revision();
    // False: skipped (a removal or clear since `expected_revision`, or a newer overlapping snapshot).
    CacheResult<bool> publish(const WindowsPath& root, const DirectoryRecord& root_record, InMemoryIndex index,
                              SnapshotCoverage coverage, bool refresh, std::uint64_t generation,
                              std::uint64_t expected_revision);
    // After a successful permanent deletion; problems are logged.
    void apply_removal(const WindowsPath& path, std::uint64_t logical_bytes, std::uint64_t allocated_bytes,
                       std::uint64_t file_count, bool is_directory);
    // After a permanent deletion that removed part of the item at `path` (the rest went back to
    // its path): the records of what is gone are dropped, those of what is left take its measured
    // totals, and the folders above lose what was removed (`removed`, when the item itself is not
    // cached). Problems are logged.
    void apply_partial_removal(const WindowsPath& path, const RemainingTree& remaining, const TreeTotals& removed);
    CacheResult<void> clear();

    // ---- views for diagnostics and tests --------------------------------------------------
    struct RootView {
        PathKey root;
        SnapshotCoverage coverage;
        std::uint64_t generation;
        bool has_token;
        bool has_remembered_validation;
        friend bool operator==(const RootView&, const RootView&) = default;
    };
    // Cached roots, least recently used first.
    std::vector<RootView> roots() const;
    std::optional<DirectoryRecord> directory(const WindowsPath& path) const;
    std::optional<LargeFileRecord> large_file(const WindowsPath& path) const;
    std::size_t directory_count() const;

private:
    struct RememberedValidation {
        FilesystemChangeToken token;
        FilesystemChangeValidation validation;
    };
    struct RootFacts {
        SnapshotCoverage coverage = SnapshotCoverage::Complete;
        std::uint64_t generation = 0;
        std::optional<FilesystemChangeToken> token;
        bool counts_linked_files = false;
    };
    using Released = std::vector<FilesystemChangeValidation>;

    // Everything the cache holds, behind its one lock.
    struct State {
        PathMap<DirectoryRecord> directories;
        PathMap<LargeFileRecord> large_files;
        PathMap<RootFacts> roots;  // coverage, generation and token of each cached root
        PathMap<RememberedValidation> validations;
        std::vector<PathKey> recency;  // least recently used first
        std::uint64_t revision = 0;
    };

    // Runs `work(state)` (which answers a CacheResult) under the lock unless the cache is
    // unavailable; a fault inside makes it so.
    template <typename Work>
    auto locked(Work&& work) const -> decltype(work(std::declval<State&>()));

    // ---- under the lock ----
    static std::optional<PathKey> deepest_cached_root(const State& state, std::string_view key);
    static void remove_subtree(State& state, std::string_view key, Released& released);
    // Forgets the cached roots at or above `key` whose totals count linked files.
    static void forget_linked_roots_above(State& state, std::string_view key, Released& released);
    static void touch(State& state, const PathKey& root);
    static void evict_for_new_root(State& state, Released& released);

    CacheResult<void> touch_root(const PathKey& root);
    CacheResult<void> forget_root(const PathKey& root);
    CacheResult<void> remember_validation(const PathKey& root, const FilesystemChangeToken& token,
                                          const FilesystemChangeValidation& validation);

    mutable shared::PoisoningMutex<State> state_;
};

// The process's cache, created empty on first use.
AnalysisIndexCache& process_cache();

// ---- result builders (no lock; also used on a fresh, unpublished snapshot) -------------------

// Lists the folder's children on the live file system and builds one entry per child from the
// given records; "failed to read the analysis root: <system text>" when it cannot be listed.
CacheResult<AnalysisScanResult> analysis_of_snapshot(const core::filesystem::FilesystemPort& files,
                                                     core::filesystem::FileSystem& file_system, const WindowsPath& root, const DirectoryRecord& root_record,
                                                     const InMemoryIndex& index);
LargeFileScanResult large_files_of_snapshot(const core::filesystem::FilesystemPort& files, const WindowsPath& root,
                                            const DirectoryRecord& root_record, const InMemoryIndex& index,
                                            std::uint64_t minimum_bytes);

}  // namespace quillfern::core::storage::index
