/*
 * Writes single members of operation records into JSON objects and reads enumerated members back
 * as ordinals. The writers are typed entries over the header's templates, so an enum goes out as
 * its wire name and an absent optional as null. The two readers share one name lookup and differ
 * in the texts they give for a value of the wrong shape. They report a refusal as an error text,
 * and enum_from_value casts their ordinal straight to the enum, so the table's order has to match
 * the enumerators' values.
 */
#include "core/shared/operation/record_json.hpp"

#include "core/shared/record_codec.hpp"

namespace quillfern::core::shared::operation {

void serialize_optional_bool_field(nlohmann::ordered_json& object, std::string_view key, std::optional<bool> value) {
    if (value) object[std::string(key)] = *value;
    else object[std::string(key)] = nullptr;
}

void serialize_application_source_kind(nlohmann::ordered_json& object, std::string_view key,
                                       ApplicationSourceKind value) {
    serialize_enum_field(object, key, value);
}

void serialize_startup_state_field(nlohmann::ordered_json& object, std::string_view key, StartupHistoryState value) {
    serialize_enum_field(object, key, value);
}

void serialize_file_cleanup_status_field(nlohmann::ordered_json& object, std::string_view key,
                                         FileCleanupItemStatus value) {
    serialize_enum_field(object, key, value);
}

void serialize_progress_stage_field(nlohmann::ordered_json& object, std::string_view key,
                                    progress::OperationStage value) {
    serialize_enum_field(object, key, value);
}

// A new key is appended to an ordered_json, so the order of these assignments is the order of the
// written members.
nlohmann::ordered_json leftover_action_result_json(const ApplicationLeftoverActionResult& result) {
    auto object = nlohmann::ordered_json::object();
    object["candidateId"] = result.candidate_id;
    object["applicationIdentifier"] = result.application_identifier;
    object["applicationName"] = result.application_name;
    serialize_enum_field(object, "status", result.status);
    serialize_optional_enum_field(object, "reason", result.reason);
    object["expectedBytes"] = result.expected_bytes;
    object["releasedBytes"] = result.released_bytes;
    return object;
}

void serialize_leftover_history_details(nlohmann::ordered_json& object, std::string_view key,
                                        std::span<const ApplicationLeftoverActionResult> results) {
    serialize_items_field(object, key, results, leftover_action_result_json);
}

namespace {

std::expected<std::size_t, std::string> look_up_name(const EnumReadTable& table, const std::string& name) {
    if (auto ordinal = table.lookup(name)) return *ordinal;
    return std::unexpected(table.unknown_variant(name));
}

}  // namespace

// A number, an array, {} and an object with two members all get the same bare text here, where
// enum_ordinal_from_value tells them apart.
std::expected<std::size_t, std::string> enum_ordinal_from_direct_value(const nlohmann::ordered_json& value,
                                                                        const EnumReadTable& table) {
    if (value.is_string()) return look_up_name(table, value.get_ref<const std::string&>());
    if (!value.is_object() || value.size() != 1) return std::unexpected(std::string("expected value"));
    auto member = value.begin();
    auto ordinal = look_up_name(table, member.key());
    // The name is judged before its payload: an unknown name holding 1 is reported as unknown, not
    // as a wrong payload.
    if (!ordinal) return ordinal;
    if (!member.value().is_null())
        return std::unexpected("invalid type: " + record_codec::describe(member.value()) + ", expected unit");
    return ordinal;
}

std::expected<std::size_t, std::string> enum_ordinal_from_value(const nlohmann::ordered_json& value,
                                                                 const EnumReadTable& table) {
    auto look_up = [&](const std::string& name) { return look_up_name(table, name); };
    if (value.is_string()) return look_up(value.get_ref<const std::string&>());
    if (!value.is_object()) return std::unexpected("invalid type: " + record_codec::describe(value) + ", expected string or map");
    // Kept apart from the type check above, so 7 is told "expected string or map" while {} is told
    // about the single key. It also guarantees that begin() below points at a member.
    if (value.size() != 1) return std::unexpected(std::string("invalid value: map, expected map with a single key"));
    auto member = value.begin();
    auto ordinal = look_up(member.key());
    if (!ordinal) return ordinal;
    const auto& unit = member.value();
    if (!unit.is_null())
        return std::unexpected("invalid type: " + record_codec::describe(unit) + ", expected unit");
    return ordinal;
}

}  // namespace quillfern::core::shared::operation
