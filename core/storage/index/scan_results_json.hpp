#pragma once
// JSON forms of the scan results (keys in declared order, absent members as null), for the
// command layer's encoder. Include only where nlohmann-json is wanted.
#include "core/storage/index/scan_results.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::core::storage::index {

void to_json(nlohmann::ordered_json& json, const AnalysisEntry& entry);
void to_json(nlohmann::ordered_json& json, const AnalysisScanResult& result);
void to_json(nlohmann::ordered_json& json, const LargeFileEntry& entry);
void to_json(nlohmann::ordered_json& json, const LargeFileScanResult& result);

}  // namespace quillfern::core::storage::index
