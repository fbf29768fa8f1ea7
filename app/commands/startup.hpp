#pragma once
// Startup commands: scan the startup catalogue, prepare and execute a change.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::startup {

enum class StartupDesiredState : std::uint8_t { Enabled, Disabled, Removed };

// Strict: exactly these keys, each once (or a 3-element array).
struct StartupChangeSelection {
    std::string scan_id;
    std::vector<std::string> item_ids;
    StartupDesiredState desired_state = StartupDesiredState::Enabled;
};
constexpr auto wire_table(std::type_identity<StartupChangeSelection>) {
    using R = StartupChangeSelection;
    using core::shared::field;
    return core::shared::record("StartupChangeSelection", field("scanId", &R::scan_id), field("itemIds", &R::item_ids), field("desiredState", &R::desired_state)).refusing_unknown();
}

struct PrepareStartupChangeArgs {
    StartupChangeSelection selection;
};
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
    return core::shared::record("ExecuteStartupChangeArgs", field("planId", &R::plan_id), field("authorizationPrompt", &R::authorization_prompt));
}

void scan_startup_catalog(Invocation& invocation);
void prepare_startup_change(Invocation& invocation);
void execute_startup_change(Invocation& invocation);

}  // namespace quillfern::app::commands::startup

template <>
struct quillfern::core::shared::WireNames<quillfern::app::commands::startup::StartupDesiredState> {
    static constexpr std::array<std::string_view, 3> names{"enabled", "disabled", "removed"};
};
