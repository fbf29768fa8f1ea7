#pragma once
// What a deletion whose process ended before it completed its record (killed, crashed) removed,
// read when the application next starts: large-file and duplicate deletions and clean-up runs.
// Their progress records trail what they did (the writer spaces its writes out), but every item
// they started to move is in the staging journal their process left, under their record's id
// (staging_journal::Naming), and the start puts back what that journal still holds before this
// runs. What is gone from its path now therefore left the disk:
// - a listed item still "pending" is "deleted" when the journal names it and it is gone from its
//   path, "notDeleted" when something is there (put back, or never reached); one the journal does
//   not name (never started) that is gone went some other way and, as one whose path cannot be
//   read, stays "pending";
// - a listed item the start put back elsewhere (beside its name, which another item had taken, or
//   in the folder its staging directory had moved to) is "notDeleted" and says where it is now,
//   and counts as gone nowhere;
// - the record's affected count is the items gone (never fewer than it had stored), and its
//   released bytes what the journal says the gone items freed, and of a folder that is there again
//   (its deletion was cut short and the start put back what was left) what the journal says it
//   held less what it holds now;
// - a clean-up's rule that had not ended counts, as its affected items and released bytes, the
//   journal's items of that rule that are gone, and what left of its folders that are there again
//   (never fewer than it had stored); a rule that had ended keeps its result;
// - a clean-up run the journal does not name (its rules purge through a handler or the elevated
//   helper, which report their progress) is on record with what its progress writes stored.
#include "core/filesystem/file_system.hpp"
#include "core/history/records.hpp"
#include "core/history/service.hpp"
#include "core/history/settling.hpp"
#include "core/storage/staging_journal.hpp"

#include <functional>
#include <cstdint>
#include <optional>
#include <span>
#include <utility>
#include <string>

namespace quillfern::core::storage::interrupted_deletion {

// Whether an item is at `path` now; none when that cannot be told.
using ItemPresence = std::function<std::optional<bool>(const std::string& path)>;
// What the files below the folder at `path` hold now (their sizes, as a scan measures them); none
// when no folder is there or that cannot be told.
using FolderBytes = std::function<std::optional<std::uint64_t>(const std::string& path)>;

// What the disk shows of the journal's items. Without `folder_bytes`, a folder that is there
// counts as nothing gone.
struct ItemsOnDisk {
    ItemsOnDisk(ItemPresence there, FolderBytes held = {}) : present(std::move(there)), folder_bytes(std::move(held)) {}
    ItemPresence present;
    FolderBytes folder_bytes;
};

// The interrupted deletion record settled from `named` (the journal's items; those of other
// operations are skipped), `beside` (what the start put back under another name) and `disk`; none when there is nothing to settle (or the record is
// not an interrupted deletion).
std::optional<history::OperationRecord> settle_interrupted_record(const history::OperationRecord& record,
                                                                  std::span<const staging_journal::NamedItem> named,
                                                                  std::span<const staging_journal::PutBackBeside> beside,
                                                                  const ItemsOnDisk& disk);

// Whether an item is at `path` on `files`, asked of the entry itself (a link is an item), and what a
// folder there holds.
ItemsOnDisk presence_on(filesystem::FileSystem& files);

// Settles every interrupted deletion record of `settling` that the journal names or that lists
// pending items, and every interrupted clean-up run stored without its released bytes. Answers how many were settled; failures are logged and leave the records as
// they are.
std::size_t settle_interrupted_deletions(const history::HistoryStore& history, const history::InterruptedSettling& settling,
                                         std::span<const staging_journal::NamedItem> named,
                                         std::span<const staging_journal::PutBackBeside> beside, const ItemsOnDisk& disk);

}  // namespace quillfern::core::storage::interrupted_deletion
