#pragma once
// Rendering application pictures that are not cached: one run of Windows PowerShell (the pinned
// system copy, through the controlled runner) with the embedded icon decode script, which reads
// the requests as JSON on its standard input, draws each source on a 128 x 128 canvas and
// answers a JSON array of {source, data} with the PNG as Base64.
#include <chrono>
#include <cstdint>
#include <map>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::services::application_icon {

inline constexpr std::string_view windows_log_target = "quillfern_lib::services::application_icon::windows";

struct ApplicationIcon {
    std::string path;
    std::string data_url;
    bool operator==(const ApplicationIcon&) const = default;
};

struct PendingIconDecode {
    std::string requested;
    std::string source;
    std::string key;
    std::optional<std::string> background;
};

struct IconDecodeResult {
    std::string source;
    std::string data;
};

using DecodedIcons = std::map<std::string, std::vector<std::uint8_t>, std::less<>>;

// What bounds one run of the script: the time until it has exited and the bytes kept of each
// stream (more ends the run).
struct DecodeLimits {
    std::chrono::milliseconds timeout{30'000};
    std::uint64_t max_stdout_bytes = 96ull * 1024 * 1024;
    std::uint64_t max_stderr_bytes = 256ull * 1024;
};

inline constexpr std::uint64_t largest_decoded_icon = 2'097'152;

// The script as PowerShell receives it after "-Command".
std::string_view icon_decode_script();

// The script's input: [{"source": ..., "background": ... | null}, ...], compact.
std::string decode_request_json(const std::vector<PendingIconDecode>& pending);

// The script's output: a JSON array of objects with string "source" and "data" (other keys
// ignored); a missing, repeated or non-string key, or anything else, is the parser's error text.
std::expected<std::vector<IconDecodeResult>, std::string> parse_decode_output(std::string_view output);

// Keeps results whose data is canonical Base64 of 8 bytes to 2 MiB beginning with the PNG
// signature; a later result of the same source replaces an earlier one.
DecodedIcons collect_decoded_icons(const std::vector<IconDecodeResult>& results);

// Runs the script once for all pending entries; an empty map on any failure of the run.
DecodedIcons decode_icons(const std::vector<PendingIconDecode>& pending, const DecodeLimits& limits = {});

ApplicationIcon png_data_url(std::string requested, std::span<const std::uint8_t> png);

}  // namespace quillfern::app::services::application_icon
