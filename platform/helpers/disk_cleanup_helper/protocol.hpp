#pragma once
// The disk clean-up helper's protocol: the six-entry command line the application starts the
// elevated helper with, the one response the helper sends back over a loopback connection (compact
// JSON of at most 16,384 bytes, read strictly), the one-time token that ties both to one launch,
// and the name of the cancellation event. Before the response, an execution tells how far it has
// come in messages of the same form, one connection each, with a payload of the kind "progress".
//
// The event name is the 28-character prefix followed by 64 hexadecimal digits derived one way
// from the token (BLAKE3 in key-derivation mode). Event names can be listed by any process of the
// session, while the token is the response's only authenticator: the name must not reveal it.
#include "core/cleanup/disk_cleanup_port.hpp"
#include "core/shared/error.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillfern::platform::disk_cleanup_helper {

inline constexpr std::string_view helper_switch = "--quillfern-disk-cleanup-helper-v2";
inline constexpr std::string_view protocol_value = "quillfern-disk-cleanup-helper-v2";
inline constexpr std::string_view event_name_prefix = "Local\\Quillfern-DiskCleanup-";
inline constexpr std::string_view event_name_context = "quillfern disk-cleanup-helper event v2";
inline constexpr std::size_t response_limit = 16'384;
inline constexpr std::size_t token_length = 64;

enum class HelperAction : std::uint8_t { Estimate, Execute };
std::string_view action_text(HelperAction action);  // "estimate", "execute"

struct HelperArguments {
    HelperAction action = HelperAction::Estimate;
    std::uint16_t response_port = 0;
    std::string response_token;
    std::uint32_t parent_process_id = 0;
};

enum class HelperErrorCode : std::uint8_t { InvalidData, OperationFailed };

struct EstimatePayload {
    core::cleanup::DiskCleanupAvailability availability = core::cleanup::DiskCleanupAvailability::Limited;
    std::uint64_t bytes = 0;
    std::uint64_t item_count = 0;
    std::uint64_t elapsed_ms = 0;
    bool operator==(const EstimatePayload&) const = default;
};
struct ExecutionPayload {
    core::cleanup::DiskCleanupExecutionStatus status = core::cleanup::DiskCleanupExecutionStatus::Failed;
    std::uint64_t bytes_expected = 0;
    std::uint64_t released_bytes = 0;
    std::uint64_t affected_item_count = 0;
    std::uint64_t failed_item_count = 0;
    bool operator==(const ExecutionPayload&) const = default;
};
struct ErrorPayload {
    HelperErrorCode code = HelperErrorCode::OperationFailed;
    bool operator==(const ErrorPayload&) const = default;
};
// How far an execution has come, sent before its one response (each on a connection of its own,
// in the response's form): what stays known of the work when the helper ends without answering.
struct ProgressPayload {
    std::uint64_t bytes_expected = 0;
    std::uint64_t released_bytes = 0;
    std::uint64_t affected_item_count = 0;
    std::uint64_t failed_item_count = 0;
    bool operator==(const ProgressPayload&) const = default;
};
using HelperPayload = std::variant<EstimatePayload, ExecutionPayload, ErrorPayload, ProgressPayload>;

struct HelperResponse {
    std::string protocol{protocol_value};
    std::string token;
    HelperPayload payload;
    bool operator==(const HelperResponse&) const = default;
};

// Compact JSON: protocol, token, payload; inside the payload `kind` first, then the variant's
// fields in their order, snake_case keys, camelCase enumeration texts.
std::string encode_response(const HelperResponse& response);
// The strict reader: whitespace between tokens and after the object only; every key known,
// present and given once; integers 0 to 2^64 - 1 without fraction, exponent or sign; enumeration
// texts exact. The failure is a short description (never shown outside tests).
std::expected<HelperResponse, std::string> decode_response(std::string_view bytes);

// The helper's command line (program path first), checked in order: six entries, the action,
// the port, the token, the parent process id; each failure is invalidData with its own text.
core::shared::PlatformResult<HelperArguments> parse_arguments(const std::vector<std::string>& arguments);

// A launch's token comes from core::shared::generate_secret_token (64 lower-case hexadecimal
// digits).

// The prefix followed by the digits derived from the token as given (either case).
std::string event_name(std::string_view token);

// invalidData and invalidPath become "invalidData"; every other kind "operationFailed".
HelperErrorCode error_code_of(core::shared::PlatformErrorKind kind);
// The parent's side: "invalidData" is invalidData, "operationFailed" operationFailed.
core::shared::PlatformErrorKind error_kind_of(HelperErrorCode code);

}  // namespace quillfern::platform::disk_cleanup_helper
