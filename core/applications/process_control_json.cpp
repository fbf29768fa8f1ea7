#include "core/applications/process_control_json.hpp"

#include "core/shared/json_decode.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::core::applications {

void from_json(const nlohmann::json& value, ApplicationCloseMode& out) {
    static const std::vector<std::string_view> names = {"graceful", "force"};
    if (value.is_object() && value.size() == 1) {
        shared::json_decode::read_enum(nlohmann::json(value.begin().key()), names, out);
        return;
    }
    shared::json_decode::read_enum(value, names, out);
}

}  // namespace quillfern::core::applications

namespace quillfern::core::applications::process_control {

nlohmann::ordered_json to_json(const ApplicationCloseTargetResult& target) {
    nlohmann::ordered_json out;
    out["targetId"] = target.target_id;
    out["status"] = shared::wire_name(target.status);
    out["matchedProcessCount"] = target.matched_process_count;
    out["requestedProcessCount"] = target.requested_process_count;
    out["remainingProcesses"] = target.remaining_processes;
    return out;
}

nlohmann::ordered_json to_json(const ApplicationCloseResult& result) {
    nlohmann::ordered_json out;
    out["mode"] = shared::wire_name(result.mode);
    out["matchedProcessCount"] = result.matched_process_count;
    out["requestedProcessCount"] = result.requested_process_count;
    out["remainingProcessCount"] = result.remaining_process_count;
    out["failedTargetCount"] = result.failed_target_count;
    auto targets = nlohmann::ordered_json::array();
    for (const auto& target : result.targets) targets.push_back(to_json(target));
    out["targets"] = std::move(targets);
    out["elapsedMs"] = result.elapsed_ms;
    return out;
}

}  // namespace quillfern::core::applications::process_control
