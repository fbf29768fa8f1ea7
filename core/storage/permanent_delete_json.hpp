#pragma once
// JSON form of the permanent-delete batch result (brings in nlohmann-json: include it only where
// results are encoded). Keys in this order: removedPaths, failed (path, message), releasedBytes.
#include "core/storage/permanent_delete_result.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::core::storage::permanent_delete {

nlohmann::ordered_json to_json(const PermanentDeleteFailure& failure);
nlohmann::ordered_json to_json(const PermanentDeleteResult& result);

}  // namespace quillfern::core::storage::permanent_delete
