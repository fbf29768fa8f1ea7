#pragma once
// History commands: list and clear the operation history.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"

#include <optional>
#include <string>

namespace quillfern::app::commands::history {

// What list_history answers: every record whole (no arguments); with `summaries` every record
// without the file lists that large-file and duplicate records carry (their `details` null), which
// the history list does not draw; with `operationId` only that record, whole (none when it is gone).
struct ListHistoryArgs {
    std::optional<bool> summaries;
    std::optional<std::string> operation_id;
};
constexpr auto wire_table(std::type_identity<ListHistoryArgs>) {
    using R = ListHistoryArgs;
    using core::shared::field;
    return core::shared::record("ListHistoryArgs", field("summaries", &R::summaries), field("operationId", &R::operation_id));
}

void list_history(Invocation& invocation);
void clear_history(Invocation& invocation);

}  // namespace quillfern::app::commands::history
