/*
 * Declares the argument records of the startup commands and the tables that tie their members to
 * JSON keys. A handler decodes a request through such a table before any work starts; the scan has
 * no record because it takes no arguments.
 */
#pragma once
// Startup commands: scan the startup catalogue, prepare and execute a change.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"
#include "core/startup/change_records.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::startup {

using core::startup::StartupDesiredState;

using core::startup::StartupChangeSelection;

struct PrepareStartupChangeArgs {
    StartupChangeSelection selection;
};
// The type_identity parameter only selects the overload, so no record object is needed. It also
// brings the record's namespace into argument-dependent lookup, so keep the function beside its
// struct.
constexpr auto wire_table(std::type_identity<PrepareStartupChangeArgs>) {
    using R = PrepareStartupChangeArgs;
    using core::shared::field;
    return core::shared::record("PrepareStartupChangeArgs", field("selection", &R::selection));
}
struct ExecuteStartupChangeArgs {
    std::string plan_id;
    std::string authorization_prompt;  // required, not validated
};
constexpr auto wire_table(std::type_identity<ExecuteStartupChangeArgs>) {
    using R = ExecuteStartupChangeArgs;
    using core::shared::field;
    // The keys are camelCase on the wire: plan_id is read from "planId". Renaming a member leaves
    // the request format unchanged; renaming a key does not.
    return core::shared::record("ExecuteStartupChangeArgs", field("planId", &R::plan_id), field("authorizationPrompt", &R::authorization_prompt));
}

void scan_startup_catalog(Invocation& invocation);
void prepare_startup_change(Invocation& invocation);
void execute_startup_change(Invocation& invocation);

}  // namespace quillfern::app::commands::startup
