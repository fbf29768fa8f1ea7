#include "core/shared/progress_json.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::core::shared::progress {
namespace {

template <typename Json>
void stage_to_json(Json& json, OperationStage value) {
    json = std::string(wire_name(value));
}

template <typename Json>
void stage_from_json(const Json& json, OperationStage& value) {
    const auto& text = json.template get_ref<const std::string&>();
    auto stage = from_wire_name<OperationStage>(text);
    if (!stage) throw nlohmann::detail::other_error::create(501, unknown_variant_message<OperationStage>(text), &json);
    value = *stage;
}

template <typename Json>
void progress_to_json(Json& json, const OperationProgress& value) {
    json = Json::object();
    json["operationId"] = value.operation_id;
    json["currentStage"] = std::string(wire_name(value.current_stage));
    json["currentPath"] = value.current_path;
    json["itemsScanned"] = value.items_scanned;
    json["bytesScanned"] = value.bytes_scanned;
    json["completedSteps"] = value.completed_steps;
    json["totalSteps"] = value.total_steps;
    json["foundItems"] = value.found_items;
    json["foundBytes"] = value.found_bytes;
    json["elapsedMs"] = value.elapsed_ms;
}

template <typename Json>
void progress_from_json(const Json& json, OperationProgress& value) {
    json.at("operationId").get_to(value.operation_id);
    stage_from_json(json.at("currentStage"), value.current_stage);
    json.at("currentPath").get_to(value.current_path);
    json.at("itemsScanned").get_to(value.items_scanned);
    json.at("bytesScanned").get_to(value.bytes_scanned);
    json.at("completedSteps").get_to(value.completed_steps);
    json.at("totalSteps").get_to(value.total_steps);
    json.at("foundItems").get_to(value.found_items);
    json.at("foundBytes").get_to(value.found_bytes);
    json.at("elapsedMs").get_to(value.elapsed_ms);
}

template <typename Json>
void volume_to_json(Json& json, const VolumeInfo& value) {
    json = Json::object();
    json["name"] = value.name;
    json["mountPoint"] = value.mount_point;
    json["totalBytes"] = value.total_bytes;
    json["availableBytes"] = value.available_bytes;
    json["usedBytes"] = value.used_bytes;
}

template <typename Json>
void volume_from_json(const Json& json, VolumeInfo& value) {
    json.at("name").get_to(value.name);
    json.at("mountPoint").get_to(value.mount_point);
    json.at("totalBytes").get_to(value.total_bytes);
    json.at("availableBytes").get_to(value.available_bytes);
    json.at("usedBytes").get_to(value.used_bytes);
}

}  // namespace

void to_json(nlohmann::json& json, const OperationProgress& value) { progress_to_json(json, value); }
void to_json(nlohmann::ordered_json& json, const OperationProgress& value) { progress_to_json(json, value); }
void from_json(const nlohmann::json& json, OperationProgress& value) { progress_from_json(json, value); }
void from_json(const nlohmann::ordered_json& json, OperationProgress& value) { progress_from_json(json, value); }

void to_json(nlohmann::json& json, const VolumeInfo& value) { volume_to_json(json, value); }
void to_json(nlohmann::ordered_json& json, const VolumeInfo& value) { volume_to_json(json, value); }
void from_json(const nlohmann::json& json, VolumeInfo& value) { volume_from_json(json, value); }
void from_json(const nlohmann::ordered_json& json, VolumeInfo& value) { volume_from_json(json, value); }

void to_json(nlohmann::json& json, const OperationStage& value) { stage_to_json(json, value); }
void to_json(nlohmann::ordered_json& json, const OperationStage& value) { stage_to_json(json, value); }
void from_json(const nlohmann::json& json, OperationStage& value) { stage_from_json(json, value); }
void from_json(const nlohmann::ordered_json& json, OperationStage& value) { stage_from_json(json, value); }

}  // namespace quillfern::core::shared::progress
