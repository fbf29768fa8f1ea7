#pragma once
// The exchange with the elevated settings helper, the same on both sides: two JSON message files
// in the temporary folder named by a per-batch nonce (the request the desktop process writes, the
// response the helper writes), their strict compact encoding, the request digest that travels on
// the command line, and the parent's reading of the response items.
#include "core/filesystem/windows_path.hpp"
#include "core/settings/system_settings_port.hpp"
#include "core/shared/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::platform::windows::system_settings_helper {

inline constexpr std::string_view protocol_name = "quillfern-system-settings-helper-v2";
inline constexpr std::string_view helper_switch = "--quillfern-system-settings-helper-v2";
inline constexpr std::size_t max_batch_items = 256;
inline constexpr std::uint64_t max_message_bytes = 1'048'576;
inline constexpr std::string_view log_target = "quillfern_platform::system_settings_helper";

struct HelperRequest {
    std::string protocol;
    std::string nonce;
    std::vector<core::settings::PlatformSystemSettingChangeRequest> items;
    bool operator==(const HelperRequest&) const = default;
};

// A success carries `outcome`; a failure carries `error_code` and whether it may have changed the
// setting. The failure's message never travels.
struct HelperResponseItem {
    std::optional<core::settings::PlatformSystemSettingChangeResult> outcome;
    std::optional<core::shared::PlatformErrorKind> error_code;
    bool mutation_possible = false;
    bool operator==(const HelperResponseItem&) const = default;
};

struct HelperResponse {
    std::string protocol;
    std::string nonce;
    std::vector<HelperResponseItem> items;
    bool operator==(const HelperResponse&) const = default;
};

// Compact JSON, keys in their fixed order.
std::string write_request(const HelperRequest& request);
std::string write_response(const HelperResponse& response);
// Strict: no unknown, repeated or missing key (only "outcome" and "errorCode" may be left out,
// counting as null); each record may also be the array of its member values in order; only
// whitespace may follow the document.
std::expected<HelperRequest, std::string> read_request(std::string_view bytes);
std::expected<HelperResponse, std::string> read_response(std::string_view bytes);

// The response item of a per-item result (the message dropped).
HelperResponseItem response_item_of(const core::settings::PlatformSystemSettingChangeOutcome& outcome);
// The parent's per-item results of the response items.
std::vector<core::settings::PlatformSystemSettingChangeOutcome> map_response_items(const std::vector<HelperResponseItem>& items);

// 32 lowercase hex digits, different for every batch of every process.
std::string next_nonce();
// Exactly 32 ASCII hex digits, either case.
bool nonce_well_formed(std::string_view nonce);
// The plain BLAKE3 digest of the bytes, 64 lowercase hex digits.
std::string request_digest(std::string_view bytes);

// (request path, response path) in the calling process's temporary folder.
core::shared::PlatformResult<std::pair<core::filesystem::WindowsPath, core::filesystem::WindowsPath>> message_paths(std::string_view nonce);

// The path between double quotes; refuses text that is not UTF-8 or holds a quote or a line break.
core::shared::PlatformResult<std::string> quote_path_argument(std::string_view path);

}  // namespace quillfern::platform::windows::system_settings_helper
