#pragma once
// Startup commands: scan the startup catalogue, prepare and execute a change.
#include "app/commands/invocation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::startup {

enum class StartupDesiredState : std::uint8_t { Enabled, Disabled, Removed };
std::string_view wire_name(StartupDesiredState state);
void from_json(const nlohmann::json& value, StartupDesiredState& out);

// Strict: exactly these keys, each once (or a 3-element array).
struct StartupChangeSelection {
    std::string scan_id;
    std::vector<std::string> item_ids;
    StartupDesiredState desired_state = StartupDesiredState::Enabled;
};
void from_json(const nlohmann::json& value, StartupChangeSelection& out);

struct PrepareStartupChangeArgs {
    StartupChangeSelection selection;
};
struct ExecuteStartupChangeArgs {
    std::string plan_id;
    std::string authorization_prompt;  // required, not validated
};
std::optional<PrepareStartupChangeArgs> decode_prepare_startup_change(Invocation& invocation);
std::optional<ExecuteStartupChangeArgs> decode_execute_startup_change(Invocation& invocation);

void scan_startup_catalog(Invocation& invocation);
void prepare_startup_change(Invocation& invocation);
void execute_startup_change(Invocation& invocation);

}  // namespace quillfern::app::commands::startup
