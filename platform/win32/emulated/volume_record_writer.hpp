#pragma once
// Writing the records of the volume queries in their byte layouts (volume_records.hpp): the
// entries of a file-layout page and USN_RECORD_V2 journal records. The emulated volume answers
// with them; tests build pages with them and then damage single fields at the offsets returned.
#include "platform/win32/volume_records.hpp"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillfern::platform::win32::emulated {

struct LayoutNameSpec {
    std::u16string name;
    std::uint64_t parent = 0;
    std::uint32_t flags = layout_name::primary;
};

struct LayoutStreamSpec {
    std::u16string identifier;  // empty: the unnamed stream
    std::uint32_t type = layout_stream::data_attribute;
    std::int64_t allocation_size = 0;
    std::int64_t end_of_file = 0;
};

struct LayoutEntrySpec {
    std::uint32_t attributes = 0;
    std::uint64_t reference = 0;
    std::vector<LayoutNameSpec> names;
    std::vector<LayoutStreamSpec> streams;
};

// Where the parts of a written entry start, from the start of the page.
struct LayoutEntryOffsets {
    std::size_t entry = 0;
    std::vector<std::size_t> names;
    std::vector<std::size_t> streams;
};

// The bytes an entry takes in a page (8-byte aligned).
std::size_t layout_entry_size(const LayoutEntrySpec& entry);

// Fills one page: the 16-byte header, then entries linked by NextFileOffset (0 on the last).
class LayoutPageWriter {
public:
    explicit LayoutPageWriter(std::span<std::byte> page);

    // Appends the entry when it fits in the page.
    std::optional<LayoutEntryOffsets> add(const LayoutEntrySpec& entry);
    std::size_t count() const { return count_; }
    // The bytes of the page used so far (the header alone when no entry was added).
    std::size_t size() const { return used_; }

private:
    std::span<std::byte> page_;
    std::size_t used_;
    std::size_t count_ = 0;
    std::size_t last_entry_ = 0;
};

struct UsnRecordSpec {
    std::uint64_t file_reference = 0;
    std::uint64_t parent_reference = 0;
    std::int64_t usn = 0;
    std::uint64_t time_stamp = 0;
    std::uint32_t reason = 0;
    std::uint32_t attributes = 0;
    std::u16string name;
};

// RecordLength of a record with this name (60 bytes and the name, rounded up to 8).
std::size_t usn_record_size(const UsnRecordSpec& record);
// Writes the record at the start of `out` (at least usn_record_size bytes); answers its size.
std::size_t write_usn_record(std::span<std::byte> out, const UsnRecordSpec& record);

}  // namespace quillfern::platform::win32::emulated
