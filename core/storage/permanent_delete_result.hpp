#pragma once
// The batch result that deleting features (large files, duplicates) hand to the web UI: the
// paths removed, the failures with the engine's messages, and the bytes released. Which paths and
// bytes go in is the calling feature's business. JSON encoding: permanent_delete_json.hpp.
#include "core/shared/record_table.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillfern::core::storage::permanent_delete {

struct PermanentDeleteFailure {
    std::string path;
    std::string message;  // the PermanentDeleteError's message
};

constexpr auto wire_table(std::type_identity<PermanentDeleteFailure>) {
    using R = PermanentDeleteFailure;
    using shared::field;
    return shared::record("PermanentDeleteFailure", field("path", &R::path), field("message", &R::message));
}

struct PermanentDeleteResult {
    std::vector<std::string> removed_paths;
    std::vector<PermanentDeleteFailure> failed;
    std::uint64_t released_bytes = 0;
};

constexpr auto wire_table(std::type_identity<PermanentDeleteResult>) {
    using R = PermanentDeleteResult;
    using shared::field;
    return shared::record("PermanentDeleteResult", field("removedPaths", &R::removed_paths),
                          field("failed", &R::failed), field("releasedBytes", &R::released_bytes));
}

}  // namespace quillfern::core::storage::permanent_delete
