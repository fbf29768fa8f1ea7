#include "core/storage/interrupted_deletion.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/history/builders.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/tree_deletion.hpp"

#include <algorithm>
#include <map>
#include <set>

namespace quillfern::core::storage::interrupted_deletion {

namespace {

using history::FileCleanupItemStatus;
using shared::saturating_add;
using shared::operation::CleanupActionStatus;
using shared::operation::OperationCategory;
using shared::operation::OperationOutcome;

constexpr std::string_view log_target = "quillfern_core::storage::interrupted_deletion";

// One path as the record and the journal name it (the journal keeps the extended-length form).
std::string path_key(const std::string& path) { return filesystem::path_identity::comparison_key(filesystem::WindowsPath(path)); }

// What the disk shows of the paths asked about, each asked once. An item the start put back
// elsewhere (`beside`) did not leave the disk, whatever its path holds now.
class Presence {
public:
    Presence(const ItemsOnDisk& disk, std::span<const staging_journal::PutBackBeside> beside) : disk_(disk) {
        for (const auto& each : beside) answers_.insert_or_assign(path_key(each.original), true);
    }

    std::optional<bool> operator()(const std::string& path) {
        auto [known, added] = answers_.try_emplace(path_key(path));
        if (added) known->second = disk_.present(path);
        return known->second;
    }

    // What left of a folder that is at `path` again, which held `bytes` when its deletion began:
    // that less what it holds now. Nothing when it is not there or is no folder, or what it holds
    // cannot be told.
    std::uint64_t left_of_folder(const std::string& path, std::uint64_t bytes) {
        if (bytes == 0 || !disk_.folder_bytes || (*this)(path) != true) return 0;
        const auto held = disk_.folder_bytes(path);
        return held ? shared::saturating_subtract(bytes, *held) : 0;
    }

private:
    const ItemsOnDisk& disk_;
    std::map<std::string, std::optional<bool>> answers_;
};

// What the journal's items of `operation` (with `part`, only that part's) freed: the items gone
// from their paths (path key -> what each freed), and what left of folders that are there again.
struct Freed {
    std::map<std::string, std::uint64_t> gone;
    std::map<std::string, std::uint64_t> part_of_folders;

    std::uint64_t bytes() const {
        std::uint64_t total = 0;
        for (const auto& [path, freed] : gone) total = saturating_add(total, freed);
        for (const auto& [path, freed] : part_of_folders) total = saturating_add(total, freed);
        return total;
    }
};

Freed freed_items(std::span<const staging_journal::NamedItem> named, const std::string& operation, const std::string* part,
                  Presence& presence) {
    Freed freed;
    for (const auto& item : named) {
        if (item.operation != operation || (part != nullptr && item.part != *part)) continue;
        const auto key = path_key(item.path);
        if (presence(item.path) == false) {
            freed.gone.insert_or_assign(key, item.bytes);
            freed.part_of_folders.erase(key);
        } else if (const auto left = presence.left_of_folder(item.path, item.bytes); left != 0) {
            freed.part_of_folders.insert_or_assign(key, left);
        }
    }
    return freed;
}

bool is_file_cleanup(const history::OperationRecord& record) {
    return record.category == OperationCategory::LargeFileCleanup || record.category == OperationCategory::DuplicateFileCleanup;
}

bool names(std::span<const staging_journal::NamedItem> named, const std::string& operation) {
    return std::ranges::any_of(named, [&](const auto& item) { return item.operation == operation; });
}

// Where the start put back the item at `path` under another name, as the record shows paths; none
// when it went back at its own name or was not put back.
std::optional<std::string> restored_beside(std::span<const staging_journal::PutBackBeside> beside, const std::string& path) {
    const auto key = path_key(path);
    const auto found = std::ranges::find_if(beside, [&](const auto& each) { return path_key(each.original) == key; });
    if (found == beside.end()) return std::nullopt;
    return filesystem::path_identity::display_path(filesystem::WindowsPath(found->restored_as));
}

std::optional<history::OperationRecord> settle_file_cleanup(const history::OperationRecord& record,
                                                            std::span<const staging_journal::NamedItem> named,
                                                            std::span<const staging_journal::PutBackBeside> beside, Presence& presence) {
    const auto* details = record.details.get_if<history::FileCleanupOperationDetails>();
    if (details == nullptr) return std::nullopt;
    const auto freed = freed_items(named, record.operation_id, nullptr, presence);
    history::FileCleanupOperationDetails settled = *details;
    std::set<std::string> deleted;
    for (const auto& [path, bytes] : freed.gone) deleted.insert(path);
    // Only an item the operation started to move can have left the disk through it: another one
    // missing from its path went some other way (its folder moved, say), and stays unconfirmed.
    std::set<std::string> started;
    for (const auto& each : named)
        if (each.operation == record.operation_id) started.insert(path_key(each.path));
    for (auto& item : settled.items) {
        if (item.status == FileCleanupItemStatus::Pending) {
            // Another item holds its name now: what is there is not it.
            if (auto restored = restored_beside(beside, item.path)) {
                item.status = FileCleanupItemStatus::NotDeleted;
                item.restored_as = std::move(restored);
                continue;
            }
            const auto there = presence(item.path);
            if (!there || (!*there && !started.contains(path_key(item.path)))) continue;
            item.status = *there ? FileCleanupItemStatus::NotDeleted : FileCleanupItemStatus::Deleted;
        }
        if (item.status == FileCleanupItemStatus::Deleted) deleted.insert(path_key(item.path));
    }
    history::OperationRecord amended = record;
    amended.affected_item_count = std::max<std::uint64_t>(record.affected_item_count, deleted.size());
    amended.released_bytes = std::max(record.released_bytes.value_or(0), freed.bytes());
    amended.details = history::OperationDetails::file_cleanup(record.category == OperationCategory::LargeFileCleanup, std::move(settled));
    if (amended == record) return std::nullopt;
    return amended;
}

std::optional<history::OperationRecord> settle_cleanup_run(const history::OperationRecord& record,
                                                           std::span<const staging_journal::NamedItem> named, Presence& presence) {
    const auto* details = record.details.get_if<history::DeepCleanupOperationDetails>();
    if (details == nullptr || !details->cleanup) return std::nullopt;
    history::DeepCleanupOperationDetails settled = *details;
    auto& actions = settled.cleanup->actions;
    std::vector<std::string> parts;
    for (const auto& item : named)
        if (item.operation == record.operation_id && std::ranges::find(parts, item.part) == parts.end()) parts.push_back(item.part);
    for (const auto& part : parts) {
        const auto freed = freed_items(named, record.operation_id, &part, presence);
        auto action = std::ranges::find(actions, part, &history::CleanupActionResult::rule_id);
        if (action == actions.end()) {
            if (freed.gone.empty() && freed.part_of_folders.empty()) continue;
            history::CleanupActionResult begun;
            begun.rule_id = part;
            begun.status = CleanupActionStatus::Partial;
            actions.push_back(std::move(begun));
            action = std::prev(actions.end());
        } else if (action->status != CleanupActionStatus::Partial) {
            continue;  // ended: its result is on record
        }
        action->affected_item_count = std::max<std::uint64_t>(action->affected_item_count, freed.gone.size());
        action->released_bytes = std::max(action->released_bytes, freed.bytes());
        action->bytes_expected = std::max(action->bytes_expected, action->released_bytes);
    }
    auto amended = history::build_deep_cleanup_record(record.operation_id, record.started_at_ms, record.finished_at_ms, record.dry_run,
                                                      std::move(settled));
    amended.schema_version = record.schema_version;
    amended.outcome = OperationOutcome::Interrupted;
    if (amended == record) return std::nullopt;
    return amended;
}

}  // namespace

std::optional<history::OperationRecord> settle_interrupted_record(const history::OperationRecord& record,
                                                                  std::span<const staging_journal::NamedItem> named,
                                                                  std::span<const staging_journal::PutBackBeside> beside,
                                                                  const ItemsOnDisk& disk) {
    if (record.outcome != OperationOutcome::Interrupted) return std::nullopt;
    Presence presence(disk, beside);
    if (is_file_cleanup(record)) return settle_file_cleanup(record, named, beside, presence);
    if (record.category == OperationCategory::DeepCleanup) return settle_cleanup_run(record, named, presence);
    return std::nullopt;
}

ItemsOnDisk presence_on(filesystem::FileSystem& files) {
    // Name for name, as the deletion named it: "photos." is not "photos".
    const auto verbatim = [](const std::string& path) {
        const filesystem::WindowsPath named(path);
        return filesystem::path_identity::verbatim_path(named).value_or(named);
    };
    ItemPresence present = [&files, verbatim](const std::string& path) -> std::optional<bool> {
        auto found = filesystem::link_metadata(files, verbatim(path));
        if (found) return true;
        if (found.error().category() == shared::IoCategory::NotFound) return false;
        return std::nullopt;
    };
    FolderBytes held = [&files, verbatim](const std::string& path) -> std::optional<std::uint64_t> {
        const auto at = verbatim(path);
        auto found = filesystem::link_metadata(files, at);
        if (!found || (found->attributes & filesystem::file_attribute::directory) == 0 ||
            (found->attributes & filesystem::file_attribute::reparse_point) != 0)
            return std::nullopt;
        auto remaining = permanent_delete::measure_remaining(files, at);
        if (!remaining) return std::nullopt;
        return remaining->bytes;
    };
    return ItemsOnDisk(std::move(present), std::move(held));
}

std::size_t settle_interrupted_deletions(const history::HistoryStore& history, const history::InterruptedSettling& settling,
                                         std::span<const staging_journal::NamedItem> named,
                                         std::span<const staging_journal::PutBackBeside> beside, const ItemsOnDisk& disk) {
    const auto records = history::interrupted_records(settling, [&](const history::OperationRecord& record) {
        if (record.outcome != OperationOutcome::Interrupted) return false;
        if (names(named, record.operation_id)) return record.category == OperationCategory::DeepCleanup || is_file_cleanup(record);
        // A run's progress writes store no released bytes: its rules' figures are summed here.
        if (record.category == OperationCategory::DeepCleanup) return !record.released_bytes.has_value();
        const auto* details = record.details.get_if<history::FileCleanupOperationDetails>();
        return details != nullptr &&
               std::ranges::any_of(details->items, [](const auto& item) { return item.status == FileCleanupItemStatus::Pending; });
    });
    if (records.empty()) return 0;
    return history::store_settled_records(
        history, records, [&](const history::OperationRecord& record) { return settle_interrupted_record(record, named, beside, disk); },
        log_target, "deletion");
}

}  // namespace quillfern::core::storage::interrupted_deletion
