#pragma once
// JSON of application closing (brings in nlohmann-json): the close result in its fixed key order.
// The close mode is read through the record codec (its hook is declared beside it).
#include "core/applications/process_control.hpp"

#include <nlohmann/json_fwd.hpp>

namespace quillfern::core::applications::process_control {

nlohmann::ordered_json to_json(const ApplicationCloseTargetResult& target);
nlohmann::ordered_json to_json(const ApplicationCloseResult& result);

}  // namespace quillfern::core::applications::process_control
