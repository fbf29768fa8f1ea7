/*
 * Answers a request for file icons with one JSON object. The decoded requests are translated to
 * the platform layer's types and resolved in a blocking run, together with an optional cache
 * folder. The completion callback logs the counts, then serializes the resolution. Images travel
 * apart from the paths: an assignment names its icon by key, and the asset with that key holds the
 * PNG as a data URL.
 */
#include "app/commands/file_icons.hpp"

#include "app/commands/arguments.hpp"
#include "app/shell/app_dirs.hpp"
#include "core/shared/base64.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/machine.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

namespace quillfern::app::commands::file_icons {

namespace {
// Indexed by the numeric value of the platform enums in the wire functions, without a bounds
// check, so the order here must follow the enumerators there.
const std::vector<std::string_view> item_kind_names = {"file", "directory"};
const std::vector<std::string_view> mode_names = {"automatic", "generic", "path"};

namespace file_icon = platform::file_icon;

// Maps by enumerator rather than by cast, so the command's enums and the platform's may be
// numbered differently. Whatever is not Directory becomes File, and whatever is neither Generic
// nor Path becomes Automatic.
file_icon::FileIconRequest to_platform(const FileIconRequest& request) {
    return {request.path, request.kind == FileIconItemKind::Directory ? file_icon::FileIconItemKind::Directory : file_icon::FileIconItemKind::File,
            request.mode == FileIconMode::Generic ? file_icon::FileIconMode::Generic
            : request.mode == FileIconMode::Path  ? file_icon::FileIconMode::Path
                                                  : file_icon::FileIconMode::Automatic};
}

std::string_view wire(file_icon::FileIconItemKind kind) { return item_kind_names[static_cast<std::size_t>(kind)]; }
std::string_view wire(file_icon::FileIconMode mode) { return mode_names[static_cast<std::size_t>(mode)]; }

// The cache folder: the application's local data directory, then "cache" and "file-icons".
std::optional<std::filesystem::path> cache_directory() {
    // A missing data folder does not fail the request: the warning is logged and the icons are
    // resolved with no cache folder given.
    auto local = shell::local_app_data_dir();
    if (!local) {
        core::log::warn(log_target, "file_icon_cache_path_unavailable error={}", local.error());
        return std::nullopt;
    }
    return *local / "cache" / "file-icons";
}

}  // namespace

std::string serialize_response(const file_icon::FileIconResolution& resolution) {
    nlohmann::ordered_json assignments = nlohmann::ordered_json::array();
    for (const auto& assignment : resolution.assignments)
        assignments.push_back({{"path", assignment.path}, {"kind", wire(assignment.kind)}, {"mode", wire(assignment.mode)},
                               {"iconKey", assignment.icon_key}});
    nlohmann::ordered_json assets = nlohmann::ordered_json::array();
    for (const auto& asset : resolution.assets)
        assets.push_back({{"iconKey", asset.icon_key}, {"dataUrl", "data:image/png;base64," + core::shared::base64::encode(asset.png)}});
    nlohmann::ordered_json answer;
    answer["assignments"] = std::move(assignments);
    answer["assets"] = std::move(assets);
    // Strict handling makes dump throw on text that is not valid UTF-8, such as a malformed path,
    // instead of replacing bytes; get_file_icons catches this.
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

void get_file_icons(Invocation& invocation) {
    auto args = decode_arguments<GetFileIconsArgs>(invocation);
    if (!args) return;
    std::vector<file_icon::FileIconRequest> requests;
    requests.reserve(args->requests.size());
    for (const auto& request : args->requests) requests.push_back(to_platform(request));
    // Taken before the list is moved away, and used just for the log line. The resolver still
    // receives the full list.
    const std::size_t requested = std::min(requests.size(), file_icon::request_limit);
    auto directory = cache_directory();
    // Started before the run is handed over, so the logged time includes any wait before the work
    // begins.
    const auto started = std::chrono::steady_clock::now();
    error::run_blocking(
        invocation.command(),
        [requests = std::move(requests), directory = std::move(directory)]() -> error::CommandResult<file_icon::FileIconResolution> {
            return file_icon::resolve_file_icons(*platform::win32::shell(), *platform::win32::files(), requests, directory);
        },
        [invocation = std::move(invocation), requested, started](error::CommandResult<file_icon::FileIconResolution> outcome) mutable {
            if (!outcome) {
                invocation.fail(std::move(outcome.error()));
                return;
            }
            const auto elapsed = core::shared::elapsed_ms(started);
            core::log::info(log_target,
                            "file_icons_loaded requested={} identities={} assignments={} assets={} cache_hits={} system_lookups={} elapsed_ms={}",
                            requested, outcome->identities, outcome->assignments.size(), outcome->assets.size(), outcome->cache_hits,
                            outcome->system_lookups, elapsed);
            // Declared outside the try block so that succeed is called outside it as well; an
            // exception from answering is then not mistaken for a serialization failure and
            // answered a second time.
            std::string body;
            try {
                body = serialize_response(*outcome);
            } catch (const std::exception& failure) {
                invocation.reject(failure.what());
                return;
            }
            invocation.succeed(std::move(body));
        });
}

}  // namespace quillfern::app::commands::file_icons
