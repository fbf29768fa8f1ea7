#include "app/commands/history.hpp"

#include "app/commands/arguments.hpp"
#include "core/history/record_json.hpp"
#include "core/history/service.hpp"

namespace quillfern::app::commands::history {

namespace core_history = core::history;

void list_history(Invocation& invocation) {
    answer_blocking(invocation, []() -> core::shared::Result<nlohmann::ordered_json> {
        auto records = core_history::list_records();
        if (!records) return std::unexpected(std::move(records.error()));
        auto array = nlohmann::ordered_json::array();
        for (const auto& record : *records) array.push_back(core_history::record_json(record));
        return array;
    });
}

void clear_history(Invocation& invocation) {
    answer_blocking(invocation, []() -> core::shared::Status { return core_history::clear(); });
}

}  // namespace quillfern::app::commands::history
