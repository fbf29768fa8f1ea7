#pragma once
// The batch result that deleting features (large files, duplicates) hand to the web UI: the
// paths removed, the failures with their reasons and the engine's messages, and the bytes
// released. Which paths and bytes go in is the calling feature's business. JSON encoding:
// permanent_delete_json.hpp.
#include "core/shared/error.hpp"
#include "core/shared/record_table.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::storage::permanent_delete {

// Why an item was not deleted, as the screens name it in the user's language: the wire name of
// the error's reason ("itemChanged", "protectedItem", ...), else one of these two.
inline constexpr std::string_view failure_reason_other = "deleteFailed";
inline constexpr std::string_view failure_reason_cancelled = "operationCancelled";

inline std::string failure_reason(std::optional<shared::CoreErrorReason> reason) {
    return std::string(reason ? shared::core_error_reason_wire(*reason) : failure_reason_other);
}

struct PermanentDeleteFailure {
    std::string path;
    std::string message;  // the PermanentDeleteError's message: the detail behind the reason
    std::string reason;  // failure_reason(...) of the error; empty only where nobody gave one
    friend bool operator==(const PermanentDeleteFailure&, const PermanentDeleteFailure&) = default;
};

constexpr auto wire_table(std::type_identity<PermanentDeleteFailure>) {
    using R = PermanentDeleteFailure;
    using shared::field;
    return shared::record("PermanentDeleteFailure", field("path", &R::path), field("message", &R::message),
                          field("reason", &R::reason).defaulted());
}

constexpr auto wire_omitted_defaults(std::type_identity<PermanentDeleteFailure>) {
    return std::array<std::string_view, 1>{"reason"};
}

struct PermanentDeleteResult {
    std::vector<std::string> removed_paths;
    std::vector<PermanentDeleteFailure> failed;
    std::uint64_t released_bytes = 0;
    // What some file freed is an estimate (released_space.hpp): `released_bytes` is not measured
    // exactly. Written only when true.
    bool released_bytes_is_estimate = false;
    // The batch's record could not be written to the operation history (its lock stayed busy, the
    // file could not be written): the screen says so. Written only when true.
    bool history_missing = false;
    // Why it is missing (history::missing_record_cause); written only with `history_missing`.
    std::string history_missing_cause;
};

constexpr auto wire_table(std::type_identity<PermanentDeleteResult>) {
    using R = PermanentDeleteResult;
    using shared::field;
    return shared::record("PermanentDeleteResult", field("removedPaths", &R::removed_paths),
                          field("failed", &R::failed), field("releasedBytes", &R::released_bytes),
                          field("releasedBytesIsEstimate", &R::released_bytes_is_estimate).defaulted(),
                          field("historyMissing", &R::history_missing).defaulted(),
                          field("historyMissingCause", &R::history_missing_cause).defaulted());
}

constexpr auto wire_omitted_defaults(std::type_identity<PermanentDeleteResult>) {
    return std::array<std::string_view, 3>{"releasedBytesIsEstimate", "historyMissing", "historyMissingCause"};
}

}  // namespace quillfern::core::storage::permanent_delete
