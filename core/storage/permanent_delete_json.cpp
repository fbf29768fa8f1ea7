#include "core/storage/permanent_delete_json.hpp"

namespace quillfern::core::storage::permanent_delete {

nlohmann::ordered_json to_json(const PermanentDeleteFailure& failure) {
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["path"] = failure.path;
    value["message"] = failure.message;
    return value;
}

nlohmann::ordered_json to_json(const PermanentDeleteResult& result) {
    nlohmann::ordered_json failed = nlohmann::ordered_json::array();
    for (const auto& failure : result.failed) failed.push_back(to_json(failure));
    nlohmann::ordered_json value = nlohmann::ordered_json::object();
    value["removedPaths"] = result.removed_paths;
    value["failed"] = std::move(failed);
    value["releasedBytes"] = result.released_bytes;
    return value;
}

}  // namespace quillfern::core::storage::permanent_delete
