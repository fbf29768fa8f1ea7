/*
 * Turns application-closing values to and from JSON: a hand-written reader for the close mode, and
 * writers that hand both result records to the record codec.
 */
#include "core/applications/process_control_json.hpp"

#include "core/shared/record_codec.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::core::applications {

ApplicationCloseMode wire_read(std::type_identity<ApplicationCloseMode>, const nlohmann::ordered_json& value,
                               const shared::record_codec::ReadContext& context) {
    namespace codec = shared::record_codec;
    static constexpr codec::EnumNames names = codec::enum_names<ApplicationCloseMode>();
    // An object with exactly one member yields its key, so {"force": 1} reads as "force"; anything
    // else, an empty or two-member object included, goes to the enum reader unchanged.
    const auto name = value.is_object() && value.size() == 1 ? codec::Json(value.begin().key()) : value;
    return static_cast<ApplicationCloseMode>(codec::read_enum_ordinal(name, names, {codec::EnumForm::Name, context.words}));
}

}  // namespace quillfern::core::applications

namespace quillfern::core::applications::process_control {

nlohmann::ordered_json to_json(const ApplicationCloseTargetResult& target) {
    return shared::record_codec::write(target);
}

nlohmann::ordered_json to_json(const ApplicationCloseResult& result) { return shared::record_codec::write(result); }

}  // namespace quillfern::core::applications::process_control
