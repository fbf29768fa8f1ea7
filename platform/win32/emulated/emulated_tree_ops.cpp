/*
 * Measures or removes an entry with one recursive walk, and a flag picks which of the two. Both
 * entry points start a fresh tally and hand it down the recursion, so sizes, the file count and
 * the first error build up in one place. Errors are recorded and passed over, while a false answer
 * from the visit unwinds the whole walk.
 */
#include "platform/win32/emulated/emulated_tree_ops.hpp"

#include "core/shared/saturating.hpp"

#include <string>
#include <vector>

namespace quillfern::platform::win32::emulated {

namespace fs = core::filesystem;

namespace {

fs::OpenRequest entry_request(bool for_delete) {
    // The entry is opened itself, so a link yields its own information and not its target's.
    auto request = fs::OpenRequest::entry_itself();
    if (for_delete) request.desired_access = fs::access_right::delete_access;
    return request;
}

void note_error(TreeTally& tally, const fs::IoError& error) {
    // An error without a Windows code is stored as 1, because 0 means that none was met.
    if (tally.first_error == 0) tally.first_error = error.windows_code.value_or(1);
}

// False when the visit asked to stop.
bool walk(fs::FileSystem& files, const fs::FileHandle& parent, std::string_view name, bool remove, const TreeVisit& visit,
          TreeTally& tally) {
    auto handle = files.create_file_at(parent, name, entry_request(remove));
    if (!handle) {
        note_error(tally, handle.error());
        // True although the entry failed: the caller goes on with its siblings.
        return true;
    }
    auto info = files.file_information(*handle);
    if (!info) {
        note_error(tally, info.error());
        return true;
    }
    if (info->is_directory() && !info->is_reparse_point()) {
        // Of names that differ only in letter case a listing shows one; once it is removed the
        // next one shows, so a folder being removed is read again while its listing hides names
        // and the last reading removed something.
        std::vector<std::string> shown;
        for (;;) {
            auto entries = files.list_directory(*handle);
            if (!entries) {
                note_error(tally, entries.error());
                return true;
            }
            std::vector<std::string> names;
            names.reserve(entries->size());
            for (const auto& entry : *entries) names.push_back(entry.name);
            if (names.empty() || names == shown) break;  // nothing (more) that can go
            for (const auto& name : names)
                if (!walk(files, *handle, name, remove, visit, tally)) return false;
            if (!remove) break;
            auto hidden = files.unlisted_entry_count(*handle);
            if (!hidden || *hidden == 0) break;
            // If the next reading equals this one, nothing could be removed, and the loop ends
            // instead of spinning on entries that refuse to go.
            shown = std::move(names);
        }
        if (remove) {
            if (auto removed = files.delete_by_handle(*handle); !removed) note_error(tally, removed.error());
        }
        return true;
    }
    if (remove) {
        if (auto removed = files.delete_by_handle(*handle); !removed) {
            // Returns before the tally grows, so a file that could not be removed is not counted.
            note_error(tally, removed.error());
            return true;
        }
    }
    // A directory link gets here and is removed, but adds neither bytes nor a file and triggers no
    // visit.
    if (!info->is_directory()) {
        tally.bytes = core::shared::saturating_add(tally.bytes, info->size);
        tally.files = core::shared::saturating_add(tally.files, 1);
        if (visit && !visit(tally)) return false;
    }
    return true;
}

}  // namespace

TreeTally measure_entry(fs::FileSystem& files, const fs::FileHandle& parent, std::string_view name, const TreeVisit& visit) {
    TreeTally tally;
    walk(files, parent, name, false, visit, tally);
    return tally;
}

TreeTally remove_entry(fs::FileSystem& files, const fs::FileHandle& parent, std::string_view name, const TreeVisit& visit) {
    TreeTally tally;
    walk(files, parent, name, true, visit, tally);
    return tally;
}

}  // namespace quillfern::platform::win32::emulated
