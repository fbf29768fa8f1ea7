#include "core/storage/tree_deletion.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "core/shared/port.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/released_space.hpp"

#include <algorithm>
#include <deque>
#include <exception>
#include <functional>
#include <optional>
#include <variant>

namespace quillfern::core::storage::permanent_delete {

namespace attr = filesystem::file_attribute;
using filesystem::FindData;
using filesystem::OpenRequest;
using shared::saturating_add;
using shared::IoCategory;

namespace {

constexpr std::string_view tree_cancelled = "directory tree deletion cancelled";
constexpr std::string_view tree_link = "a link or reparse point appeared during directory tree deletion";
constexpr std::string_view contents_cancelled = "directory contents deletion cancelled";
constexpr std::string_view contents_link = "a link or reparse point appeared during directory contents deletion";
constexpr std::string_view worker_stopped = "a parallel directory deletion worker stopped unexpectedly";

// The allocation the file system reported for a file whose last name was just removed (read
// before the removal): what the disk analysis counts for it, once however many names it had.
void count_freed_allocation(std::uint64_t& total, const FileInformation& before_removal) {
    if (before_removal.number_of_links <= 1) total = saturating_add(total, before_removal.allocation_size);
}

// Answers of a removal through the listing's handle that send the entry the way of an entry the
// listing cannot vouch for: opened itself below the folder and examined afresh.
bool examined_afresh(std::uint32_t code) {
    namespace e = shared::win32_error;
    return code == e::file_not_found || code == e::path_not_found || code == e::access_denied || code == e::invalid_handle ||
           code == e::directory;
}

std::unexpected<IoFailure> raised(IoCategory category, std::string_view message) {
    return raised_failure(category, std::string(message));
}

// A directory opened for listing on the entry itself: if the directory was replaced by a link
// since it was examined, the link is opened and refuses to be listed.
IoFailureResult<filesystem::FileHandle> open_listing(FileSystem& files, const WindowsPath& directory) {
    OpenRequest request{filesystem::access_right::read_data, filesystem::share_mode::all,
                        filesystem::CreationDisposition::OpenExisting,
                        filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point};
    auto handle = files.create_file(directory, request);
    if (!handle) return system_failure(handle.error());
    return std::move(*handle);
}

IoFailureResult<std::vector<FindData>> list_entries(FileSystem& files, const WindowsPath& directory) {
    auto handle = open_listing(files, directory);
    if (!handle) return std::unexpected(std::move(handle.error()));
    auto entries = files.list_directory(*handle);
    if (!entries) return system_failure(entries.error());
    return std::move(*entries);
}

IoFailureResult<FileInformation> examine(FileSystem& files, const WindowsPath& path) {
    auto info = filesystem::link_metadata(files, path);
    if (!info) return system_failure(info.error());
    return *info;
}

// ---- entries reached through their folder's handle -------------------------------------------

// The entry itself, never what a link leads to.
OpenRequest entry_request(std::uint32_t access) {
    return OpenRequest{access, filesystem::share_mode::all, filesystem::CreationDisposition::OpenExisting,
                       filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point};
}

bool same_entry(const FileInformation& a, const FileInformation& b) {
    return a.volume_serial == b.volume_serial && a.file_index == b.file_index;
}


// An entry of a deletion, opened itself below its folder's handle: with delete access wherever
// that is granted (a folder also for listing), so that it goes through this very handle, and what
// the handle tells of it.
struct HeldEntry {
    filesystem::FileHandle handle;
    FileInformation information;
    bool deletable = false;  // opened with delete access
    bool listable = false;   // opened for listing
};

IoFailureResult<HeldEntry> hold_entry(FileSystem& files, const filesystem::FileHandle& folder, std::string_view name,
                                      bool for_listing) {
    namespace right = filesystem::access_right;
    const std::uint32_t access = right::read_attributes | (for_listing ? right::read_data : 0u);
    auto handle = files.create_file_at(folder, name, entry_request(access | right::delete_access));
    const bool deletable = handle.has_value();
    // An entry that may be listed or emptied but not deleted (a folder whose removal is refused)
    // is held all the same; its removal is asked for again once it is due.
    if (!handle && handle.error().category() == IoCategory::PermissionDenied)
        handle = files.create_file_at(folder, name, entry_request(access));
    if (!handle) return system_failure(handle.error());
    auto information = files.file_information(*handle);
    if (!information) return system_failure(information.error());
    return HeldEntry{std::move(*handle), *information, deletable, for_listing};
}

// A plain folder held for a removal is held again for listing it.
IoFailureResult<void> hold_for_listing(FileSystem& files, const filesystem::FileHandle& folder, std::string_view name,
                                       HeldEntry& held) {
    if (held.listable) return {};
    auto again = hold_entry(files, folder, name, true);
    if (!again) return std::unexpected(std::move(again.error()));
    if (!same_entry(again->information, held.information))
        return system_failure(shared::IoError::from_windows(shared::win32_error::file_not_found));
    held = std::move(*again);
    return {};
}

// Removes the held entry `name` of `folder`. A file (or a file link) goes by its name through the
// folder's handle while the name still holds it; a read-only one that this refuses goes through its
// own handle, as does a folder (which must be empty) or a folder link. An entry held without delete
// access is opened again below the folder with it, and must be the same entry. Where a file goes
// neither way, the first error is answered.
IoFailureResult<void> remove_held(FileSystem& files, const filesystem::FileHandle& folder, std::string_view name, HeldEntry& held) {
    std::optional<shared::IoError> first;
    if (!held.information.is_directory()) {
        auto removed = files.delete_file_at(folder, name, filesystem::find_data_of(std::string(name), held.information));
        if (removed) return {};
        if (removed.error().windows_code != shared::win32_error::access_denied || !(held.information.attributes & attr::readonly))
            return system_failure(removed.error());
        first = removed.error();
    }
    if (!held.deletable) {
        auto again = files.create_file_at(folder, name,
                                          entry_request(filesystem::access_right::delete_access | filesystem::access_right::read_attributes));
        if (!again) return system_failure(first.value_or(again.error()));
        auto information = files.file_information(*again);
        if (!information || !same_entry(*information, held.information))
            return system_failure(first.value_or(shared::IoError::from_windows(shared::win32_error::file_not_found)));
        held.handle = std::move(*again);
        held.deletable = true;
    }
    if (auto deleted = delete_opened(files, held.handle); !deleted) return system_failure(first.value_or(deleted.error()));
    return {};
}

// A file the open listing shows as a plain file is removed through the listing's own handle, only
// while it is still the entry listed (identity and attributes): the answer is its size. None when
// the entry is to be opened itself below the listing and examined afresh: one that is not a plain
// file, no longer the one listed, a folder now, or a refusal (a read-only file). Any other failure
// is returned.
// `names`: the removals of a deletion that runs on several threads, else none.
// `freed_allocation`: where given, the file's allocation is added to it when this was its last name.
IoFailureResult<std::optional<Releasable>> remove_listed_file(FileSystem& files, const filesystem::FileHandle& listing,
                                                                  const WindowsPath& directory, const FindData& entry,
                                                                  RemovedNames* names = nullptr,
                                                                  std::uint64_t* freed_allocation = nullptr) {
    if (!is_regular_file(entry.attributes, entry.reparse_tag) || (entry.attributes & refused_attribute_mask) != 0)
        return std::nullopt;
    const Releasable occupied = listed_releasable_bytes(files, listing, directory, entry);
    auto removed = files.delete_file_at(listing, entry.name, entry);
    if (removed && freed_allocation) count_freed_allocation(*freed_allocation, *removed);
    if (removed) return names ? names->freed(*removed, occupied) : freed_by_removal(*removed, occupied);
    if (!examined_afresh(removed.error().windows_code.value_or(0))) return system_failure(removed.error());
    return std::nullopt;
}

bool listed_folder(const FindData& entry) {
    return is_regular_directory(entry.attributes, entry.reparse_tag) && (entry.attributes & refused_attribute_mask) == 0;
}

// Deletes entry `index` of a batch, adding to `progress`; `fan_out`: whether a large directory
// below may be emptied on worker threads.
using DeleteOne = std::function<IoFailureResult<bool>(std::size_t index, DeletionProgress& progress, bool fan_out)>;

// The entries of a batch one after another on this thread, with fan-out as allowed.
IoFailureResult<bool> delete_sequentially(std::size_t size, const DeleteOne& delete_one, const CancellationCheck& cancelled,
                                          DeletionProgress& progress, bool parallel_allowed) {
    bool all_removed = true;
    for (std::size_t i = 0; i < size; ++i) {
        if (shared::cancellation_requested(cancelled)) return raised(IoCategory::Interrupted, contents_cancelled);
        auto removed = delete_one(i, progress, parallel_allowed);
        if (!removed) return std::unexpected(std::move(removed.error()));
        all_removed = all_removed && *removed;
    }
    return all_removed;
}

void run_worker(std::size_t index, std::size_t count, std::size_t size, const DeleteOne& delete_one, std::atomic<bool>& stop,
                const CancellationCheck& cancelled, WorkerResult& result) {
    for (std::size_t i = index; i < size; i += count) {
        if (stop.load()) return;
        if (shared::cancellation_requested(cancelled)) {
            stop.store(true);
            result.error = IoFailure::raised(IoCategory::Interrupted, std::string(contents_cancelled));
            return;
        }
        auto removed = delete_one(i, result.progress, false);
        if (!removed) {
            stop.store(true);
            result.error = std::move(removed.error());
            return;
        }
        result.all_removed = result.all_removed && *removed;
    }
}

std::vector<WorkerResult> run_workers(std::size_t worker_count, std::size_t size, const DeleteOne& delete_one,
                                      std::atomic<bool>& stop, const CancellationCheck& cancelled) {
    std::vector<WorkerResult> results(worker_count);
    shared::concurrency::run_scoped_workers(
        worker_count,
        [worker_count, size, &delete_one, &stop, &cancelled, &results](std::size_t index) {
            WorkerResult& result = results[index];
            try {
                run_worker(index, worker_count, size, delete_one, stop, cancelled, result);
            } catch (...) {
                stop.store(true);
                result.ended_abnormally = true;
            }
        },
        [&](std::size_t started) {
            // The threads that could not be started: their shares of the batch stay undone.
            if (started == worker_count) return;
            stop.store(true);
            for (std::size_t index = started; index < worker_count; ++index) results[index].ended_abnormally = true;
        });
    return results;
}

BatchOutcome delete_in_parallel(std::size_t size, const DeleteOne& delete_one, const CancellationCheck& cancelled,
                                std::size_t processors) {
    BatchOutcome outcome;
    const std::size_t workers = deletion_worker_count(processors, size);
    if (workers <= 1) {
        auto removed = delete_sequentially(size, delete_one, cancelled, outcome.progress, true);
        if (!removed) outcome.error = std::move(removed.error());
        else outcome.all_removed = *removed;
        return outcome;
    }
    std::atomic<bool> stop{false};
    for (auto& result : run_workers(workers, size, delete_one, stop, cancelled)) {
        if (result.ended_abnormally) {
            if (!outcome.error) outcome.error = IoFailure::raised(IoCategory::Other, std::string(worker_stopped));
            outcome.all_removed = false;
            continue;
        }
        outcome.progress.add(result.progress);
        outcome.all_removed = outcome.all_removed && result.all_removed;
        if (result.error && !outcome.error) outcome.error = std::move(result.error);
    }
    return outcome;
}


// ---- the walks ----------------------------------------------------------------------------------

// How a whole tree is removed: the cancellable tree deletion refuses a link or reparse point and
// polls before it enters a folder and before it removes it; the whole-tree removal removes such an
// entry as itself and adds the allocation its files freed.
struct TreeWalk {
    FileSystem& files;
    const CancellationCheck& cancelled;
    bool removes_links = false;
    std::uint64_t* freed_allocation = nullptr;
};

// A folder of a deletion being emptied: the folder holding it (held open by the level above, or
// by the caller), its name there and path, the folder itself held open, and the listing being
// worked through. The levels of a walk live in a deque, so the handle of one stays where it is
// while the folders below it, opened through it, are emptied; the depth of the tree never
// deepens the thread's stack.
struct FolderLevel {
    const filesystem::FileHandle* folder;
    std::string name;
    WindowsPath path;
    HeldEntry held;
    std::vector<FindData> entries = {};
    std::size_t next = 0;
    std::vector<std::string> folders_removed = {};  // whole-tree walk: the listed folders that went, where a link may stand now
    bool parallel_allowed = false;                  // contents walk: whether a large batch may go to worker threads
    bool all_removed = true;                        // contents walk: every entry handled so far went
    bool had_entries = false;                       // contents walk: a batch was read
};

// What handling one entry came to: done (or failed), or a folder to empty.
template <typename Done>
using Step = std::variant<Done, FolderLevel>;

// The entry `name` of `folder` (`path` as the walk names it: for the size of a file that may
// occupy less than its length, never opened): removed when it is no folder to enter, else held
// and listed. `listed_as_folder`: the listing showed a folder.
Step<IoFailureResult<void>> tree_entry(const TreeWalk& walk, const filesystem::FileHandle& folder, std::string_view name,
                                      const WindowsPath& path, bool listed_as_folder, DeletionProgress& progress) {
    FileSystem& files = walk.files;
    if (!walk.removes_links && shared::cancellation_requested(walk.cancelled)) return raised(IoCategory::Interrupted, tree_cancelled);
    auto held = hold_entry(files, folder, name, listed_as_folder);
    if (!held) return std::unexpected(std::move(held.error()));
    const FileInformation& info = held->information;
    if (info.attributes & refused_attribute_mask) {
        if (!walk.removes_links) return raised(IoCategory::Other, tree_link);
        // Removed as the entry it is (a link, a mount point, a placeholder), never entered; it
        // frees no file's data.
        auto removed = remove_held(files, folder, name, *held);
        if (removed) progress.removed_any = true;
        return removed;
    }
    if (!info.is_directory()) {
        const Releasable occupied = releasable_bytes(files, held->handle, info);
        if (auto removed = remove_held(files, folder, name, *held); !removed) return removed;
        progress.count_file(freed_by_removal(info, occupied));
        if (walk.freed_allocation) count_freed_allocation(*walk.freed_allocation, info);
        return IoFailureResult<void>{};
    }
    if (auto listable = hold_for_listing(files, folder, name, *held); !listable) return listable;
    auto entries = files.list_directory(held->handle);
    if (!entries) return system_failure(entries.error());
    return FolderLevel{
        .folder = &folder, .name = std::string(name), .path = path, .held = std::move(*held), .entries = std::move(*entries)};
}

// A folder of the whole-tree walk whose entries all went goes itself.
IoFailureResult<void> tree_emptied(const TreeWalk& walk, FolderLevel& level, DeletionProgress& progress) {
    FileSystem& files = walk.files;
    if (!walk.removes_links && shared::cancellation_requested(walk.cancelled)) return raised(IoCategory::Interrupted, tree_cancelled);
    auto removed = remove_held(files, *level.folder, level.name, level.held);
    // A subfolder moved elsewhere while it was emptied went through its own handle where it stood,
    // and whatever took its name stayed. A link there is removed as the entry it is, as one met at
    // a listed name is; anything else keeps the folder.
    if (!removed && removed.error().error.windows_code == shared::win32_error::dir_not_empty && !level.folders_removed.empty()) {
        for (const std::string& taken : level.folders_removed) {
            auto there = hold_entry(files, level.held.handle, taken, false);
            if (!there || (there->information.attributes & refused_attribute_mask) == 0) continue;
            if (auto unlinked = remove_held(files, level.held.handle, taken, *there); !unlinked) return unlinked;
        }
        removed = remove_held(files, *level.folder, level.name, level.held);
    }
    if (!removed) return removed;
    progress.removed_any = true;
    return {};
}

// The entry `name` of `folder` and everything below it, depth first in the order of each
// listing; each folder is held open and its entries are reached through it. Where a folder holds
// names that differ only in letter case, a listing shows one of them and hides the others; each
// shows once the one before it is gone, so the folder is read again for as long as a reading
// hides names and still showed some. Names no reading can show (not valid text, or not spellable
// on Windows) stay, and the folder's removal then fails as not empty. The first failure ends the
// walk.
IoFailureResult<void> tree_at(const TreeWalk& walk, const filesystem::FileHandle& folder, std::string_view name,
                              const WindowsPath& path, bool listed_as_folder, DeletionProgress& progress) {
    FileSystem& files = walk.files;
    auto first = tree_entry(walk, folder, name, path, listed_as_folder, progress);
    if (auto* done = std::get_if<IoFailureResult<void>>(&first)) return std::move(*done);
    std::deque<FolderLevel> levels;
    levels.push_back(std::move(std::get<FolderLevel>(first)));
    // A listed folder that went, where a link may stand now.
    const auto went = [&](FolderLevel& level, const FindData& entry) {
        if (walk.removes_links && listed_folder(entry)) level.folders_removed.push_back(entry.name);
    };
    while (!levels.empty()) {
        FolderLevel& level = levels.back();
        if (level.next < level.entries.size()) {
            const FindData& entry = level.entries[level.next++];
            if (shared::cancellation_requested(walk.cancelled)) return raised(IoCategory::Interrupted, tree_cancelled);
            auto removed = remove_listed_file(files, level.held.handle, level.path, entry, nullptr, walk.freed_allocation);
            if (!removed) return std::unexpected(std::move(removed.error()));
            if (*removed) {
                progress.count_file(**removed);
                continue;
            }
            auto step = tree_entry(walk, level.held.handle, entry.name, level.path.join(WindowsPath(entry.name)), listed_folder(entry),
                                   progress);
            if (auto* done = std::get_if<IoFailureResult<void>>(&step)) {
                if (!*done) return std::move(*done);
                went(level, entry);
            } else {
                levels.push_back(std::move(std::get<FolderLevel>(step)));
            }
            continue;
        }
        if (!level.entries.empty()) {
            if (auto hidden = files.unlisted_entry_count(level.held.handle); hidden && *hidden != 0) {
                auto entries = files.list_directory(level.held.handle);
                if (!entries) return system_failure(entries.error());
                level.entries = std::move(*entries);
                level.next = 0;
                continue;
            }
        }
        if (auto emptied = tree_emptied(walk, level, progress); !emptied) return emptied;
        levels.pop_back();
        if (!levels.empty()) went(levels.back(), levels.back().entries[levels.back().next - 1]);
    }
    return {};
}

struct ContentsWalk {
    FileSystem& files;
    const CancellationCheck& cancelled;
    RemovedNames& names;
};

IoFailureResult<bool> contents_at(const ContentsWalk& walk, const filesystem::FileHandle& folder, std::string_view name,
                                  const WindowsPath& path, bool listed_as_folder, DeletionProgress& progress, bool parallel_allowed);

// The contents deletion of the entry `name` of `folder` up to its listing: a file goes (true), a
// folder is held to be emptied.
Step<IoFailureResult<bool>> contents_entry(const ContentsWalk& walk, const filesystem::FileHandle& folder, std::string_view name,
                                           const WindowsPath& path, bool listed_as_folder, DeletionProgress& progress,
                                           bool parallel_allowed) {
    FileSystem& files = walk.files;
    if (shared::cancellation_requested(walk.cancelled)) return raised(IoCategory::Interrupted, contents_cancelled);
    auto held = hold_entry(files, folder, name, listed_as_folder);
    if (!held) return std::unexpected(std::move(held.error()));
    const FileInformation& info = held->information;
    if (info.attributes & refused_attribute_mask) return raised(IoCategory::Other, contents_link);
    if (!info.is_directory()) {
        const Releasable occupied = releasable_bytes(files, held->handle, info);
        if (auto removed = remove_held(files, folder, name, *held); !removed) return std::unexpected(std::move(removed.error()));
        progress.count_file(walk.names.freed(info, occupied));
        return IoFailureResult<bool>(true);
    }
    if (auto listable = hold_for_listing(files, folder, name, *held); !listable) return std::unexpected(std::move(listable.error()));
    return FolderLevel{
        .folder = &folder, .name = std::string(name), .path = path, .held = std::move(*held), .parallel_allowed = parallel_allowed};
}

// The contents deletion of the entry `name` of `folder`; answers whether the entry itself went.
// Depth first in the order of each listing, each folder held open and its entries reached
// through it. The listing is read a bounded batch at a time from the one open handle, so memory
// does not grow with the size of a directory; plain files go through the listing's own handle,
// folders and whatever the listing cannot vouch for are opened themselves below it. A large batch
// may be spread over worker threads, each of which empties the folders of its share alone.
IoFailureResult<bool> contents_at(const ContentsWalk& walk, const filesystem::FileHandle& folder, std::string_view name,
                                  const WindowsPath& path, bool listed_as_folder, DeletionProgress& progress, bool parallel_allowed) {
    FileSystem& files = walk.files;
    auto first = contents_entry(walk, folder, name, path, listed_as_folder, progress, parallel_allowed);
    if (auto* done = std::get_if<IoFailureResult<bool>>(&first)) return std::move(*done);
    std::deque<FolderLevel> levels;
    levels.push_back(std::move(std::get<FolderLevel>(first)));
    std::optional<bool> went;  // what the last entry handled came to
    while (!levels.empty()) {
        FolderLevel& level = levels.back();
        if (went) level.all_removed = level.all_removed && *went;
        went.reset();
        const filesystem::FileHandle& listing = level.held.handle;
        if (level.next == level.entries.size()) {
            auto entries = files.list_directory_batch(listing, deletion_batch_size);
            if (!entries) return system_failure(entries.error());
            if (!entries->empty()) {
                level.entries = std::move(*entries);
                level.next = 0;
                level.had_entries = true;
                const std::size_t processors = available_processors();
                if (level.entries.size() < parallel_batch_minimum || !level.parallel_allowed ||
                    deletion_worker_count(processors, level.entries.size()) <= 1)
                    continue;  // handled one after another below
                const DeleteOne delete_one = [&](std::size_t index, DeletionProgress& done, bool fan_out) -> IoFailureResult<bool> {
                    const FindData& entry = level.entries[index];
                    auto removed = remove_listed_file(files, listing, level.path, entry, &walk.names);
                    if (!removed) return std::unexpected(std::move(removed.error()));
                    if (*removed) {
                        done.count_file(**removed);
                        return true;
                    }
                    return contents_at(walk, listing, entry.name, level.path.join(WindowsPath(entry.name)), listed_folder(entry), done,
                                       fan_out);
                };
                BatchOutcome outcome = delete_in_parallel(level.entries.size(), delete_one, walk.cancelled, processors);
                progress.add(outcome.progress);
                if (outcome.error) return std::unexpected(std::move(*outcome.error));
                level.all_removed = level.all_removed && outcome.all_removed;
                level.next = level.entries.size();
                continue;
            }
            // Entries the listing cannot show are never removed, so the directory is kept for them.
            if (auto unlisted = files.unlisted_entry_count(listing); !unlisted || *unlisted > 0) level.all_removed = false;
            went = level.all_removed && level.had_entries;
            if (*went) {
                if (auto removed = remove_held(files, *level.folder, level.name, level.held); !removed)
                    return std::unexpected(std::move(removed.error()));
                progress.removed_any = true;
            }
            levels.pop_back();
            continue;
        }
        if (shared::cancellation_requested(walk.cancelled)) return raised(IoCategory::Interrupted, contents_cancelled);
        const FindData& entry = level.entries[level.next++];
        auto removed = remove_listed_file(files, listing, level.path, entry, &walk.names);
        if (!removed) return std::unexpected(std::move(removed.error()));
        if (*removed) {
            progress.count_file(**removed);
            went = true;
            continue;
        }
        auto step = contents_entry(walk, listing, entry.name, level.path.join(WindowsPath(entry.name)), listed_folder(entry), progress,
                                   level.parallel_allowed);
        if (auto* done = std::get_if<IoFailureResult<bool>>(&step)) {
            if (!*done) return std::move(*done);
            went = **done;
        } else {
            levels.push_back(std::move(std::get<FolderLevel>(step)));
        }
    }
    return *went;
}

// The folder that holds the entry a caller named by its path, opened by that path once; the walk
// goes on from it through handles.
struct RootFolder {
    filesystem::FileHandle folder;
    std::string name;
};

IoFailureResult<RootFolder> open_root(FileSystem& files, const WindowsPath& path) {
    const auto parent = path.parent();
    const auto name = path.file_name();
    if (!parent || !name || name->empty()) return system_failure(shared::IoError::from_windows(shared::win32_error::access_denied));
    auto folder = files.create_file(*parent, OpenRequest{filesystem::access_right::read_data, filesystem::share_mode::all,
                                                         filesystem::CreationDisposition::OpenExisting,
                                                         filesystem::file_flag::backup_semantics});
    if (!folder) return system_failure(folder.error());
    return RootFolder{std::move(*folder), std::string(*name)};
}

IoFailureResult<bool> contents_by_path(FileSystem& files, const WindowsPath& path, const CancellationCheck& cancelled,
                                       DeletionProgress& progress, bool parallel_allowed, RemovedNames& names) {
    auto root = open_root(files, path);
    if (!root) return std::unexpected(std::move(root.error()));
    return contents_at(ContentsWalk{files, cancelled, names}, root->folder, root->name, path, true, progress, parallel_allowed);
}

// Each entry of the batch by its path.
DeleteOne by_path(FileSystem& files, std::span<const WindowsPath> batch, const CancellationCheck& cancelled, RemovedNames& names) {
    return [&files, batch, &cancelled, &names](std::size_t index, DeletionProgress& progress, bool fan_out) {
        return contents_by_path(files, batch[index], cancelled, progress, fan_out, names);
    };
}

}  // namespace

bool is_link(std::uint32_t attributes, std::uint32_t reparse_tag) {
    return filesystem::is_name_surrogate_reparse_point(attributes, reparse_tag);
}

bool is_regular_directory(std::uint32_t attributes, std::uint32_t reparse_tag) {
    return (attributes & attr::directory) != 0 && !is_link(attributes, reparse_tag);
}

bool is_regular_file(std::uint32_t attributes, std::uint32_t reparse_tag) {
    return (attributes & attr::directory) == 0 && !is_link(attributes, reparse_tag);
}

void DeletionProgress::count_file(std::uint64_t bytes) {
    released_bytes = saturating_add(released_bytes, bytes);
    affected_item_count = saturating_add(affected_item_count, 1);
    removed_any = true;
}

void DeletionProgress::count_file(Releasable freed) {
    count_file(freed.bytes);
    released_bytes_estimated = released_bytes_estimated || freed.estimated;
}

void DeletionProgress::add(const DeletionProgress& other) {
    released_bytes = saturating_add(released_bytes, other.released_bytes);
    affected_item_count = saturating_add(affected_item_count, other.affected_item_count);
    removed_any = removed_any || other.removed_any;
    released_bytes_estimated = released_bytes_estimated || other.released_bytes_estimated;
}

// The file system's disposition call honours the read-only attribute, so for a read-only file the
// attribute is cleared on that very file first (found where the handle names it now, checked by
// identity) and put back if the deletion still fails.
filesystem::IoStatus delete_opened(FileSystem& files, const filesystem::FileHandle& handle) {
    auto first = files.delete_by_handle(handle);
    if (first) return {};
    auto held = files.file_information(handle);
    if (!held || !(held->attributes & attr::readonly)) return first;
    auto path = files.final_path_name(handle);
    if (!path) return first;
    auto named = filesystem::link_metadata(files, *path);
    if (!named || !same_entry(*named, *held)) return first;
    const std::uint32_t original = held->attributes & attr::settable;
    const std::uint32_t writable = (original & ~attr::readonly) ? (original & ~attr::readonly) : attr::normal;
    if (!files.set_file_attributes(*path, writable)) return first;
    if (files.delete_by_handle(handle)) return {};
    (void)files.set_file_attributes(*path, original);
    return first;
}

IoFailureResult<void> remove_entry(FileSystem& files, const filesystem::FileHandle& folder, std::string_view name,
                                   const FileInformation& expected) {
    if (!expected.is_directory()) {
        // A file goes by its name through the folder's handle while the name holds it as it was
        // read; one that is read-only, or whose attributes changed since, is held and looked at again.
        auto removed = files.delete_file_at(folder, name, filesystem::find_data_of(std::string(name), expected));
        if (removed) return {};
        const auto code = removed.error().windows_code;
        const bool read_only = code == shared::win32_error::access_denied && (expected.attributes & attr::readonly) != 0;
        if (code != shared::win32_error::file_not_found && !read_only) return system_failure(removed.error());
    }
    auto held = hold_entry(files, folder, name, false);
    if (!held) return std::unexpected(std::move(held.error()));
    if (!same_entry(held->information, expected))
        return system_failure(shared::IoError::from_windows(shared::win32_error::file_not_found));
    return remove_held(files, folder, name, *held);
}

IoFailureResult<void> delete_directory_tree(FileSystem& files, const WindowsPath& path, const CancellationCheck& cancelled,
                                            DeletionProgress& progress) {
    auto root = open_root(files, path);
    if (!root) return std::unexpected(std::move(root.error()));
    return delete_directory_tree(files, root->folder, root->name, path, cancelled, progress);
}

IoFailureResult<void> delete_directory_tree(FileSystem& files, const filesystem::FileHandle& folder, std::string_view name,
                                            const WindowsPath& path, const CancellationCheck& cancelled, DeletionProgress& progress) {
    return tree_at(TreeWalk{files, cancelled}, folder, name, path, true, progress);
}

IoFailureResult<bool> delete_directory_contents(FileSystem& files, const WindowsPath& path,
                                                const CancellationCheck& cancelled, DeletionProgress& progress,
                                                bool parallel_allowed) {
    RemovedNames names;
    return contents_by_path(files, path, cancelled, progress, parallel_allowed, names);
}

std::expected<CleanedContents, ContentsFailure> clean_directory_contents(FileSystem& files, const WindowsPath& path,
                                                                         const CancellationCheck& cancelled,
                                                                         bool parallel_allowed) {
    DeletionProgress progress;
    const filesystem::OperationScope operation(files);  // folders validated once for the whole batch
    RemovedNames names;
    auto removed = contents_by_path(files, path, cancelled, progress, parallel_allowed, names);
    if (!removed) return std::unexpected(ContentsFailure{std::move(removed.error()), progress});
    return CleanedContents{progress, !*removed};
}

std::expected<CleanedContents, ContentsFailure> clean_directory_contents(FileSystem& files, const filesystem::FileHandle& folder,
                                                                         std::string_view name, const WindowsPath& path,
                                                                         const CancellationCheck& cancelled, bool parallel_allowed) {
    DeletionProgress progress;
    const filesystem::OperationScope operation(files);
    RemovedNames names;
    auto removed = contents_at(ContentsWalk{files, cancelled, names}, folder, name, path, true, progress, parallel_allowed);
    if (!removed) return std::unexpected(ContentsFailure{std::move(removed.error()), progress});
    return CleanedContents{progress, !*removed};
}

std::size_t deletion_worker_count(std::size_t processors, std::size_t batch_length) {
    return std::min({processors == 0 ? std::size_t{1} : processors, batch_length, max_deletion_workers});
}

BatchOutcome delete_entries_in_parallel(FileSystem& files, std::span<const WindowsPath> batch,
                                        const CancellationCheck& cancelled) {
    return delete_entries_in_parallel(files, batch, cancelled, available_processors());
}

BatchOutcome delete_entries_in_parallel(FileSystem& files, std::span<const WindowsPath> batch,
                                        const CancellationCheck& cancelled, std::size_t processors) {
    RemovedNames names;
    return delete_in_parallel(batch.size(), by_path(files, batch, cancelled, names), cancelled, processors);
}

std::vector<WorkerResult> run_scoped_deletion_workers(FileSystem& files, std::size_t worker_count,
                                                      std::span<const WindowsPath> batch, std::atomic<bool>& stop,
                                                      const CancellationCheck& cancelled) {
    RemovedNames names;
    return run_workers(worker_count, batch.size(), by_path(files, batch, cancelled, names), stop, cancelled);
}

IoFailureResult<RemainingSize> measure_remaining(FileSystem& files, const WindowsPath& path) {
    // Depth first; the folders on the way wait on a stack of their own, so the depth of the tree
    // never deepens the thread's stack.
    struct Level {
        WindowsPath path;
        std::vector<FindData> entries;
        std::size_t next = 0;
    };
    RemainingSize total;
    std::vector<Level> levels;
    const auto measure = [&](WindowsPath at) -> IoFailureResult<void> {
        auto info = examine(files, at);
        if (!info) return std::unexpected(std::move(info.error()));
        if (!is_regular_directory(info->attributes, info->reparse_tag) || (info->attributes & refused_attribute_mask)) {
            total.bytes = saturating_add(total.bytes, info->size);
            total.items = saturating_add(total.items, 1);
            return {};
        }
        auto entries = list_entries(files, at);
        if (!entries) return std::unexpected(std::move(entries.error()));
        levels.push_back(Level{std::move(at), std::move(*entries)});
        return {};
    };
    if (auto measured = measure(path); !measured) return std::unexpected(std::move(measured.error()));
    while (!levels.empty()) {
        Level& level = levels.back();
        if (level.next == level.entries.size()) {
            levels.pop_back();
            continue;
        }
        auto below = level.path.join(WindowsPath(level.entries[level.next++].name));
        if (auto measured = measure(std::move(below)); !measured) return std::unexpected(std::move(measured.error()));
    }
    return total;
}

IoFailureResult<void> remove_tree(FileSystem& files, const WindowsPath& path, DeletionProgress& progress,
                                  const CancellationCheck& cancelled) {
    std::uint64_t freed_allocation = 0;
    return remove_tree(files, path, progress, freed_allocation, cancelled);
}

IoFailureResult<void> remove_tree(FileSystem& files, const WindowsPath& path, DeletionProgress& progress,
                                  std::uint64_t& freed_allocation, const CancellationCheck& cancelled) {
    if (shared::cancellation_requested(cancelled)) return raised(IoCategory::Interrupted, tree_cancelled);
    auto root = open_root(files, path);
    if (!root) return std::unexpected(std::move(root.error()));
    return tree_at(TreeWalk{files, cancelled, true, &freed_allocation}, root->folder, root->name, path, true, progress);
}

IoFailureResult<void> remove_tree(FileSystem& files, const filesystem::FileHandle& folder, std::string_view name,
                                  const WindowsPath& path, DeletionProgress& progress, std::uint64_t& freed_allocation,
                                  const CancellationCheck& cancelled) {
    if (shared::cancellation_requested(cancelled)) return raised(IoCategory::Interrupted, tree_cancelled);
    return tree_at(TreeWalk{files, cancelled, true, &freed_allocation}, folder, name, path, true, progress);
}

}  // namespace quillfern::core::storage::permanent_delete
