/*
 * Decodes one page of the layout stream at a time and adds what it finds to a LayoutStreamContents
 * shared by all pages of a scan. Entries are walked by their next offsets; a directory entry
 * yields a record with name and parent, a file entry yields sizes for its parent's totals, a
 * candidate, or both, depending on the mode. Offsets, lengths and limits are tested before use,
 * and the first failed test ends the page with a reason. What was added up to then stays in the
 * contents, so after a failure they are incomplete and must be discarded.
 */
#include "platform/windows/file_layout_parser.hpp"

#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/volume_records.hpp"

#include <algorithm>
#include <limits>
#include <string>

namespace quillfern::platform::windows::file_layout {

namespace entry = win32::layout_entry;
namespace name_entry = win32::layout_name;
namespace stream = win32::layout_stream;
using core::shared::saturating_add;
using win32::read_i64;
using win32::read_u32;
using win32::read_u64;

namespace {

constexpr std::uint32_t attribute_directory = 0x10;
constexpr std::uint32_t attribute_reparse_point = 0x400;
// One of the three bits is enough, as the tests compare the masked value with 0: attributes 0x1020
// give 0x1000 and count as a placeholder.
constexpr std::uint32_t attribute_placeholder = 0x441000;  // offline, recall on open, recall on data access

using Failure = std::optional<LayoutReadFailure>;

Failure fail(std::string reason) { return LayoutReadFailure{false, std::move(reason)}; }

// a + b, or none when it passes 64 bits.
std::optional<std::uint64_t> checked_add(std::uint64_t a, std::uint64_t b) {
    std::uint64_t sum = 0;
    if (__builtin_add_overflow(a, b, &sum)) return std::nullopt;
    return sum;
}

// Adds to a total; false when it would pass the largest value.
bool add_to(std::uint64_t& total, std::uint64_t amount) {
    // On failure the total keeps its old value, so a wrapped sum is never stored.
    auto sum = checked_add(total, amount);
    if (!sum) return false;
    total = *sum;
    return true;
}

bool is_ascii_letter(char16_t unit) { return (unit >= u'a' && unit <= u'z') || (unit >= u'A' && unit <= u'Z'); }

// Read as a path, the name is exactly one normal component: not empty, no separator, no drive
// prefix ("C:...").
bool is_single_component(std::u16string_view units) {
    if (units.empty()) return false;
    for (char16_t unit : units)
        if (unit == u'\\' || unit == u'/') return false;
    // "C:x" is rejected, because joined to a folder it could be read as a path with a drive of its
    // own. "ab:c" passes, since its second unit is not a colon.
    return !(units.size() >= 2 && is_ascii_letter(units[0]) && units[1] == u':');
}

// The sizes are signed as in the record. read_streams turns negative ones away before handing this
// out, which is why file_entry can cast both to unsigned without changing them.
struct UnnamedStream {
    std::int64_t allocation_size = 0;
    std::int64_t end_of_file = 0;
};

class PageReader {
public:
    PageReader(std::span<const std::byte> page, const LayoutReadOptions& options, LayoutStreamContents& contents)
        : page_(page), bytes_(page.size()), options_(options), contents_(contents) {}

    Failure read_entries(const std::function<bool()>& is_cancelled) {
        using win32::layout_page::file_entry_count;
        using win32::layout_page::first_file_offset;
        // The header must fit before its fields are read. The offset of the first entry is checked
        // here only against the header; its upper bound is tested in the loop, as for later
        // entries.
        if (bytes_ < win32::layout_page::header_size) return fail("layout_header_truncated");
        const std::uint32_t count = read_u32(page_, file_entry_count);
        if (count == 0) return fail("layout_page_has_no_entries");
        std::uint64_t offset = read_u32(page_, first_file_offset);
        if (offset < win32::layout_page::header_size) return fail("layout_first_file_offset_overlaps_header");
        for (std::uint32_t i = 0; i < count; ++i) {
            if (is_cancelled && is_cancelled()) return LayoutReadFailure{true, {}};
            // The count carries over from earlier pages, so this limits the whole scan and not one
            // page.
            if (contents_.entries >= options_.limits.entries) return fail("layout_entry_limit_exceeded");
            auto header_end = checked_add(offset, entry::size);
            if (!header_end || *header_end > bytes_) return fail("layout_entry_truncated");
            const std::uint32_t version = read_u32(page_, offset + entry::version);
            if (version != 1) return fail("unsupported_layout_version:" + std::to_string(version));
            const std::uint32_t next = read_u32(page_, offset + entry::next_file_offset);
            // Sets the end of the region that belongs to this entry, which its names and streams
            // may not cross. An entry at 100 with next 200 ends at 300; the last one ends with the
            // page. The stated count and the chain must agree: a next offset of 0 is required on
            // the last entry and refused on the others.
            std::uint64_t end = bytes_;
            if (i + 1 == count) {
                if (next != 0) return fail("layout_last_entry_has_next_offset");
            } else {
                if (next == 0) return fail("layout_entry_chain_ended_early");
                // Demanding at least the size of an entry makes the chain move forward, so entries
                // cannot overlap or loop.
                if (next < entry::size) return fail("layout_next_file_offset_overlaps_entry");
                auto following = checked_add(offset, next);
                if (!following) return fail("layout_offset_overflow");
                if (*following >= bytes_) return fail("layout_offset_out_of_bounds");
                end = *following;
            }
            const std::uint32_t attributes = read_u32(page_, offset + entry::file_attributes);
            Failure processed = (attributes & attribute_directory) ? directory_entry(offset, end, attributes)
                                                                    : file_entry(offset, end, attributes);
            if (processed) return processed;
            contents_.entries = saturating_add(contents_.entries, 1);
            offset = end;
        }
        return std::nullopt;
    }

private:
    Failure directory_entry(std::uint64_t offset, std::uint64_t end, std::uint32_t attributes) {
        const bool placeholder = (attributes & attribute_placeholder) != 0;
        if (placeholder) contents_.placeholder_directories = saturating_add(contents_.placeholder_directories, 1);
        std::vector<LayoutName> names;
        if (auto failed = read_names(offset, end, names)) return failed;
        // A directory with no usable name, such as one called just ".", gets no record. The
        // aggregation knows the root by its reference and does not need one for it.
        if (names.empty()) return std::nullopt;
        const std::uint64_t reference = read_u64(page_, offset + entry::file_reference);
        // The first record for a reference wins; a repeated one is ignored and does not count
        // towards the limit.
        if (contents_.directory_records.contains(reference)) return std::nullopt;
        if (contents_.directory_records.size() >= options_.limits.directory_records)
            return fail("directory_record_limit_exceeded");
        // The order decides when several apply: a directory that is both a reparse point and a
        // placeholder is classed as ReparsePoint, though it was already counted among the
        // placeholders above.
        LayoutDirectoryClass directory_class = is_system_record(reference)              ? LayoutDirectoryClass::SystemRecord
                                               : (attributes & attribute_reparse_point) ? LayoutDirectoryClass::ReparsePoint
                                               : placeholder                            ? LayoutDirectoryClass::Placeholder
                                                                                        : LayoutDirectoryClass::Normal;
        contents_.directory_records.emplace(reference, LayoutDirectoryRecord{std::move(names.front()), directory_class});
        return std::nullopt;
    }

    Failure file_entry(std::uint64_t offset, std::uint64_t end, std::uint32_t attributes) {
        std::optional<UnnamedStream> data;
        // Streams come before names because the size decides whether the names are needed at all.
        // In Candidates mode a file that is too small or skipped leaves below without its name
        // chain being read.
        if (auto failed = read_streams(offset, end, data)) return failed;
        const bool placeholder = (attributes & attribute_placeholder) != 0;
        if (placeholder) contents_.placeholder_files = saturating_add(contents_.placeholder_files, 1);
        const std::uint64_t reference = read_u64(page_, offset + entry::file_reference);
        if (is_system_record(reference)) return std::nullopt;
        const bool skipped = placeholder || (attributes & attribute_reparse_point) != 0;
        const std::uint64_t allocated = data ? static_cast<std::uint64_t>(data->allocation_size) : 0;
        const std::uint64_t logical = data ? static_cast<std::uint64_t>(data->end_of_file) : 0;
        const std::uint64_t metric = options_.metric == SizeMetric::Allocated ? allocated : logical;
        // A file without an unnamed data stream counts with sizes of 0 but is not a candidate,
        // even when the minimum is 0.
        const bool candidate = !skipped && data && metric >= options_.minimum_candidate_bytes;
        if (options_.mode == LayoutStreamMode::Candidates && !candidate) return std::nullopt;

        std::vector<LayoutName> names;
        if (auto failed = read_names(offset, end, names)) return failed;
        if (names.empty()) return std::nullopt;
        if (options_.mode == LayoutStreamMode::Analysis) {
            // Must run while the names are still intact, as they are moved into the reparse or
            // candidate lists further down.
            if (auto failed = count_in_parents(names, skipped, logical, allocated)) return failed;
            if (skipped && !placeholder) {
                for (LayoutName& name : names) {
                    // A full list is no failure here. The names left out stay counted as skipped,
                    // because the later check for sockets, FIFOs and devices does not see them.
                    if (contents_.reparse_files.size() >= options_.limits.reparse_file_names) break;
                    contents_.reparse_files.push_back(std::move(name));
                }
                return std::nullopt;  // never a candidate
            }
        }
        if (!candidate) return std::nullopt;
        if (contents_.candidates.size() >= options_.limits.candidate_files) return fail("candidate_record_limit_exceeded");
        // Counts names and not files, and has a limit of its own next to the one for files: a
        // single file with many links can use up much of it.
        if (!add_to(contents_.candidate_path_count, names.size())) return fail("candidate_path_count_overflow");
        if (contents_.candidate_path_count > options_.limits.candidate_names) return fail("candidate_path_limit_exceeded");
        contents_.candidates.push_back(std::move(names));
        return std::nullopt;
    }

    // The totals of the directory holding a name, created empty when it has none yet; none when
    // that would pass the limit of directories (the failure is then `parent_limit_failure()`).
    DirectoryTotals* parent_totals(std::uint64_t parent) {
        auto totals = contents_.parent_totals.find(parent);
        if (totals == contents_.parent_totals.end()) {
            if (contents_.parent_totals.size() >= options_.limits.parent_totals) return nullptr;
            totals = contents_.parent_totals.emplace(parent, DirectoryTotals{}).first;
        }
        // The pointer stays valid when further parents are added, since an unordered_map does not
        // move its elements as it grows.
        return &totals->second;
    }
    static Failure parent_limit_failure() { return fail("direct_parent_record_limit_exceeded"); }

    // A skipped file counts as skipped under each of its names. Any other file counts once: in its
    // directory when all its names are there, else as a linked file whose directory the
    // aggregation picks.
    Failure count_in_parents(const std::vector<LayoutName>& names, bool skipped, std::uint64_t logical, std::uint64_t allocated) {
        if (skipped) {
            // Goes by name and not by folder: two names in A and one in B add 2 to A and 1 to B.
            for (const LayoutName& name : names) {
                DirectoryTotals* sums = parent_totals(name.parent);
                if (!sums) return parent_limit_failure();
                if (!add_to(sums->skipped_count, 1)) return fail("directory_skipped_count_overflow");
            }
            return std::nullopt;
        }
        const bool one_directory = std::ranges::all_of(names, [&](const LayoutName& name) { return name.parent == names.front().parent; });
        if (names.size() > 1) contents_.files_with_several_names = saturating_add(contents_.files_with_several_names, 1);
        // Each parent is kept once: names in A, A and B give the parents A and B. Names that are
        // all in A do not come here and count directly below as one file in A.
        if (!one_directory) {
            std::vector<std::uint64_t> parents;
            for (const LayoutName& name : names) {
                if (std::ranges::find(parents, name.parent) == parents.end()) parents.push_back(name.parent);
            }
            // The limit applies to the parents of all linked files together, as these lists make
            // up the memory that grows.
            if (!add_to(contents_.linked_file_parent_count, parents.size()) ||
                contents_.linked_file_parent_count > options_.limits.linked_file_parents)
                return fail("linked_file_limit_exceeded");
            contents_.linked_files.push_back(LayoutLinkedFile{std::move(parents), logical, allocated});
            return std::nullopt;
        }
        DirectoryTotals* sums = parent_totals(names.front().parent);
        if (!sums) return parent_limit_failure();
        if (!add_to(sums->logical_bytes, logical)) return fail("directory_bytes_overflow");
        if (!add_to(sums->allocated_bytes, allocated)) return fail("directory_allocation_overflow");
        if (!add_to(sums->file_count, 1)) return fail("directory_file_count_overflow");
        return std::nullopt;
    }

    // The usable names of the entry at `offset` whose region ends at `end`, in chain order.
    Failure read_names(std::uint64_t offset, std::uint64_t end, std::vector<LayoutName>& names) {
        const std::uint32_t first = read_u32(page_, offset + entry::first_name_offset);
        // An offset of 0 means that the entry has no names, which is not an error. The first
        // offset is measured from the entry, the later ones from the name record that holds them.
        if (first == 0) return std::nullopt;
        if (first < entry::size) return fail("layout_name_offset_overlaps_entry");
        auto at = checked_add(offset, first);
        if (!at) return fail("layout_offset_overflow");
        if (*at >= end) return fail("layout_offset_out_of_bounds");
        std::uint64_t position = *at;
        for (std::size_t count = 0;; ++count) {
            // Tested before a record is read, so at most names_per_entry records are examined,
            // including those that are then left out.
            if (count == options_.limits.names_per_entry) return fail("layout_name_chain_limit_exceeded");
            auto header_end = checked_add(position, name_entry::header_size);
            if (!header_end || *header_end > end) return fail("layout_name_truncated");
            const std::uint32_t length = read_u32(page_, position + name_entry::file_name_length);
            auto name_end = checked_add(*header_end, length);
            // The length is in bytes and a unit takes two, so it has to be even: 10 bytes make 5
            // units. The end is checked before the string is allocated, which keeps a false length
            // from asking for a huge buffer.
            if (length % 2 != 0 || !name_end || *name_end > end) return fail("layout_name_invalid");
            std::u16string units(length / 2, u'\0');
            for (std::size_t i = 0; i < units.size(); ++i) {
                units[i] = static_cast<char16_t>(win32::read_le(page_, *header_end + 2 * i, 2));
                if (units[i] == 0) return fail("layout_name_invalid");
            }
            const std::uint32_t flags = read_u32(page_, position + name_entry::flags);
            // True for a short 8.3 name that exists beside a long one. Keeping it would give the
            // file a second name in the same folder and deliver it twice as a candidate. A name
            // with both bits set serves as long and short name at once and is kept.
            const bool dos_only = (flags & (name_entry::primary | name_entry::dos)) == name_entry::dos;
            if (!dos_only && units != u"." && units != u"..") {
                if (!is_single_component(units)) return fail("layout_name_is_not_a_component");
                names.push_back(LayoutName{core::shared::unicode::from_utf16(units),
                                           read_u64(page_, position + name_entry::parent_reference)});
            }
            const std::uint32_t next = read_u32(page_, position + name_entry::next_name_offset);
            if (next == 0) return std::nullopt;
            // The next record must start after this header and its text. This is checked for names
            // that were left out too, and it forces the position forward, so the chain ends. The
            // sum is taken in 64 bits so that a large length cannot wrap.
            if (next < static_cast<std::uint64_t>(length) + name_entry::header_size)
                return fail("layout_next_name_offset_overlaps_entry");
            auto following = checked_add(position, next);
            if (!following) return fail("layout_offset_overflow");
            if (*following >= end) return fail("layout_offset_out_of_bounds");
            position = *following;
        }
    }

    // The unnamed data stream of the file entry at `offset`, if it has one.
    Failure read_streams(std::uint64_t offset, std::uint64_t end, std::optional<UnnamedStream>& data) {
        const std::uint32_t first = read_u32(page_, offset + entry::first_stream_offset);
        if (first == 0) return std::nullopt;
        if (first < entry::size) return fail("layout_stream_offset_overlaps_entry");
        auto at = checked_add(offset, first);
        if (!at) return fail("layout_offset_overflow");
        if (*at >= end) return fail("layout_offset_out_of_bounds");
        std::uint64_t position = *at;
        // Counts from 1 and tests the limit after stepping on, so a chain of exactly
        // streams_per_entry records is still accepted. With a limit of 2, a link from the second
        // record to a third one fails.
        for (std::size_t count = 1;; ++count) {
            auto header_end = checked_add(position, stream::header_size);
            if (!header_end || *header_end > end) return fail("layout_stream_truncated");
            const std::uint32_t version = read_u32(page_, position + stream::version);
            if (version != 1) return fail("unsupported_stream_layout_version:" + std::to_string(version));
            const std::uint32_t identifier_length = read_u32(page_, position + stream::stream_identifier_length);
            auto identifier_end = checked_add(*header_end, identifier_length);
            if (!identifier_end) return fail("layout_stream_overflow");
            if (identifier_length % 2 != 0 || *identifier_end > end) return fail("layout_stream_identifier_invalid");
            // Picks the main content of the file: a data attribute with an empty identifier. Named
            // streams and other attributes are stepped over, so their bytes are in no total. The
            // search ends at the first match, and records behind it are not checked.
            if (identifier_length == 0 && read_u32(page_, position + stream::attribute_type_code) == stream::data_attribute) {
                UnnamedStream found{read_i64(page_, position + stream::allocation_size),
                                    read_i64(page_, position + stream::end_of_file)};
                if (found.allocation_size < 0 || found.end_of_file < 0) return fail("layout_stream_negative_size");
                data = found;
                return std::nullopt;
            }
            const std::uint32_t next = read_u32(page_, position + stream::next_stream_offset);
            if (next == 0) return std::nullopt;
            if (next < stream::header_size + static_cast<std::uint64_t>(identifier_length))
                return fail("layout_next_stream_offset_overlaps_entry");
            auto following = checked_add(position, next);
            if (!following) return fail("layout_offset_overflow");
            if (*following >= end) return fail("layout_offset_out_of_bounds");
            position = *following;
            if (count == options_.limits.streams_per_entry) return fail("layout_stream_chain_limit_exceeded");
        }
    }

    // A view into the caller's buffer, which the next query overwrites; names are therefore copied
    // into strings of their own and not kept as views.
    std::span<const std::byte> page_;
    std::uint64_t bytes_;
    const LayoutReadOptions& options_;
    LayoutStreamContents& contents_;
};

}  // namespace

std::string_view mode_word(LayoutStreamMode mode) { return mode == LayoutStreamMode::Analysis ? "analysis" : "candidates"; }

std::optional<LayoutReadFailure> parse_layout_page(std::span<const std::byte> page, const LayoutReadOptions& options,
                                                   const std::function<bool()>& is_cancelled, LayoutStreamContents& contents) {
    // Page and byte counts are raised before parsing, so they include a page that then fails. A
    // reader lives for one page; what has to last between pages is kept in the contents.
    contents.pages = saturating_add(contents.pages, 1);
    contents.returned_bytes = saturating_add(contents.returned_bytes, page.size());
    return PageReader(page, options, contents).read_entries(is_cancelled);
}

}  // namespace quillfern::platform::windows::file_layout
