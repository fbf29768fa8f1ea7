// Feeds arbitrary bytes to the layout stream parser as one returned page: it must never read
// outside the page, never loop, keep within its limits, and either succeed or refuse with a reason.
// The first byte chooses the mode, the size metric and whether the limits are shrunk.
#include "platform/windows/file_layout_parser.hpp"

#include <cstdint>
#include <cstdlib>
#include <vector>

namespace layout = quillfern::platform::windows::file_layout;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 1) return 0;
    const std::uint8_t choice = data[0];
    // A heap block of exactly the page's size, so that the address sanitizer sees any read past it.
    std::vector<std::byte> page(size - 1);
    for (std::size_t i = 1; i < size; ++i) page[i - 1] = static_cast<std::byte>(data[i]);
    layout::LayoutReadOptions options;
    options.minimum_candidate_bytes = (choice & 0x4) ? 0 : 4096;
    options.mode = (choice & 0x1) ? layout::LayoutStreamMode::Candidates : layout::LayoutStreamMode::Analysis;
    options.metric = (choice & 0x2) ? layout::SizeMetric::Logical : layout::SizeMetric::Allocated;
    if (choice & 0x8) {
        options.limits.entries = 3;
        options.limits.directory_records = 2;
        options.limits.parent_totals = 2;
        options.limits.candidate_files = 2;
        options.limits.candidate_names = 3;
        options.limits.names_per_entry = 2;
        options.limits.streams_per_entry = 2;
    }
    layout::LayoutStreamContents contents;
    auto failure = layout::parse_layout_page(page, options, [] { return false; }, contents);
    if (failure && (failure->cancelled || failure->reason.empty())) std::abort();
    if (contents.entries > options.limits.entries || contents.directory_records.size() > options.limits.directory_records ||
        contents.parent_totals.size() > options.limits.parent_totals || contents.candidates.size() > options.limits.candidate_files ||
        contents.candidate_path_count > options.limits.candidate_names)
        std::abort();
    // Every entry takes at least 40 bytes of the page.
    if (contents.entries > page.size() / 40) std::abort();
    return 0;
}
