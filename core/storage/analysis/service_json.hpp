#pragma once
// JSON form of the analysis entry deletion result, for the command layer's encoder.
#include "core/storage/analysis/service.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::core::storage::analysis {

void to_json(nlohmann::ordered_json& json, const AnalysisEntryDeleteResult& result);

}  // namespace quillfern::core::storage::analysis
