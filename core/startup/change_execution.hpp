#pragma once
// Startup change execution: takes the pending plan out of its slot (once), refuses it when expired,
// hands one batch to the platform's apply step, turns the per-change results into outcomes,
// appends one history record and refreshes the catalogue session.
#include "core/shared/error.hpp"
#include "core/startup/change_plan.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace quillfern::core::history {
class HistoryStore;
}

namespace quillfern::core::startup {

struct ExecutionServices {
    const StartupPort& platform;
    shared::operation::OperationCoordinator& coordinator;
    StartupSessionSlot& sessions;
    StartupPlanSlot& plans;
    const history::HistoryStore& history;
    // Wall-clock milliseconds since the Unix epoch; the system clock when empty.
    std::function<std::uint64_t()> now_ms;
};

// The prompt is handed to the platform unchanged.
shared::Result<StartupChangeResult> execute_change(const ExecutionServices& services, std::string_view plan_id,
                                                   std::string_view authorization_prompt);

}  // namespace quillfern::core::startup
