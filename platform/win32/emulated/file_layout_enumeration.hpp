#pragma once
// The file-layout stream of an emulated volume, produced page by page while the drive's tree is
// walked through the seam (so names, attributes and identities are those every other call sees):
// - one entry per file identity; the names of a file with several hard links are chained in one
//   entry, which follows once all its names were seen (or at the end of the walk);
// - the root first, named "." and its own parent;
// - directories with their one name, files with their unnamed data stream: AllocationSize from
//   the allocated blocks, EndOfFile from the logical size;
// - links and mount points are reparse points and are not entered.
// Memory stays bounded by the depth of the tree and the hard links waiting for their names.
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/emulated/volume_record_writer.hpp"

#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <span>
#include <unordered_map>
#include <vector>

namespace quillfern::platform::win32::emulated {

class FileLayoutEnumeration {
public:
    FileLayoutEnumeration(EmulatedFileSystem& files, char drive_letter, std::uint32_t query_flags);

    // The next page into `page`: 38 once every entry was handed out, 122 when the next entry does
    // not fit into an empty page.
    IoResult<std::size_t> next_page(std::span<std::byte> page);

private:
    struct Frame {
        FileHandle directory;
        UniqueFd host;  // the same folder on the host, for link counts
        std::uint64_t reference = 0;
        std::vector<core::filesystem::FindData> entries;
        std::size_t next = 0;
    };
    struct Linked {
        LayoutEntrySpec entry;
        std::uint32_t links = 0;
    };

    // Queues at least one entry; false once the walk is over and nothing is left.
    IoResult<bool> produce();
    IoStatus start();
    void enter(Frame& parent, const core::filesystem::FindData& child);
    void queue(LayoutEntrySpec entry);

    EmulatedFileSystem& files_;
    char letter_;
    bool with_names_;
    bool with_streams_;
    bool started_ = false;
    bool finished_ = false;
    std::vector<Frame> stack_;
    std::deque<LayoutEntrySpec> pending_;
    std::unordered_map<std::uint64_t, Linked> hard_links_;
};

}  // namespace quillfern::platform::win32::emulated
