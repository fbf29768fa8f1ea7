#include "platform/win32/emulated/emulated_tree_ops.hpp"

#include "core/shared/saturating.hpp"

namespace quillfern::platform::win32::emulated {

namespace fs = core::filesystem;

namespace {

fs::OpenRequest entry_request(bool for_delete) {
    auto request = fs::OpenRequest::entry_itself();
    if (for_delete) request.desired_access = fs::access_right::delete_access;
    return request;
}

void note_error(TreeTally& tally, const fs::IoError& error) {
    if (tally.first_error == 0) tally.first_error = error.windows_code.value_or(1);
}

// False when the visit asked to stop.
bool walk(fs::FileSystem& files, const fs::FileHandle& parent, std::string_view name, bool remove, const TreeVisit& visit,
          TreeTally& tally) {
    auto handle = files.create_file_at(parent, name, entry_request(remove));
    if (!handle) {
        note_error(tally, handle.error());
        return true;
    }
    auto info = files.file_information(*handle);
    if (!info) {
        note_error(tally, info.error());
        return true;
    }
    if (info->is_directory() && !info->is_reparse_point()) {
        auto entries = files.list_directory(*handle);
        if (!entries) {
            note_error(tally, entries.error());
            return true;
        }
        for (const auto& entry : *entries)
            if (!walk(files, *handle, entry.name, remove, visit, tally)) return false;
        if (remove) {
            if (auto removed = files.delete_by_handle(*handle); !removed) note_error(tally, removed.error());
        }
        return true;
    }
    if (remove) {
        if (auto removed = files.delete_by_handle(*handle); !removed) {
            note_error(tally, removed.error());
            return true;
        }
    }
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
