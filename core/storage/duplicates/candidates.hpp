#pragma once
// Scan roots and candidate enumeration of the duplicate-file scan: the chosen folders become an
// ordered list of disjoint canonical roots; every root is enumerated through the volume's
// file-layout analysis when it offers one, else by a depth-first directory walk; files of at
// least the minimum size are gathered by size, and only sizes shared by two or more files go on.
//
//   auto roots = candidates::normalize_scan_roots({"D:\\Photos", "D:\\Photos\\2020"});
//   candidates::SizeMap sizes;
//   for (index i ...) candidates::enumerate_root(context_for(i), roots[i]);
//   auto list = candidates::group_by_size(std::move(sizes));
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/storage/deletion_guard.hpp"
#include "core/storage/duplicates/progress.hpp"
#include "core/storage/scan_platform.hpp"

#include <algorithm>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillfern::core::storage::duplicates {

inline constexpr std::string_view service_log_target = "quillfern_core::storage::duplicates::service";
inline constexpr std::string_view cancelled_message = "operation cancelled";
inline constexpr std::string_view walk_strategy = "generic_recursive_read_dir";

// Volume serial number and 64-bit file index; two candidates with equal identities are one file.
struct CandidateIdentity {
    std::uint64_t volume_serial_number = 0;
    std::uint64_t file_index = 0;
    friend bool operator==(const CandidateIdentity&, const CandidateIdentity&) = default;
};

enum class CandidateIdentitySource : std::uint8_t { DirectoryHint, OpenedHandle, Unavailable };

struct DuplicateCandidate {
    std::optional<std::uint64_t> modified_at_ms;  // absent before 1970
    std::optional<CandidateIdentity> identity;    // filled by identity filtering
    filesystem::WindowsPath path;                 // below its canonical root
    std::uint64_t root_index = 0;
    std::uint64_t bytes = 0;                      // logical size
    std::optional<std::uint64_t> last_write_time;  // raw FILETIME (high half << 32 | low half)
    CandidateIdentitySource identity_source = CandidateIdentitySource::Unavailable;
};

using SizeMap = std::unordered_map<std::uint64_t, std::vector<DuplicateCandidate>>;

namespace candidates {

// Component-wise order: fewer components first, then component by component, each by the bytes
// of its text (case-sensitive); a path that is a prefix of the other sorts first.
int compare_components(const filesystem::WindowsPath& a, const filesystem::WindowsPath& b);
// Path order: component by component, each by the bytes of its text (case-sensitive); a path
// that is a prefix of the other sorts first. The order of copies in a group.
int path_order(const filesystem::WindowsPath& a, const filesystem::WindowsPath& b);
// A text that compares (as unsigned bytes) as the path does by path_order or, `counted`, by
// compare_components: each component's text closed by a NUL, which no name holds, after the
// number of components when counted.
std::string order_key(const filesystem::WindowsPath& path, bool counted);
// Sorts `items` stably by the path `path_of` gives each, by path_order or, `counted`, by
// compare_components: each path is parsed once, not once per comparison.
template <typename T, typename PathOf>
void sort_by_path(std::vector<T>& items, bool counted, PathOf path_of) {
    std::vector<std::pair<std::string, std::size_t>> keys;
    keys.reserve(items.size());
    for (std::size_t i = 0; i < items.size(); ++i) keys.emplace_back(order_key(path_of(items[i]), counted), i);
    std::stable_sort(keys.begin(), keys.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<T> sorted;
    sorted.reserve(items.size());
    for (const auto& key : keys) sorted.push_back(std::move(items[key.second]));
    items = std::move(sorted);
}
// Component-wise, exact: `path` equals `root` or lies below it.
bool lies_at_or_below(const filesystem::WindowsPath& path, const filesystem::WindowsPath& root);

// The ordered list of disjoint canonical roots; blank strings are dropped without a word. Fails
// with "the duplicate-file scan root is unsafe: <reason>", "failed to access the duplicate-file
// scan root: <system text>" or "the duplicate-file scan root must be a directory or volume".
std::expected<std::vector<filesystem::WindowsPath>, std::string> normalize_scan_roots(filesystem::FileSystem& files,
                                                                                     const std::vector<std::string>& roots);

// The system drive's root, or the user profile or a folder above it.
bool is_broad_scan_root(const core::filesystem::FilesystemPort& files, const filesystem::WindowsPath& root);
// `.DS_Store` in any case; below a broad root also `jar`, `dll` and `bin` files.
bool is_excluded_file_name(bool broad_root, const filesystem::WindowsPath& path);
// A name beginning with a full stop.
bool is_hidden_name(const filesystem::WindowsPath& path);
// The first directory between the root and the file (the file excluded) whose name is hidden.
std::optional<filesystem::WindowsPath> first_hidden_directory(const filesystem::WindowsPath& root,
                                                              const filesystem::WindowsPath& path);
// Unix milliseconds of a FILETIME; none before the epoch.
std::optional<std::uint64_t> filetime_to_unix_ms(std::uint64_t file_time);

// One root's enumeration state. The counters and the size map are the scan's.
struct EnumerationContext {
    const ScanPlatform& platform;
    filesystem::FileSystem& file_system;  // the walk lists folders and reads entries through it
    std::uint64_t operation_id = 0;
    std::uint64_t root_index = 0;
    std::uint64_t minimum_bytes = 1;  // the effective minimum (at least 1)
    SizeMap& sizes;
    std::uint64_t& skipped;
    std::uint64_t& scanned_files;
    std::stop_token cancel;
    DuplicateProgressEmitter& progress;
    bool broad_root = false;
    // Threads that list folders at once in the walk; 1 walks depth first on the calling thread.
    // More find the same candidates and counts, only in another order (the size map's lists are
    // put in path order later).
    std::size_t walkers = 1;
    // The application's own folders: never entered, nothing in them is a candidate (skipped).
    std::vector<filesystem::WindowsPath> application_folders = {};
    // The protected folders by identity, as deletion knows them: what lies in one of them reached
    // under another name (a second drive letter, a bind mount) is judged under the name the
    // machine gives it, as deletion judges it. Null: by the walked names alone.
    const DeletionGuard* keeper = nullptr;
};

struct LayoutEnumerationFailure {
    enum class Kind : std::uint8_t { Cancelled, AnalysisFailed, ConsumerFailed };
    Kind kind = Kind::AnalysisFailed;
    std::string text;
};

// The fast strategy: none when the volume offers no layout analysis for the root.
std::expected<std::optional<FileLayoutAnalysisSummary>, LayoutEnumerationFailure> enumerate_native(
    EnumerationContext& context, const filesystem::WindowsPath& root);
// The walk, depth-first in listing order (on `walkers` threads, each folder's entries in listing
// order); fails only with "operation cancelled".
std::expected<void, std::string> generic_recursive_read_dir(EnumerationContext& context, const filesystem::WindowsPath& directory,
                                                            const filesystem::WindowsPath& root);

// One root: the fast strategy, else (logged) the walk, with the progress counts of a failed fast
// attempt taken back. Returns the strategy that enumerated it; fails with "operation cancelled".
std::expected<std::string, std::string> enumerate_root(EnumerationContext& context, const filesystem::WindowsPath& root);

// Sizes with two or more candidates, smallest size first, each size in component-wise path order.
std::vector<DuplicateCandidate> group_by_size(SizeMap sizes);
// The candidates whose size another candidate still shares (after identity filtering), in order.
std::vector<DuplicateCandidate> keep_shared_sizes(std::vector<DuplicateCandidate> list);

}  // namespace candidates
}  // namespace quillfern::core::storage::duplicates
