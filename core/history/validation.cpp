/*
 * Decides whether one operation record may enter the history by testing its parts against one
 * another. The schema version and the category are compared first, then the kind of details
 * selects the rule to apply, and the first broken rule returns at once as an error. The record is
 * only read, so a caller can check it before acting on it.
 */
#include "core/history/validation.hpp"

#include <set>
#include <string_view>

namespace quillfern::core::history {

namespace {

// File clean-up records list at most this many files; the rest are counted as omitted.
constexpr std::size_t file_cleanup_item_limit = 200;

std::unexpected<shared::CoreError> refuse(std::string message) {
    return shared::fail(shared::CoreErrorCode::Persistence, std::move(message));
}

// Each item's key occurs once (exact text).
template <typename Item, typename Key>
bool keys_unique(const std::vector<Item>& items, Key key) {
    // Holds views of the key text, not copies, so the key function must return a view into the
    // item itself; a view of a temporary string would dangle here.
    std::set<std::string_view> seen;
    for (const auto& item : items)
        if (!seen.insert(key(item)).second) return false;
    return true;
}

// A non-empty batch whose length is the record's selected count and whose keys are unique.
template <typename Item, typename Key>
bool batch_consistent(const OperationRecord& record, const std::vector<Item>& items, Key key) {
    return !items.empty() && items.size() == record.selected_item_count && keys_unique(items, key);
}

// A released_bytes that is present fails this even when it holds zero: absent and zero are
// different answers.
bool releases_nothing(const OperationRecord& record) {
    return record.expected_bytes == 0 && !record.released_bytes.has_value();
}

// The listed items plus the omitted count must give the selected count: 200 listed and 50 omitted
// fit a record that selected 250.
shared::Status validate_file_cleanup(const OperationRecord& record, const FileCleanupOperationDetails& details) {
    if (details.items.size() > file_cleanup_item_limit || details.failures.size() > file_cleanup_item_limit)
        return refuse("file cleanup history exceeds the detail item limit");
    const std::uint64_t listed = details.items.size();
    // The sum stops at UINT64_MAX instead of wrapping: 2 listed and UINT64_MAX omitted would wrap
    // to 1 and match a record that selected one item.
    const std::uint64_t total =
        details.omitted_item_count > UINT64_MAX - listed ? UINT64_MAX : listed + details.omitted_item_count;
    if (total != record.selected_item_count) return refuse("file cleanup history item counts are inconsistent");
    return {};
}

}  // namespace

shared::Status validate_record(const OperationRecord& record) {
    if (record.schema_version != current_record_schema_version)
        return refuse("cleanup history contains an unsupported operation record");
    if (record.category != record.details.category())
        return refuse("cleanup history contains inconsistent operation metadata");

    // This branch returns its verdict directly; the later ones return only on a refusal.
    if (const auto* files = record.details.get_if<FileCleanupOperationDetails>())
        return validate_file_cleanup(record, *files);
    if (const auto* uninstall = record.details.get_if<ApplicationUninstallOperationDetails>()) {
        if (!batch_consistent(record, uninstall->applications,
                              [](const ApplicationUninstallApplicationDetails& a) -> std::string_view {
                                  return a.application_id;
                              }))
            return refuse("application uninstall history batch is inconsistent");
    }
    if (const auto* startup = record.details.get_if<StartupManagementOperationDetails>()) {
        if (!batch_consistent(record, startup->items,
                              [](const StartupHistoryItem& item) -> std::string_view { return item.item_id; }) ||
            !releases_nothing(record))
            return refuse("startup management history is inconsistent");
    }
    if (const auto* settings = record.details.get_if<SystemOptimizationOperationDetails>()) {
        if (!batch_consistent(
                record, settings->items,
                [](const SystemOptimizationHistoryItem& item) -> std::string_view { return item.setting_id; }) ||
            !releases_nothing(record))
            return refuse("system optimization history is inconsistent");
    }
    // Details of a kind not tested above are accepted on version and category alone.
    return {};
}

}  // namespace quillfern::core::history
