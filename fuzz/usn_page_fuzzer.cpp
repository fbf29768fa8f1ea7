// Feeds arbitrary bytes to the change-journal page reader and the cursor check: no read outside
// the page, every record within it, and the check consistent with what it accepted.
#include "platform/windows/usn_page.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace tracking = quillfern::platform::windows::change_tracking;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::vector<std::byte> page(size);
    for (std::size_t i = 0; i < size; ++i) page[i] = static_cast<std::byte>(data[i]);
    auto parsed = tracking::parse_usn_page(page, page.size());
    const std::byte* begin = page.data();
    const std::byte* end = page.data() + page.size();
    for (const auto& record : parsed.page.records) {
        if (record.name.data() < begin || record.name.data() + record.name.size() > end) std::abort();
        if (record.name.empty() || record.cursor < 0) std::abort();
    }
    // Records are at least 60 bytes each, after the 8-byte header.
    if (size >= 8 && parsed.page.records.size() > (size - 8) / 60) std::abort();
    if (parsed.error) return 0;
    for (std::int64_t current : {std::int64_t{0}, parsed.page.next_cursor}) {
        auto checked = tracking::check_page_cursors(current, parsed.page.next_cursor, parsed.page.records);
        if (checked.error) continue;
        for (const auto& record : parsed.page.records)
            if (record.cursor < current || record.cursor >= parsed.page.next_cursor) std::abort();
    }
    return 0;
}
