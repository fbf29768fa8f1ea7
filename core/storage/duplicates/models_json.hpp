#pragma once
// The JSON writers of the duplicate records.
#include "core/storage/duplicates/models.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::core::storage::duplicates {

// One writer for every place a group travels (result, page, event).
void to_json(nlohmann::ordered_json& json, const DuplicateFileEntry& entry);
void to_json(nlohmann::ordered_json& json, const DuplicateFileGroup& group);
void to_json(nlohmann::ordered_json& json, const DuplicateFileScanResult& result);
void to_json(nlohmann::ordered_json& json, const DuplicateFileGroupPage& page);
void to_json(nlohmann::ordered_json& json, const DuplicateFilesGroupsEvent& event);

}  // namespace quillfern::core::storage::duplicates
