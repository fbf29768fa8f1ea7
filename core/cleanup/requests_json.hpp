#pragma once
// Strict decoding of the clean-up requests (brings in nlohmann-json: include it only where requests
// are decoded). Unknown keys are refused except in CleanupRequest and in the "standard" and "any"
// variants; failures are json_decode::Error exceptions with the reader's message.
#include "core/cleanup/requests.hpp"

#include <nlohmann/json_fwd.hpp>

namespace quillfern::core::cleanup {

void from_json(const nlohmann::json& value, CustomCleanupModifiedTime& out);
void from_json(const nlohmann::json& value, CustomCleanupRule& out);
void from_json(const nlohmann::json& value, CleanupScanScope& out);
void from_json(const nlohmann::json& value, CleanupSourceSelectionMode& out);
void from_json(const nlohmann::json& value, CleanupSourceSelection& out);
void from_json(const nlohmann::json& value, CleanupRequest& out);

}  // namespace quillfern::core::cleanup
