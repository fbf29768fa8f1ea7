#pragma once
// The startup helper's protocol, shared by the application and the elevated helper process (the
// same executable): the switch and protocol name, the request and response files in the user's
// temporary folder named by the batch nonce, their records and strict reading, the BLAKE3 digest
// of the request bytes that travels on the helper's command line, and the mapping of response
// items to per-change results.
//
// The command line is: the executable, the switch, the request path, the response path and the
// request digest (64 lower-case hexadecimal digits). The helper checks the digest over the exact
// bytes it read before it parses them, so a request rewritten after the application wrote it is
// refused even by a helper that could still open it.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"
#include "core/startup/change_records.hpp"
#include "core/shared/wire_enum.hpp"

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::startup_helper {

inline constexpr std::string_view helper_switch = "--quillfern-startup-helper-v2";
inline constexpr std::string_view protocol_name = "quillfern-startup-helper-v2";
inline constexpr std::string_view log_target = "quillfern_platform::startup_helper";
inline constexpr std::size_t batch_limit = 128;
inline constexpr std::uint64_t message_limit = 1'048'576;
inline constexpr std::size_t nonce_length = 32;
inline constexpr std::size_t digest_length = 64;

// The wire's states; the position is the value's number.
enum class WireState : std::uint8_t { Enabled, Disabled, Removed, Unknown, NotApplicable };
// The wire names of the failure kinds, one for one with core::shared::PlatformErrorKind.
enum class HelperErrorCode : std::uint8_t {
    AccessDenied, UserCancelled, ItemChanged, InvalidData, InvalidPath, Io, OperationFailed, Unsupported,
};

}  // namespace quillfern::platform::windows::startup_helper

namespace quillfern::core::shared {
template <> struct WireNames<platform::windows::startup_helper::WireState> {
    static constexpr std::array<std::string_view, 5> names{"enabled", "disabled", "removed", "unknown", "notApplicable"};
};
template <> struct WireNames<platform::windows::startup_helper::HelperErrorCode> {
    static constexpr std::array<std::string_view, 8> names{"accessDenied", "userCancelled", "itemChanged", "invalidData",
                                                           "invalidPath",  "io",            "operationFailed", "unsupported"};
};
}  // namespace quillfern::core::shared

namespace quillfern::platform::windows::startup_helper {

struct HelperRequestItem {
    std::string source_id;
    std::string provider_item_id;
    std::string expected_artifact_digest;
    WireState desired_state = WireState::Enabled;
    friend bool operator==(const HelperRequestItem&, const HelperRequestItem&) = default;
};

struct HelperRequest {
    std::string protocol{protocol_name};
    std::string nonce;
    std::vector<HelperRequestItem> items;
    friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};

struct WireOutcome {
    WireState previous_state = WireState::Unknown;
    WireState configured_state = WireState::Unknown;
    bool verified = false;
    friend bool operator==(const WireOutcome&, const WireOutcome&) = default;
};

struct HelperResponseItem {
    std::optional<WireOutcome> outcome;
    std::optional<HelperErrorCode> error_code;
    friend bool operator==(const HelperResponseItem&, const HelperResponseItem&) = default;
};

struct HelperResponse {
    std::string protocol{protocol_name};
    std::string nonce;
    std::vector<HelperResponseItem> items;
    friend bool operator==(const HelperResponse&, const HelperResponse&) = default;
};

// Compact JSON, keys in record order, absent values as null. Fails only when memory runs out.
std::expected<std::string, std::string> encode_request(const HelperRequest& request);
std::expected<std::string, std::string> encode_response(const HelperResponse& response);
// Strict: every key known, present and given once (only "outcome" and "errorCode" may be left
// out, as null); enumeration words exact; each record also as the array of its values; nothing
// but whitespace after the document. The failure is a short description (never shown).
std::expected<HelperRequest, std::string> parse_request(std::string_view bytes);
std::expected<HelperResponse, std::string> parse_response(std::string_view bytes);

// 32 lower-case hexadecimal digits from the process id, the wall-clock time in nanoseconds and the
// next value of a process-wide counter that starts at 1.
std::string make_nonce();

struct MessagePaths {
    core::filesystem::WindowsPath request;
    core::filesystem::WindowsPath response;
};
// "quillfern-startup-<nonce>.request.json" and ".response.json" in `temporary_directory`, which
// must be absolute: "startup helper temporary directory is not absolute" (invalidPath).
core::shared::PlatformResult<MessagePaths> message_paths(std::string_view nonce, const core::filesystem::WindowsPath& temporary_directory);
// The same in this process's temporary folder (GetTempPath2W).
core::shared::PlatformResult<MessagePaths> message_paths(std::string_view nonce);
// The process's temporary folder; a failure of the query is reported as not absolute.
core::shared::PlatformResult<core::filesystem::WindowsPath> temporary_directory();

// A message file's bytes, at most 1,048,576 (a longer file, also one that grows while it is read,
// is "startup helper message exceeds its size limit"); I/O failures with the contexts "open
// startup helper message", "inspect startup helper message" and "read startup helper message".
// Links, junctions and directories are never read ("startup helper message is invalid").
core::shared::PlatformResult<std::vector<std::byte>> read_message(const core::filesystem::WindowsPath& path);

// The plain BLAKE3 digest of the bytes: 64 lower-case hexadecimal digits.
std::string request_digest(std::span<const std::byte> bytes);
// Exactly 64 lower-case hexadecimal digits.
bool is_request_digest(std::string_view text);

// A double quote, the path and a double quote; fails for text that is not UTF-8 or holds a line
// feed, a carriage return or a double quote.
core::shared::PlatformResult<std::string> quote_path_argument(std::string_view path);

// States between the wire and the platform records.
WireState wire_desired_state(core::startup::StartupDesiredState state);
std::optional<core::startup::StartupDesiredState> desired_state_of(WireState state);  // enabled, disabled, removed
WireState wire_configured_state(core::startup::StartupConfiguredState state);
core::startup::StartupConfiguredState configured_state_of(WireState state);  // "removed" reads as notApplicable
HelperErrorCode error_code_of(core::shared::PlatformErrorKind kind);
core::shared::PlatformErrorKind error_kind_of(HelperErrorCode code);

// One result per response item: an error code gives "startup helper rejected the requested change"
// with that kind; no outcome "startup helper returned no change outcome" (invalidData); else the
// outcome. The response does not carry whether a failed change touched its item, so every failure
// is MayHaveChanged.
std::vector<core::startup::PlatformStartupChangeResult> map_response_items(const std::vector<HelperResponseItem>& items);

}  // namespace quillfern::platform::windows::startup_helper
