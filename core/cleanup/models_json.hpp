#pragma once
// JSON form of the clean-up scan result (brings in nlohmann-json: include it only where results
// are encoded). Every key is written, in a fixed order; only optional fields are ever null.
#include "core/cleanup/models.hpp"

#include <nlohmann/json.hpp>

#include <string>

namespace quillfern::core::cleanup {

nlohmann::ordered_json to_json(const CleanupSource& source);
nlohmann::ordered_json to_json(const CleanupCandidate& candidate);
nlohmann::ordered_json to_json(const CleanupApplicationIcon& icon);
nlohmann::ordered_json to_json(const CleanupScanResult& result);

// The compact text of the result, as the scan command returns it.
std::string to_text(const CleanupScanResult& result);

// Compact JSON text of a clean-up payload. Paths may hold unpaired surrogates as WTF-8: what is
// not UTF-8 is replaced instead of failing.
std::string compact_text(const nlohmann::ordered_json& value);

}  // namespace quillfern::core::cleanup
