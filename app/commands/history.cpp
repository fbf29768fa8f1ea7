#include "app/commands/history.hpp"

#include "app/commands/arguments.hpp"
#include "core/history/record_json.hpp"
#include "core/history/service.hpp"

namespace quillfern::app::commands::history {

namespace core_history = core::history;

// The history commands run as the pool's History kind (a few at once, the others in line), and
// their wait for the history's locks counts from the request: a call that waited in line for its
// turn longer than the store's lock wait answers "operationBusy" without waiting again.

void list_history(Invocation& invocation) {
    const auto& store = core_history::history_store();
    answer_blocking(invocation, runtime::BlockingKind::History,
                    [&store, wait = store.wait_from_now()]() -> core::shared::Result<nlohmann::ordered_json> {
                        auto records = store.list_records(wait);
                        if (!records) return std::unexpected(std::move(records.error()));
                        auto array = nlohmann::ordered_json::array();
                        for (const auto& record : *records) array.push_back(core_history::record_json(record));
                        return array;
                    });
}

void clear_history(Invocation& invocation) {
    const auto& store = core_history::history_store();
    answer_blocking(invocation, runtime::BlockingKind::History,
                    [&store, wait = store.wait_from_now()]() -> core::shared::Status { return store.clear(wait); });
}

}  // namespace quillfern::app::commands::history
