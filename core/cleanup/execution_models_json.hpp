#pragma once
// JSON form of the clean-up execution result and its progress payload (brings in nlohmann-json:
// include it only where they are encoded). Every key is written, in a fixed order; only optional
// fields are ever null.
#include "core/cleanup/execution_models.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace quillfern::core::cleanup {

nlohmann::ordered_json to_json(const CleanupCompletedRuleResult& result);
nlohmann::ordered_json to_json(const CleanupExecutionProgressPayload& payload);
nlohmann::ordered_json to_json(const CleanupExecutionResult& result);

// Compact texts, as the command answers and the event carries them.
std::string to_text(const CleanupExecutionProgressPayload& payload);
std::string to_text(const CleanupExecutionResult& result);

}  // namespace quillfern::core::cleanup
