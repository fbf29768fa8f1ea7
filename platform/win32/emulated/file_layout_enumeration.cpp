/*
 * Walks a drive depth first and turns what it finds into layout entries, written into the caller's
 * pages. Pages are filled from pending_; when that runs dry, produce() advances the walk until
 * something is queued or the tree is exhausted. The first step opens the root, and later steps
 * work on the top of stack_, where each frame remembers the next child to visit. Files with
 * several links wait in hard_links_ outside that queue until their names are complete.
 */
#include "platform/win32/emulated/file_layout_enumeration.hpp"

#include "core/shared/unicode.hpp"

namespace quillfern::platform::win32::emulated {

namespace attr = core::filesystem::file_attribute;
using core::filesystem::FindData;
using core::filesystem::win32_failure;
namespace code = core::shared::win32_error;

FileLayoutEnumeration::FileLayoutEnumeration(EmulatedFileSystem& files, char drive_letter, std::uint32_t query_flags)
    : files_(files),
      letter_(drive_letter),
      with_names_((query_flags & layout_input::include_names) != 0),
      with_streams_((query_flags & layout_input::include_streams) != 0) {}

void FileLayoutEnumeration::queue(LayoutEntrySpec entry) {
    // Names and streams the query did not ask for are dropped here and not earlier, because
    // produce() counts the collected names to tell when a hard-linked file is complete.
    if (!with_names_) entry.names.clear();
    if (!with_streams_) entry.streams.clear();
    pending_.push_back(std::move(entry));
}

IoStatus FileLayoutEnumeration::start() {
    started_ = true;
    const WindowsPath root(std::string(1, letter_) + ":\\");
    auto directory = files_.create_file(root, OpenRequest::entry_itself());
    if (!directory) return std::unexpected(directory.error());
    auto information = files_.file_information(*directory);
    if (!information) return std::unexpected(information.error());
    auto entries = files_.list_directory(*directory);
    if (!entries) return std::unexpected(entries.error());
    auto host = files_.open_host_directory(root);
    if (!host) return std::unexpected(host.error());
    const std::uint64_t reference = information->file_index;
    queue(LayoutEntrySpec{information->attributes, reference, {{u".", reference, layout_name::primary | layout_name::dos}}, {}});
    stack_.push_back(Frame{std::move(*directory), std::move(*host), reference, std::move(*entries), 0});
    return {};
}

// A failure here only leaves out what lies below the child, whose own entry is already queued; a
// failure on the root in start() ends the call with an error.
void FileLayoutEnumeration::enter(Frame& parent, const FindData& child) {
    auto directory = files_.create_file_at(parent.directory, child.name, OpenRequest::entry_itself());
    if (!directory) return;  // gone or unreadable: its contents are not in the stream
    auto entries = files_.list_directory(*directory);
    if (!entries) return;
    auto host = files_.open_host_directory(directory->opened_path());
    if (!host) return;
    Frame frame{std::move(*directory), std::move(*host), child.file_index, std::move(*entries), 0};
    stack_.push_back(std::move(frame));
}

IoResult<bool> FileLayoutEnumeration::produce() {
    if (!started_) {
        if (auto started = start(); !started) return std::unexpected(started.error());
        return true;
    }
    while (!stack_.empty()) {
        Frame& frame = stack_.back();
        if (frame.next >= frame.entries.size()) {
            stack_.pop_back();
            continue;
        }
        const FindData& child = frame.entries[frame.next++];
        LayoutEntrySpec entry{child.attributes, child.file_index, {{core::shared::unicode::to_utf16(child.name), frame.reference}}, {}};
        const bool reparse = (child.attributes & attr::reparse_point) != 0;
        if (child.attributes & attr::directory) {
            queue(std::move(entry));
            if (!reparse) enter(frame, child);  // may move the stack: `frame` is not used again
            return true;
        }
        entry.streams.push_back(LayoutStreamSpec{u"", layout_stream::data_attribute, static_cast<std::int64_t>(child.allocation_size.value_or(0)),
                                                 static_cast<std::int64_t>(child.size)});
        std::optional<HostStat> st;
        // The host is asked only for the link count. A reparse point, or a file whose stat fails,
        // is treated as having one name and is queued at once.
        if (!reparse) st = host_stat(frame.host.get(), child.name, false);
        if (!st || st->nlink <= 1) {
            queue(std::move(entry));
            return true;
        }
        // The temporary Linked takes the contents of `entry` even when the identity is already
        // present and nothing is inserted, so the name is built again from `child` below.
        auto [waiting, first] = hard_links_.try_emplace(child.file_index, Linked{std::move(entry), st->nlink});
        if (!first) waiting->second.entry.names.push_back(LayoutNameSpec{core::shared::unicode::to_utf16(child.name), frame.reference});
        // With a link count of 3, the first two sightings queue nothing and the loop goes on; the
        // third completes the entry. The count compared is the one read at the first sighting.
        if (waiting->second.entry.names.size() >= waiting->second.links) {
            queue(std::move(waiting->second.entry));
            hard_links_.erase(waiting);
            return true;
        }
    }
    // Links whose other names lie where the walk does not reach.
    for (auto& [reference, waiting] : hard_links_) queue(std::move(waiting.entry));
    hard_links_.clear();
    finished_ = true;
    return !pending_.empty();
}

IoResult<std::size_t> FileLayoutEnumeration::next_page(std::span<std::byte> page) {
    LayoutPageWriter writer(page);
    while (true) {
        if (pending_.empty()) {
            if (finished_) break;
            auto produced = produce();
            if (!produced) return std::unexpected(produced.error());
            if (pending_.empty()) break;
        }
        // An entry that does not fit stays at the front and opens the next page, so it is removed
        // only after it was written.
        if (!writer.add(pending_.front())) break;
        pending_.pop_front();
    }
    // An empty page means either that the walk is over or that the front entry is larger than the
    // whole page. In the second case the entry stays queued, and a call with a larger page can
    // still get it.
    if (writer.count() == 0) return win32_failure(pending_.empty() ? code::handle_eof : code::insufficient_buffer);
    return writer.size();
}

}  // namespace quillfern::platform::win32::emulated
