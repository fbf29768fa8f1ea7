/*
 * Decodes a raw change journal page into record summaries and, as a separate step, checks that the
 * cursors fit the position the page was read from. The parser walks from record to record by their
 * length fields, testing each length against the bytes left before it reads the other fields. The
 * two steps share no state: the caller passes the parsed cursor and records on to the second.
 */
#include "platform/windows/usn_page.hpp"

#include "platform/win32/volume_records.hpp"

namespace quillfern::platform::windows::change_tracking {

namespace record = win32::usn_record;
using win32::read_i64;
using win32::read_le;
using win32::read_u32;
using win32::read_u64;

namespace {

// Hands back the page as far as it was filled, so records before the bad one are still in it.
UsnPageResult failed(UsnPage page, std::string text) { return UsnPageResult{std::move(page), std::move(text)}; }

// Not empty, not "." or "..", no slash, colon, backslash or NUL unit.
bool is_safe_component(std::span<const std::byte> name) {
    // An odd last byte would be dropped here, but the parser rejects odd name lengths before
    // calling.
    const std::size_t units = name.size() / 2;
    if (units == 0) return false;
    auto unit = [&](std::size_t i) { return static_cast<char16_t>(read_le(name, 2 * i, 2)); };
    if (units == 1 && unit(0) == u'.') return false;
    if (units == 2 && unit(0) == u'.' && unit(1) == u'.') return false;
    for (std::size_t i = 0; i < units; ++i) {
        const char16_t c = unit(i);
        if (c == u'/' || c == u':' || c == u'\\' || c == 0) return false;
    }
    return true;
}

}  // namespace

UsnPageResult parse_usn_page(std::span<const std::byte> buffer, std::size_t length) {
    UsnPage page;
    if (length > buffer.size()) length = buffer.size();
    // The size test must come first, as it keeps the cursor from being read out of a buffer too
    // short to hold it. A page of just the header is valid and gives no records.
    if (length < record::page_header_size || read_i64(buffer, 0) < 0)
        return failed(std::move(page), "USN page is missing a valid next cursor");
    page.next_cursor = read_i64(buffer, 0);
    std::size_t offset = record::page_header_size;
    while (offset < length) {
        if (length - offset < 4) return failed(std::move(page), "USN record is missing its length");
        const std::uint32_t record_length = read_u32(buffer, offset + record::record_length);
        // The minimum size keeps the fixed fields inside the record and guarantees that the loop
        // moves on; a length of 0 would repeat for ever. A length of 68 fails the alignment test
        // because 68 % 8 is 4.
        if (record_length < record::header_size || record_length % 8 != 0)
            return failed(std::move(page), "USN record length or alignment is invalid");
        if (record_length > length - offset) return failed(std::move(page), "USN record extends beyond its page");
        auto rec = buffer.subspan(offset, record_length);
        const auto major = read_le(rec, record::major_version, 2);
        const auto minor = read_le(rec, record::minor_version, 2);
        if (major != 2 || minor != 0)
            return failed(std::move(page), "unsupported USN record version: " + std::to_string(major) + "." + std::to_string(minor));
        const std::int64_t cursor = read_i64(rec, record::usn);
        if (cursor < 0) return failed(std::move(page), "USN record cursor is invalid");
        const auto name_offset = read_le(rec, record::file_name_offset, 2);
        const auto name_length = read_le(rec, record::file_name_length, 2);
        // Both numbers come from 16-bit fields, so their sum is at most 131070 and cannot wrap.
        if (name_offset < record::header_size || name_offset % 2 != 0 || name_length % 2 != 0 ||
            name_offset + name_length > record_length)
            return failed(std::move(page), "USN file name range is invalid");
        auto name = rec.subspan(name_offset, name_length);
        if (!is_safe_component(name)) return failed(std::move(page), "USN file name is not a safe single path component");
        page.records.push_back(UsnRecordSummary{name, read_u64(rec, record::file_reference),
                                                read_u64(rec, record::parent_reference), cursor,
                                                read_u32(rec, record::reason), read_u32(rec, record::file_attributes)});
        offset += record_length;
    }
    return UsnPageResult{std::move(page), std::nullopt};
}

// On an error, progress is only a filler value, so error has to be looked at first.
PageCursorCheck check_page_cursors(std::int64_t current_cursor, std::int64_t next_cursor,
                                   const std::vector<UsnRecordSummary>& records) {
    if (next_cursor < current_cursor) return {PageProgress::Advanced, "USN page cursor regressed"};
    // An unchanged cursor with no records means there was nothing new to read, which is not an
    // error.
    if (next_cursor == current_cursor) {
        if (!records.empty()) return {PageProgress::Advanced, "USN page contained records without advancing the cursor"};
        return {PageProgress::NotAdvanced, std::nullopt};
    }
    std::optional<std::int64_t> previous;
    for (const auto& r : records) {
        // The range includes its start but not its end. For a read at 100 with next cursor 200,
        // records at 100 and 160 pass, while one at 200 fails.
        if (r.cursor < current_cursor || r.cursor >= next_cursor)
            return {PageProgress::Advanced, "USN record cursor is outside the current page range"};
        if (previous && r.cursor <= *previous) return {PageProgress::Advanced, "USN record cursors are not strictly increasing"};
        previous = r.cursor;
    }
    return {PageProgress::Advanced, std::nullopt};
}

}  // namespace quillfern::platform::windows::change_tracking
