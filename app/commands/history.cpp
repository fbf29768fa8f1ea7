#include "app/commands/history.hpp"

#include "app/commands/arguments.hpp"
#include "core/history/record_json.hpp"
#include "core/history/service.hpp"

#include <optional>
#include <string_view>

namespace quillfern::app::commands::history {

namespace core_history = core::history;

// The history commands run as the pool's History kind (a few at once, the others in line), and
// their wait for the history's locks counts from the request: a call that waited in line for its
// turn longer than the store's lock wait answers "operationBusy" without waiting again.

namespace {

using core::shared::operation::StartupHistoryState;

// The kind of change a startup or settings record was, which the list shows and its category alone
// does not tell: startup items turned on, off or removed (none when they asked for different
// states); settings optimised, restored, or both. None for every other record.
std::optional<std::string_view> record_change(const core_history::OperationDetails& details) {
    if (const auto* startup = details.get_if<core_history::StartupManagementOperationDetails>()) {
        if (startup->items.empty()) return std::nullopt;
        const StartupHistoryState state = startup->items.front().desired_state;
        for (const auto& item : startup->items)
            if (item.desired_state != state) return std::nullopt;
        switch (state) {
            case StartupHistoryState::Enabled: return "startupEnabled";
            case StartupHistoryState::Disabled: return "startupDisabled";
            case StartupHistoryState::Removed: return "startupRemoved";
            case StartupHistoryState::Unknown: return std::nullopt;
        }
        return std::nullopt;
    }
    if (const auto* settings = details.get_if<core_history::SystemOptimizationOperationDetails>()) {
        bool optimized = false;
        bool restored = false;
        for (const auto& item : settings->items)
            (item.desired_optimized.value_or(!settings->restoration) ? optimized : restored) = true;
        if (optimized && restored) return "settingsOptimizedAndRestored";
        if (optimized) return "settingsOptimized";
        if (restored) return "settingsRestored";
    }
    return std::nullopt;
}

// A record as the history list shows it: without its details (file lists, clean-up actions,
// startup and settings items: thousands of entries, drawn only when the record is opened), with
// the kind of change of a startup or settings record as "change". An uninstall record stays whole:
// the list adds up what its applications released.
nlohmann::ordered_json summary_json(const core_history::OperationRecord& record) {
    if (record.details.category() == core_history::OperationCategory::ApplicationUninstall)
        return core_history::record_json(record);
    core_history::OperationRecord outline = record;
    outline.details = core_history::OperationDetails{};  // never written: the summary's details are null
    auto json = core_history::record_json(outline);
    json["details"] = nullptr;
    if (const auto change = record_change(record.details)) json["change"] = *change;
    return json;
}

}  // namespace

void list_history(Invocation& invocation) {
    auto args = decode_arguments<ListHistoryArgs>(invocation);
    if (!args) return;
    const auto& store = core_history::history_store();
    if (args->operation_id) {
        // One record opened: only that record is read, and the answer is the list of it alone.
        answer_blocking(invocation, runtime::BlockingKind::History,
                        [&store, wait = store.wait_from_now(), id = std::move(*args->operation_id)]()
                            -> core::shared::Result<nlohmann::ordered_json> {
                            auto record = store.find_record(id, wait);
                            if (!record) return std::unexpected(std::move(record.error()));
                            auto array = nlohmann::ordered_json::array();
                            if (*record) array.push_back(core_history::record_json(**record));
                            return array;
                        });
        return;
    }
    answer_blocking(invocation, runtime::BlockingKind::History,
                    [&store, wait = store.wait_from_now(), args = std::move(*args)]()
                        -> core::shared::Result<nlohmann::ordered_json> {
                        auto records = store.list_records(wait);
                        if (!records) return std::unexpected(std::move(records.error()));
                        auto array = nlohmann::ordered_json::array();
                        for (const auto& record : *records) {
                            const bool summary = args.summaries.value_or(false);
                            array.push_back(summary ? summary_json(record) : core_history::record_json(record));
                        }
                        return array;
                    });
}

void clear_history(Invocation& invocation) {
    const auto& store = core_history::history_store();
    answer_blocking(invocation, runtime::BlockingKind::History,
                    [&store, wait = store.wait_from_now()]() -> core::shared::Status { return store.clear(wait); });
}

}  // namespace quillfern::app::commands::history
