#pragma once
// Reading one page of the change journal (FSCTL_READ_USN_JOURNAL: the next cursor, then
// USN_RECORD_V2 records) and checking its cursors against the read position. Nothing in a page is
// trusted; the first violation is the answer. Kept free of error-value and file-system headers:
// it is also built on its own for fuzzing.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace quillfern::platform::windows::change_tracking {

// One record of a page; `name` points into the page buffer (valid while it lives).
struct UsnRecordSummary {
    std::span<const std::byte> name;  // UTF-16 units, `name.size()` bytes
    std::uint64_t file_reference = 0;
    std::uint64_t parent_reference = 0;
    std::int64_t cursor = 0;
    std::uint32_t reason = 0;
    std::uint32_t attributes = 0;
};

struct UsnPage {
    std::int64_t next_cursor = 0;
    std::vector<UsnRecordSummary> records;  // in page order
};

struct UsnPageResult {
    UsnPage page;
    std::optional<std::string> error;  // set: the page is unusable, `page` is incomplete
};

// `length`: the bytes the read returned (at most the buffer's size).
UsnPageResult parse_usn_page(std::span<const std::byte> buffer, std::size_t length);

enum class PageProgress : std::uint8_t { Advanced, NotAdvanced };
struct PageCursorCheck {
    PageProgress progress = PageProgress::Advanced;
    std::optional<std::string> error;
};

PageCursorCheck check_page_cursors(std::int64_t current_cursor, std::int64_t next_cursor,
                                   const std::vector<UsnRecordSummary>& records);

}  // namespace quillfern::platform::windows::change_tracking
