#pragma once
// The records in which a duplicate scan hands its findings to the web UI and to the result
// session: copies, groups, the scan result, a page of groups and the streamed-groups event, with
// their JSON forms (keys in the fixed order the UI reads), the result order of groups and the
// building of one file group from a class of equal content digests. JSON writers: models_json.hpp.
#include "core/shared/digest.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"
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
    // copy outside the folders duplicates; it is counted in the directory group, not here. It goes
    // only with its folder: it is the copy of its file group that stays and is never selected.
    bool reference = false;
    // For a reference copy: the member folder of the directory group it lies in. A file group holds
    // one reference copy for each member folder that has one; the copy that stays is the one inside
    // a member its directory group keeps, and the others go with their folders.
    std::string reference_folder;
    // For a folder copy: what it is among the machine's own folders, as the scan found it (the
    // disk analysis' answer, `folder_standing`). Such a copy is, or holds, the profile, a user
    // folder or a folder no deletion takes: it stays in its group and no deletion takes it. The
    // files inside it are ordinary copies.
    bool is_protected = false;
    bool user_folder = false;
    bool holds_user_folder = false;

    bool own_folder() const { return is_protected || user_folder || holds_user_folder; }

    friend bool operator==(const DuplicateFileEntry&, const DuplicateFileEntry&) = default;
};

constexpr auto wire_table(std::type_identity<DuplicateFileEntry>) {
    using R = DuplicateFileEntry;
    // What the UI shows, the reference mark ("reference": true and "referenceFolder") and the
    // marks of a folder of the machine's own ("protected", "userFolder", "holdsUserFolder": true),
    // each left out for every other copy, so readers of the earlier form see the same entries; the
    // identity and link count stay in the process.
    return shared::record("DuplicateFileEntry", shared::field("name", &R::name), shared::field("path", &R::path),
                          shared::field("parentPath", &R::parent_path), shared::field("bytes", &R::bytes),
                          shared::field("allocatedBytes", &R::allocated_bytes),
                          shared::field("modifiedAtMs", &R::modified_at_ms),
                          shared::field("reference", &R::reference).defaulted(),
                          shared::field("referenceFolder", &R::reference_folder).defaulted(),
                          shared::field("protected", &R::is_protected).defaulted(),
                          shared::field("userFolder", &R::user_folder).defaulted(),
                          shared::field("holdsUserFolder", &R::holds_user_folder).defaulted());
}

constexpr auto wire_omitted_defaults(std::type_identity<DuplicateFileEntry>) {
    return std::array<std::string_view, 5>{"reference", "referenceFolder", "protected", "userFolder", "holdsUserFolder"};
}

enum class DuplicateGroupKind : std::uint8_t { File, Directory };

}  // namespace quillfern::core::storage::duplicates

template <>
struct quillfern::core::shared::WireNames<quillfern::core::storage::duplicates::DuplicateGroupKind> {
    static constexpr std::array<std::string_view, 2> names{"file", "directory"};
};

namespace quillfern::core::storage::duplicates {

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

constexpr auto wire_table(std::type_identity<DuplicateFileGroup>) {
    using R = DuplicateFileGroup;
    return shared::record("DuplicateFileGroup", shared::field("id", &R::id), shared::field("hash", &R::hash),
                          shared::field("kind", &R::kind), shared::field("bytesPerFile", &R::bytes_per_file),
                          shared::field("fileCountPerEntry", &R::file_count_per_entry),
                          shared::field("reclaimableBytes", &R::reclaimable_bytes),
                          shared::field("entries", &R::entries));
}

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

constexpr auto wire_table(std::type_identity<DuplicateFileScanResult>) {
    using R = DuplicateFileScanResult;
    return shared::record("DuplicateFileScanResult", shared::field("scanId", &R::scan_id),
                          shared::field("roots", &R::roots), shared::field("scannedAtMs", &R::scanned_at_ms),
                          shared::field("scannedFileCount", &R::scanned_file_count),
                          shared::field("skippedCount", &R::skipped_count),
                          shared::field("duplicateFileCount", &R::duplicate_file_count),
                          shared::field("totalDuplicateBytes", &R::total_duplicate_bytes),
                          shared::field("reclaimableBytes", &R::reclaimable_bytes),
                          shared::field("totalGroupCount", &R::total_group_count),
                          shared::field("returnedGroupCount", &R::returned_group_count),
                          shared::field("truncated", &R::truncated), shared::field("groups", &R::groups));
}

struct DuplicateFileGroupPage {
    std::uint64_t scan_id = 0;
    std::uint64_t offset = 0;
    std::optional<std::uint64_t> next_offset;
    std::uint64_t total_count = 0;
    std::vector<DuplicateFileGroup> groups;

    std::string to_json() const;
};

constexpr auto wire_table(std::type_identity<DuplicateFileGroupPage>) {
    using R = DuplicateFileGroupPage;
    return shared::record("DuplicateFileGroupPage", shared::field("scanId", &R::scan_id),
                          shared::field("offset", &R::offset), shared::field("nextOffset", &R::next_offset),
                          shared::field("totalCount", &R::total_count), shared::field("groups", &R::groups));
}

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

constexpr auto wire_table(std::type_identity<DuplicateFilesGroupsEvent>) {
    using R = DuplicateFilesGroupsEvent;
    return shared::record("DuplicateFilesGroupsEvent", shared::field("operationId", &R::operation_id),
                          shared::field("sequence", &R::sequence), shared::field("groups", &R::groups),
                          shared::field("foundGroupCount", &R::found_group_count),
                          shared::field("foundFileCount", &R::found_file_count),
                          shared::field("foundTotalBytes", &R::found_total_bytes),
                          shared::field("foundReclaimableBytes", &R::found_reclaimable_bytes),
                          shared::field("elapsedMs", &R::elapsed_ms));
}

// The entry's `name`, `path` and `parent_path` for a copy at `path` (an unpaired surrogate becomes
// U+FFFD; the name is empty and the parent the path itself where the path has none).
void set_entry_path(DuplicateFileEntry& entry, const filesystem::WindowsPath& path);

// What deleting all but one copy frees: the saturating sum of the entries' allocated bytes minus
// the smallest of them (0 for no entries). A copy whose file has another name frees nothing when
// deleted; with such a copy in the group, that one stays and the others' bytes are reclaimable.
// So does a folder of the machine's own (`own_folder`), which no deletion takes.
// A reference copy is never reclaimed here and, like such a copy, leaves every other copy reclaimable.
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
                                                   core::filesystem::FileSystem& file_system, std::uint64_t size, const shared::Digest& digest,
                                                   std::vector<std::size_t> members,
                                                   const std::vector<DuplicateCandidate>& candidates,
                                                   std::uint64_t& allocation_fallbacks);
std::vector<DuplicateFileEntry> build_file_entries(const core::filesystem::FilesystemPort& files,
                                                   core::filesystem::FileSystem& file_system,
                                                   const std::vector<std::size_t>& members,
                                                   const std::vector<DuplicateCandidate>& candidates,
                                                   std::uint64_t& allocation_fallbacks);

}  // namespace service
}  // namespace quillfern::core::storage::duplicates
