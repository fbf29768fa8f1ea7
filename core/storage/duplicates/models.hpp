#pragma once
// The records in which a duplicate scan hands its findings to the web UI and to the result
// session: copies, groups, the scan result, a page of groups and the streamed-groups event, with
// their JSON forms (keys in the fixed order the UI reads), the result order of groups and the
// building of one file group from a class of equal content digests. JSON writers: models_json.hpp.
#include "core/shared/digest.hpp"
#include "core/storage/duplicates/candidates.hpp"
#include "core/storage/scanned_identity.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::core::storage::duplicates {

inline constexpr std::size_t result_group_limit = 40;  // groups in the scan's answer and its stream

struct DuplicateFileEntry {
    std::string name;
    std::string path;         // display form once the scan is done
    std::string parent_path;  // the path itself when it has no parent
    std::uint64_t bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::optional<std::uint64_t> modified_at_ms;

    // Not in the JSON form: what the scan knew of the copy beyond what the UI is shown.
    // A file copy's identity and change time as the scan read them; none when they could not be
    // read, and then the copy is neither deleted nor trusted as the copy that stays.
    std::optional<ScannedIdentity> identity;
    // The names the copy's file had when scanned: a file with another name (a hard link) frees
    // nothing when this copy is deleted.
    std::uint32_t link_count = 1;
    // A copy inside a directory group's member, kept in a file group only as the reference that a
    // copy outside the folders duplicates; it is counted in the directory group, not here.
    bool reference = false;

    friend bool operator==(const DuplicateFileEntry&, const DuplicateFileEntry&) = default;
};

enum class DuplicateGroupKind : std::uint8_t { File, Directory };

struct DuplicateFileGroup {
    std::string id;    // file: first 16 characters of `hash`; directory: first 26
    std::string hash;  // file: 64 lowercase hex digits; directory: "directory:" and 64 digits
    DuplicateGroupKind kind = DuplicateGroupKind::File;
    std::uint64_t bytes_per_file = 0;
    std::uint64_t file_count_per_entry = 1;
    std::uint64_t reclaimable_bytes = 0;
    std::vector<DuplicateFileEntry> entries;

    friend bool operator==(const DuplicateFileGroup&, const DuplicateFileGroup&) = default;
};

struct DuplicateFileScanResult {
    std::uint64_t scan_id = 0;
    std::vector<std::string> roots;
    std::uint64_t scanned_at_ms = 0;
    std::uint64_t scanned_file_count = 0;
    std::uint64_t skipped_count = 0;
    std::uint64_t duplicate_file_count = 0;
    std::uint64_t total_duplicate_bytes = 0;
    std::uint64_t reclaimable_bytes = 0;
    std::uint64_t total_group_count = 0;
    std::uint64_t returned_group_count = 0;
    bool truncated = false;
    std::vector<DuplicateFileGroup> groups;

    // Compact JSON, keys in declaration order (camelCase).
    std::string to_json() const;

    friend bool operator==(const DuplicateFileScanResult&, const DuplicateFileScanResult&) = default;
};

struct DuplicateFileGroupPage {
    std::uint64_t scan_id = 0;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> next_offset;
    std::uint64_t total_count = 0;
    std::vector<DuplicateFileGroup> groups;

    std::string to_json() const;
};

// The payload of "duplicate-files-groups".
struct DuplicateFilesGroupsEvent {
    std::uint64_t operation_id = 0;
    std::uint64_t sequence = 0;
    std::vector<DuplicateFileGroup> groups;
    std::uint64_t found_group_count = 0;
    std::uint64_t found_file_count = 0;
    std::uint64_t found_total_bytes = 0;
    std::uint64_t found_reclaimable_bytes = 0;
    std::uint64_t elapsed_ms = 0;

    std::string to_json() const;
};

// The entry's `name`, `path` and `parent_path` for a copy at `path` (an unpaired surrogate becomes
// U+FFFD; the name is empty and the parent the path itself where the path has none).
void set_entry_path(DuplicateFileEntry& entry, const filesystem::WindowsPath& path);

// What deleting all but one copy frees: the saturating sum of the entries' allocated bytes minus
// the smallest of them (0 for no entries). A copy whose file has another name frees nothing when
// deleted; with such a copy in the group, that one stays and the others' bytes are reclaimable.
std::uint64_t reclaimable_bytes_of(const std::vector<DuplicateFileEntry>& entries);
// Saturating sum of the entries' allocated bytes; a reference copy is counted in its directory
// group and left out here.
std::uint64_t allocated_bytes_of(const DuplicateFileGroup& group);
// Entries (but reference copies) × files per entry, saturating.
std::uint64_t file_count_of(const DuplicateFileGroup& group);

// Result order: reclaimable bytes descending, then `hash` ascending byte-wise (a prefix first);
// stable.
void sort_groups(std::vector<DuplicateFileGroup>& groups);

// The summary counters of a result recomputed from its groups (duplicate files, total and
// reclaimable bytes, total and returned group counts; `truncated` false).
void recompute_totals(DuplicateFileScanResult& result);

namespace service {

// One file group from a hash class (fewer than two members give none). `members` index
// `candidates`; the copies come out in component-wise path order. Every copy whose allocated size
// could not be measured adds one to `allocation_fallbacks` (saturating).
std::optional<DuplicateFileGroup> build_file_group(const core::filesystem::FilesystemPort& files,
                                                   std::uint64_t size, const shared::Digest& digest,
                                                   std::vector<std::size_t> members,
                                                   const std::vector<DuplicateCandidate>& candidates,
                                                   std::uint64_t& allocation_fallbacks);
std::vector<DuplicateFileEntry> build_file_entries(const core::filesystem::FilesystemPort& files,
                                                   const std::vector<std::size_t>& members,
                                                   const std::vector<DuplicateCandidate>& candidates,
                                                   std::uint64_t& allocation_fallbacks);

}  // namespace service
}  // namespace quillfern::core::storage::duplicates
