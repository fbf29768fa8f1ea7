/*
 * Turns classes of candidates with equal digests into groups for display, and computes the totals
 * and the order of those groups. build_file_group sorts the members by path, lets
 * build_file_entries read each copy's metadata again from disk, and derives the reclaimable bytes
 * from the finished entries. recompute_totals takes each group's stored reclaimable_bytes as it is
 * but derives the other sums from the entries, so code that changes a group's entries has to
 * refresh that field first. Byte and file sums saturate instead of wrapping.
 */
#include "core/storage/duplicates/models.hpp"

#include "core/filesystem/exact_path.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/error.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/duplicates/models_json.hpp"
#include "core/storage/released_space.hpp"

#include <algorithm>
#include <limits>

namespace quillfern::core::storage::duplicates {

namespace {

using Json = nlohmann::ordered_json;
using shared::saturating_add;

using shared::saturating_multiply;

// A name-surrogate reparse point: a symbolic link, junction or mount point.
bool is_name_surrogate(const filesystem::FileInformation& information) {
    constexpr std::uint32_t reparse_point = 0x400;
    constexpr std::uint32_t name_surrogate_bit = 0x2000'0000;
    // The tag means something only while the reparse attribute is set, so both are tested. Reparse
    // points that stand for their own data pass as ordinary files: a symbolic link's tag
    // 0xA000000C has the surrogate bit, a deduplicated file's 0x80000013 does not.
    return (information.attributes & reparse_point) != 0 && (information.reparse_tag & name_surrogate_bit) != 0;
}

// The metadata of the copy itself (never of what a link leads to), read at `exact`: opened again
// as the listing showed it where it still is the listed file.
filesystem::IoResult<filesystem::FileInformation> copy_metadata(filesystem::FileSystem& file_system,
                                                                const DuplicateCandidate& candidate,
                                                                const filesystem::WindowsPath& exact) {
    if (candidate.identity) {
        auto handle = file_system.open_listed_file(exact, candidate.identity->volume_serial_number, candidate.identity->file_index,
                                                   filesystem::OpenRequest::entry_itself());
        if (handle) return file_system.file_information(*handle);
        // A file open without sharing is read from its folder's listing, as link_metadata reads it.
        if (handle.error().windows_code != shared::win32_error::sharing_violation) return std::unexpected(handle.error());
    }
    // Reached by a candidate without an identity or after a sharing violation. Any other open
    // error has already been returned, and build_file_entries then falls back to the candidate's
    // size.
    return filesystem::link_metadata(file_system, exact);
}

}  // namespace

// The JSON library finds these overloads by argument-dependent lookup, so they must stay in the
// namespace of the records.
void to_json(Json& json, const DuplicateFileEntry& entry) { json = shared::record_codec::write(entry); }
void to_json(Json& json, const DuplicateFileGroup& group) { json = shared::record_codec::write(group); }
void to_json(Json& json, const DuplicateFileScanResult& result) { json = shared::record_codec::write(result); }
void to_json(Json& json, const DuplicateFileGroupPage& page) { json = shared::record_codec::write(page); }
void to_json(Json& json, const DuplicateFilesGroupsEvent& event) { json = shared::record_codec::write(event); }

// The conversion goes through the free to_json above. dump() throws on invalid UTF-8, so strings
// put into a record must be converted first, as set_entry_path does.
std::string DuplicateFileScanResult::to_json() const { return Json(*this).dump(); }
std::string DuplicateFileGroupPage::to_json() const { return Json(*this).dump(); }
std::string DuplicateFilesGroupsEvent::to_json() const { return Json(*this).dump(); }

// The strings are for display only: two paths that differ just in unpaired surrogates come out
// equal here. File access has to go through the WindowsPath.
void set_entry_path(DuplicateFileEntry& entry, const filesystem::WindowsPath& path) {
    const auto name = path.file_name();
    entry.name = name ? filesystem::WindowsPath(*name).to_utf8_lossy() : std::string();
    entry.path = path.to_utf8_lossy();
    const auto parent = path.parent();
    entry.parent_path = parent ? parent->to_utf8_lossy() : entry.path;
}

// One pass sums the copies that can go and remembers the smallest. Sizes 4096, 4096 and 8192 give
// 16384 - 4096 = 12288. If the file of the 8192 copy has a second name, that copy is the one that
// stays, and the result is the full 4096 + 4096 = 8192.
std::uint64_t reclaimable_bytes_of(const std::vector<DuplicateFileEntry>& entries) {
    if (entries.empty()) return 0;
    std::uint64_t total = 0;
    std::uint64_t smallest = std::numeric_limits<std::uint64_t>::max();
    bool kept_copy = false;
    bool reference = false;
    for (const auto& entry : entries) {
        // A reference copy stays (with its folder, or goes with it in the directory group), so
        // every other copy can go.
        if (entry.reference) {
            reference = true;
            continue;
        }
        if (entry.link_count > 1 || entry.own_folder()) {
            // Kept: deleting it would free nothing, or it is one of the machine's own folders.
            kept_copy = true;
            continue;
        }
        total = saturating_add(total, entry.allocated_bytes);
        smallest = std::min(smallest, entry.allocated_bytes);
    }
    // Some copy outside the sum already stays, so no counted copy has to be held back. A group
    // made up only of such copies gives 0.
    if (kept_copy || reference) return total;
    // Every entry was counted on this path, so `smallest` is a real size. A single entry has total
    // equal to smallest and gives 0.
    return total > smallest ? total - smallest : 0;
}

std::uint64_t allocated_bytes_of(const DuplicateFileGroup& group) {
    std::uint64_t total = 0;
    for (const auto& entry : group.entries) {
        // Hard-linked copies and the machine's own folders count here, although
        // reclaimable_bytes_of leaves them out of its sum.
        if (!entry.reference) total = saturating_add(total, entry.allocated_bytes);
    }
    return total;
}

std::uint64_t file_count_of(const DuplicateFileGroup& group) {
    const auto counted = std::ranges::count_if(group.entries, [](const DuplicateFileEntry& entry) { return !entry.reference; });
    // Three folder entries of 50 files each, one of them a reference, give 2 × 50 = 100.
    return saturating_multiply(static_cast<std::uint64_t>(counted), group.file_count_per_entry);
}

void sort_groups(std::vector<DuplicateFileGroup>& groups) {
    std::stable_sort(groups.begin(), groups.end(), [](const DuplicateFileGroup& a, const DuplicateFileGroup& b) {
        // The hash decides only between equal byte counts. Both comparisons are strict, as the
        // sort requires of its predicate.
        if (a.reclaimable_bytes != b.reclaimable_bytes) return a.reclaimable_bytes > b.reclaimable_bytes;
        return a.hash < b.hash;  // char_traits<char> compares as unsigned bytes, a prefix first
    });
}

void recompute_totals(DuplicateFileScanResult& result) {
    // The loop adds onto these fields, so they are cleared first; a repeated call then gives the
    // same totals.
    result.duplicate_file_count = 0;
    result.total_duplicate_bytes = 0;
    result.reclaimable_bytes = 0;
    for (const auto& group : result.groups) {
        result.duplicate_file_count = saturating_add(result.duplicate_file_count, file_count_of(group));
        result.total_duplicate_bytes = saturating_add(result.total_duplicate_bytes, allocated_bytes_of(group));
        result.reclaimable_bytes = saturating_add(result.reclaimable_bytes, group.reclaimable_bytes);
    }
    // Both counts describe the list as it stands now. Code that shortens `groups` afterwards has
    // to set the returned count and `truncated` itself.
    result.total_group_count = result.groups.size();
    result.returned_group_count = result.groups.size();
    result.truncated = false;
}

namespace service {

// Gives one entry for each member, in the same order. A copy that can't be read again is not
// dropped but gets an estimated size and no identity.
std::vector<DuplicateFileEntry> build_file_entries(const core::filesystem::FilesystemPort& files,
                                                   core::filesystem::FileSystem& file_system,
                                                   const std::vector<std::size_t>& members,
                                                   const std::vector<DuplicateCandidate>& candidates,
                                                   std::uint64_t& allocation_fallbacks) {
    std::vector<DuplicateFileEntry> entries;
    entries.reserve(members.size());
    for (const std::size_t member : members) {
        const DuplicateCandidate& candidate = candidates[member];
        DuplicateFileEntry entry;
        // Read name for name: a trailing dot or space never leads to a namesake.
        const filesystem::WindowsPath exact = filesystem::exact_path(candidate.path);
        auto information = copy_metadata(file_system, candidate, exact);
        // A folder, a link or a file of another length at this path is no longer what was hashed,
        // so none of its metadata is used.
        if (information && !information->is_directory() && !is_name_surrogate(*information) &&
            information->size == candidate.bytes) {
            // The volume is asked only of a file that may occupy less than its length.
            entry.allocated_bytes = permanent_delete::may_occupy_less(*information)
                                        ? files.allocated_size(exact, information->entry_metadata())
                                        : information->size;
            // A reported count of 0 is raised to 1, since the copy has at least its own name.
            entry.link_count = std::max<std::uint32_t>(information->number_of_links, 1);
            // Recorded only while the copy is still the file that was enumerated and hashed.
            const bool same_file = !candidate.identity ||
                                   (candidate.identity->volume_serial_number == information->volume_serial &&
                                    candidate.identity->file_index == information->file_index);
            // A candidate without an identity is judged by its change time alone. On a mismatch
            // the entry keeps the measured size but carries no identity.
            if (same_file && filesystem::metadata::modified_at_ms(information->entry_metadata()) == candidate.modified_at_ms)
                entry.identity = scanned_identity_of(*information);
        } else {
            // The hashed length stands in for the allocated size. link_count stays 1, so
            // reclaimable_bytes_of still counts this copy as one that can go.
            entry.allocated_bytes = candidate.bytes;
            allocation_fallbacks = saturating_add(allocation_fallbacks, 1);
        }
        // The entry shows the candidate's own path; `exact` serves only the file calls.
        set_entry_path(entry, candidate.path);
        entry.bytes = candidate.bytes;
        entry.modified_at_ms = candidate.modified_at_ms;
        entries.push_back(std::move(entry));
    }
    return entries;
}

std::optional<DuplicateFileGroup> build_file_group(const core::filesystem::FilesystemPort& files,
                                                   core::filesystem::FileSystem& file_system, std::uint64_t size,
                                                   const shared::Digest& digest, std::vector<std::size_t> members,
                                                   const std::vector<DuplicateCandidate>& candidates,
                                                   std::uint64_t& allocation_fallbacks) {
    if (members.size() < 2) return std::nullopt;
    // Sorting comes before the entries are built because they take over the member order.
    // `members` is a by-value copy, so the caller's list keeps its order.
    candidates::sort_by_path(members, false, [&](std::size_t member) -> const filesystem::WindowsPath& { return candidates[member].path; });
    DuplicateFileGroup group;
    group.hash = filesystem::metadata::digest_hex(digest);
    group.id = group.hash.substr(0, 16);
    group.kind = DuplicateGroupKind::File;
    group.bytes_per_file = size;
    group.file_count_per_entry = 1;
    group.entries = build_file_entries(files, file_system, members, candidates, allocation_fallbacks);
    // This rests on allocated sizes, not on bytes_per_file. Three copies of 1,000,000 bytes, one
    // occupying only 400,000, give 2,400,000 - 400,000 = 2,000,000.
    group.reclaimable_bytes = reclaimable_bytes_of(group.entries);
    return group;
}

}  // namespace service
}  // namespace quillfern::core::storage::duplicates
