#pragma once
// nlohmann's conversions of the progress payload, the volume record and the stage, through their
// field tables (progress.hpp): keys in table order when written into an `ordered_json` (the wire
// form; a plain `json` sorts its keys), read strictly.
#include "core/shared/progress.hpp"

#include <nlohmann/json_fwd.hpp>

namespace quillfern::core::shared::progress {

void to_json(nlohmann::json& json, const OperationProgress& value);
void to_json(nlohmann::ordered_json& json, const OperationProgress& value);
void from_json(const nlohmann::json& json, OperationProgress& value);
void from_json(const nlohmann::ordered_json& json, OperationProgress& value);

void to_json(nlohmann::json& json, const VolumeInfo& value);
void to_json(nlohmann::ordered_json& json, const VolumeInfo& value);
void from_json(const nlohmann::json& json, VolumeInfo& value);
void from_json(const nlohmann::ordered_json& json, VolumeInfo& value);

// An `OperationStage` by its wire name; reading refuses any other text.
void to_json(nlohmann::json& json, const OperationStage& value);
void to_json(nlohmann::ordered_json& json, const OperationStage& value);
void from_json(const nlohmann::json& json, OperationStage& value);
void from_json(const nlohmann::ordered_json& json, OperationStage& value);

}  // namespace quillfern::core::shared::progress
