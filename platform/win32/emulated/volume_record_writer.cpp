/*
 * Lays out file-layout entries and journal records as bytes in buffers the caller owns. Sizes are
 * computed first by the same helpers that later move the write cursor, so the space reserved and
 * the space written agree. LayoutPageWriter appends entries one after another and links each to
 * the one before, while write_usn_record stands alone and writes a single record. Target bytes are
 * zeroed before fields are set, so padding and unset link fields read as 0.
 */
#include "platform/win32/emulated/volume_record_writer.hpp"

#include <algorithm>

namespace quillfern::platform::win32::emulated {

namespace {

// Rounds up to a multiple of 8: 60 becomes 64, and 64 stays 64.
constexpr std::size_t align8(std::size_t n) { return (n + 7) & ~std::size_t{7}; }

std::size_t name_size(const LayoutNameSpec& name) { return align8(layout_name::header_size + 2 * name.name.size()); }
std::size_t stream_size(const LayoutStreamSpec& stream) {
    return align8(layout_stream::header_size + 2 * stream.identifier.size());
}

void write_units(std::span<std::byte> out, std::size_t offset, std::u16string_view units) {
    for (std::size_t i = 0; i < units.size(); ++i) write_le(out, offset + 2 * i, units[i], 2);
}

}  // namespace

// Must count the same parts that add writes, since add checks the room only once, with this sum.
std::size_t layout_entry_size(const LayoutEntrySpec& entry) {
    std::size_t size = layout_entry::size;
    for (const auto& name : entry.names) size += name_size(name);
    for (const auto& stream : entry.streams) size += stream_size(stream);
    return size;
}

LayoutPageWriter::LayoutPageWriter(std::span<std::byte> page) : page_(page), used_(layout_page::header_size) {
    // A page shorter than the header is cleared as far as it goes; used_ still holds the full
    // header size, so add refuses every entry.
    std::fill(page_.begin(), page_.begin() + static_cast<std::ptrdiff_t>(std::min(page_.size(), used_)), std::byte{0});
}

std::optional<LayoutEntryOffsets> LayoutPageWriter::add(const LayoutEntrySpec& entry) {
    const std::size_t size = layout_entry_size(entry);
    // The first test keeps the subtraction from wrapping below zero. A refused entry leaves the
    // page and its count untouched, so the caller can go on with a new page.
    if (page_.size() < used_ || page_.size() - used_ < size) return std::nullopt;
    const std::size_t at = used_;
    std::fill(page_.begin() + static_cast<std::ptrdiff_t>(at), page_.begin() + static_cast<std::ptrdiff_t>(at + size), std::byte{0});
    LayoutEntryOffsets offsets{at, {}, {}};
    write_le(page_, at + layout_entry::version, 1, 4);
    write_le(page_, at + layout_entry::file_attributes, entry.attributes, 4);
    write_le(page_, at + layout_entry::file_reference, entry.reference, 8);
    std::size_t cursor = at + layout_entry::size;
    for (std::size_t i = 0; i < entry.names.size(); ++i) {
        const auto& name = entry.names[i];
        // Stored relative to the entry's start, whereas the offsets handed back count from the
        // start of the page.
        if (i == 0) write_le(page_, at + layout_entry::first_name_offset, cursor - at, 4);
        offsets.names.push_back(cursor);
        const std::size_t length = name_size(name);
        // The last name gets no link and keeps the 0 from the fill, which marks the end of the
        // chain; the streams below do the same.
        if (i + 1 < entry.names.size()) write_le(page_, cursor + layout_name::next_name_offset, length, 4);
        write_le(page_, cursor + layout_name::flags, name.flags, 4);
        write_le(page_, cursor + layout_name::parent_reference, name.parent, 8);
        write_le(page_, cursor + layout_name::file_name_length, 2 * name.name.size(), 4);
        write_units(page_, cursor + layout_name::file_name, name.name);
        cursor += length;
    }
    for (std::size_t i = 0; i < entry.streams.size(); ++i) {
        const auto& stream = entry.streams[i];
        if (i == 0) write_le(page_, at + layout_entry::first_stream_offset, cursor - at, 4);
        offsets.streams.push_back(cursor);
        const std::size_t length = stream_size(stream);
        write_le(page_, cursor + layout_stream::version, 1, 4);
        if (i + 1 < entry.streams.size()) write_le(page_, cursor + layout_stream::next_stream_offset, length, 4);
        write_le(page_, cursor + layout_stream::allocation_size, static_cast<std::uint64_t>(stream.allocation_size), 8);
        write_le(page_, cursor + layout_stream::end_of_file, static_cast<std::uint64_t>(stream.end_of_file), 8);
        write_le(page_, cursor + layout_stream::attribute_type_code, stream.type, 4);
        write_le(page_, cursor + layout_stream::stream_identifier_length, 2 * stream.identifier.size(), 4);
        write_units(page_, cursor + layout_stream::stream_identifier, stream.identifier);
        cursor += length;
    }
    if (count_ == 0) {
        write_le(page_, layout_page::first_file_offset, at, 4);
    } else {
        // The link is the distance from the previous entry, not a page position: with entries at
        // 16 and 216, the first one gets 200. Only the first entry's offset, in the page header,
        // counts from the page start.
        write_le(page_, last_entry_ + layout_entry::next_file_offset, at - last_entry_, 4);
    }
    last_entry_ = at;
    used_ = at + size;
    ++count_;
    // Rewritten on each add, so the page is complete after any of them and needs no closing step.
    write_le(page_, layout_page::file_entry_count, count_, 4);
    return offsets;
}

// A name of 5 units takes 10 bytes, so 60 + 10 = 70 is rounded up to 72.
std::size_t usn_record_size(const UsnRecordSpec& record) { return align8(usn_record::header_size + 2 * record.name.size()); }

std::size_t write_usn_record(std::span<std::byte> out, const UsnRecordSpec& record) {
    const std::size_t size = usn_record_size(record);
    // The size of out is not checked here; the caller must provide at least usn_record_size bytes.
    std::fill(out.begin(), out.begin() + static_cast<std::ptrdiff_t>(size), std::byte{0});
    write_le(out, usn_record::record_length, size, 4);
    write_le(out, usn_record::major_version, 2, 2);
    write_le(out, usn_record::minor_version, 0, 2);
    write_le(out, usn_record::file_reference, record.file_reference, 8);
    write_le(out, usn_record::parent_reference, record.parent_reference, 8);
    write_le(out, usn_record::usn, static_cast<std::uint64_t>(record.usn), 8);
    write_le(out, usn_record::time_stamp, record.time_stamp, 8);
    write_le(out, usn_record::reason, record.reason, 4);
    write_le(out, usn_record::file_attributes, record.attributes, 4);
    // Counts the bytes of the name without padding or terminator, so it can be less than what the
    // record length leaves after the header.
    write_le(out, usn_record::file_name_length, 2 * record.name.size(), 2);
    write_le(out, usn_record::file_name_offset, usn_record::header_size, 2);
    write_units(out, usn_record::header_size, record.name);
    return size;
}

}  // namespace quillfern::platform::win32::emulated
