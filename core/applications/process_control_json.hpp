#pragma once
// JSON of application closing (brings in nlohmann-json): the close mode as the web UI sends it and
// the close result in its fixed key order.
#include "core/applications/process_control.hpp"

#include <nlohmann/json_fwd.hpp>

namespace quillfern::core::applications {

// "graceful" or "force", or a one-key object whose key is one of them; anything else is an
// unknown-variant json_decode::Error.
void from_json(const nlohmann::json& value, ApplicationCloseMode& out);

}  // namespace quillfern::core::applications

namespace quillfern::core::applications::process_control {

nlohmann::ordered_json to_json(const ApplicationCloseTargetResult& target);
nlohmann::ordered_json to_json(const ApplicationCloseResult& result);

}  // namespace quillfern::core::applications::process_control
