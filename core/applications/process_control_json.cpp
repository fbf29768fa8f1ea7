#include "core/applications/process_control_json.hpp"

#include "core/shared/json_decode.hpp"
#include "core/shared/record_codec.hpp"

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
    return shared::record_codec::write(target);
}

nlohmann::ordered_json to_json(const ApplicationCloseResult& result) { return shared::record_codec::write(result); }

}  // namespace quillfern::core::applications::process_control
