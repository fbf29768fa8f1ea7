#pragma once
// What one scan of a folder or volume produces: an aggregate per directory, a record per large
// file, and the change token captured just before the scan. Producers (the disk analysis walk,
// the fast volume analysis, the large-file finder) fill an InMemoryIndex through its two insert
// operations only; the analysis index cache keeps published snapshots.
//
// Paths are kept as keys: the path's components written back exactly (no case folding, no
// resolution of links), so two keys are equal exactly when the components are.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/digest.hpp"
#include "core/storage/change_tracking.hpp"
#include "core/storage/scanned_identity.hpp"

#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillfern::core::storage::index {

using filesystem::WindowsPath;

// Files at or above this on-disk size (50 MiB) get a large-file record of their own.
inline constexpr std::uint64_t index_floor_bytes = 52'428'800;

// ---- path keys ----------------------------------------------------------------------------

using PathKey = std::string;

// The prefix, the root separator and the names of the path, joined by single backslashes.
PathKey path_key(const WindowsPath& path);
// The key of `name` (one component) inside the directory.
PathKey join_key(std::string_view directory, std::string_view name);
// True when the components of `base` are a prefix of those of `key` (equal keys included).
bool key_at_or_below(std::string_view key, std::string_view base);

struct PathKeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

template <typename Record>
using PathMap = std::unordered_map<PathKey, Record, PathKeyHash, std::equal_to<>>;

// ---- records ------------------------------------------------------------------------------

// The aggregate of one directory and everything below it.
struct DirectoryRecord {
    std::uint64_t allocated_bytes = 0;
    std::uint64_t logical_bytes = 0;
    std::uint64_t file_count = 0;
    // Entries below that could not be counted or identified completely, plus 1 when the
    // directory's own listing could not be read.
    std::uint64_t skipped_count = 0;
    std::uint64_t scanned_at_ms = 0;  // start of the scan, the same in every record of a snapshot
    // Present only when the producer computed it and nothing was skipped.
    std::optional<shared::Digest> content_fingerprint;

    friend bool operator==(const DirectoryRecord&, const DirectoryRecord&) = default;
};

struct LargeFileRecord {
    std::optional<std::uint64_t> modified_at_ms;  // absent before 1970
    std::uint64_t allocated_bytes = 0;
    std::uint64_t logical_bytes = 0;
    // The file's identity and change time when the scan read them; a deletion compares them, and
    // the large-file totals count two names of one file once.
    std::optional<ScannedIdentity> identity;
    // How many names the file had when the scan read it: removing one of several frees nothing.
    std::uint32_t link_count = 1;

    friend bool operator==(const LargeFileRecord&, const LargeFileRecord&) = default;
};

inline constexpr std::string_view duplicate_directory_message = "the in-memory index received a duplicate directory record";
inline constexpr std::string_view duplicate_large_file_message = "the in-memory index received a duplicate large-file record";

class InMemoryIndex {
public:
    explicit InMemoryIndex(std::optional<FilesystemChangeToken> change_token = std::nullopt)
        : change_token_(change_token) {}

    // Fails with the duplicate message when the key already has a record of that kind.
    std::expected<void, std::string> insert_directory(PathKey key, const DirectoryRecord& record);
    std::expected<void, std::string> insert_large_file(PathKey key, const LargeFileRecord& record);

    const DirectoryRecord* find_directory(std::string_view key) const;
    const LargeFileRecord* find_large_file(std::string_view key) const;

    const std::optional<FilesystemChangeToken>& change_token() const { return change_token_; }
    // Some file of the tree has several names and counts once (hard_links.hpp): a removal below
    // cannot be taken off the totals by subtraction alone.
    bool counts_linked_files() const { return counts_linked_files_; }
    void note_linked_files() { counts_linked_files_ = true; }
    const PathMap<DirectoryRecord>& directories() const { return directories_; }
    const PathMap<LargeFileRecord>& large_files() const { return large_files_; }
    // For the cache, which takes the maps over.
    PathMap<DirectoryRecord>& directories() { return directories_; }
    PathMap<LargeFileRecord>& large_files() { return large_files_; }

    void reserve(std::size_t directories, std::size_t large_files) {
        directories_.reserve(directories);
        large_files_.reserve(large_files);
    }

private:
    std::optional<FilesystemChangeToken> change_token_;
    bool counts_linked_files_ = false;
    PathMap<DirectoryRecord> directories_;
    PathMap<LargeFileRecord> large_files_;
};

// One scan's result: the root's aggregate (the scan's totals) and the index.
struct ScanSnapshot {
    DirectoryRecord root;
    InMemoryIndex index;
};

}  // namespace quillfern::core::storage::index
