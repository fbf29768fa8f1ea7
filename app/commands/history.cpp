#include "app/commands/history.hpp"

#include "app/commands/arguments.hpp"
#include "core/history/record_json.hpp"
#include "core/history/service.hpp"

namespace quillfern::app::commands::history {

namespace core_history = core::history;

// The history commands run as the pool's History kind (a few at once, the others in line), and
// their wait for the history's locks counts from the request: a call that waited in line for its
// turn longer than the store's lock wait answers "operationBusy" without waiting again.

namespace {

// A record as the history list shows it: a large-file or duplicate record without its file list
// (thousands of paths, drawn only when the record is opened); every other record whole.
nlohmann::ordered_json summary_json(const core_history::OperationRecord& record) {
    const auto category = record.details.category();
    if (category != core_history::OperationCategory::LargeFileCleanup &&
        category != core_history::OperationCategory::DuplicateFileCleanup)
        return core_history::record_json(record);
    core_history::OperationRecord outline = record;
    outline.details = core_history::OperationDetails{};  // never written: the summary's details are null
    auto json = core_history::record_json(outline);
    json["details"] = nullptr;
    return json;
}

}  // namespace

void list_history(Invocation& invocation) {
    auto args = decode_arguments<ListHistoryArgs>(invocation);
    if (!args) return;
    const auto& store = core_history::history_store();
    answer_blocking(invocation, runtime::BlockingKind::History,
                    [&store, wait = store.wait_from_now(), args = std::move(*args)]()
                        -> core::shared::Result<nlohmann::ordered_json> {
                        auto records = store.list_records(wait);
                        if (!records) return std::unexpected(std::move(records.error()));
                        auto array = nlohmann::ordered_json::array();
                        for (const auto& record : *records) {
                            if (args.operation_id && record.operation_id != *args.operation_id) continue;
                            const bool summary = args.summaries.value_or(false) && !args.operation_id;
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
