/*
 * Runs one elevated exchange from command line to response file. run_helper_process parses the
 * arguments, holds the request file, lets run_helper check and apply the request, then writes the
 * outcomes. The checks run from the outside in (file entry, digest, message, nonce, paths, batch
 * size), and all of them come before the first setting changes, so a refused request leaves the
 * settings as they were. After that point failures are recorded per item.
 */
#include "platform/helpers/system_settings_helper/helper_mode.hpp"

#include "core/filesystem/windows_path.hpp"
#include "core/shared/unicode.hpp"
#include "platform/helpers/message_files.hpp"
#include "platform/windows/system_settings/apply.hpp"
#include "platform/windows/system_settings/bindings.hpp"
#include "platform/windows/system_settings/helper_messages.hpp"

namespace quillfern::platform::windows::system_settings_helper {

namespace {

namespace fs = core::filesystem;
using core::settings::PlatformSystemSettingChangeOutcome;
using core::settings::PlatformSystemSettingChangeRequest;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

// Checks the shape only, 64 hex digits in either case; run_helper compares the value with the
// digest of the bytes it read.
bool digest_well_formed(std::string_view digest) {
    if (digest.size() != 64) return false;
    for (char c : digest)
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'))) return false;
    return true;
}

}  // namespace

core::shared::PlatformResult<HelperArguments> parse_arguments(const std::vector<std::string>& arguments) {
    // The indexes 2 to 4 below rely on this count; elements 0 and 1 are not examined here.
    if (arguments.size() != 5) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system settings helper argument count is invalid");
    if (!core::shared::unicode::is_valid_utf8(arguments[4]))
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system settings helper request digest is invalid");
    HelperArguments parsed{fs::WindowsPath(arguments[2]), fs::WindowsPath(arguments[3]), arguments[4]};
    // Relative paths would depend on the working directory of the elevated process, and equal
    // paths would aim the response at the request file.
    if (!parsed.request_path.is_absolute() || !parsed.response_path.is_absolute() ||
        fs::same_components(parsed.request_path, parsed.response_path))
        return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "system settings helper paths are invalid");
    if (!digest_well_formed(parsed.request_digest))
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system settings helper request digest is invalid");
    return parsed;
}

std::vector<PlatformSystemSettingChangeOutcome> apply_items(const std::vector<PlatformSystemSettingChangeRequest>& items) {
    std::vector<PlatformSystemSettingChangeOutcome> outcomes;
    outcomes.reserve(items.size());
    for (const auto& item : items) {
        const auto* binding = system_settings::find_binding(item.setting_id);
        if (binding == nullptr) {
            outcomes.push_back(core::shared::platform_failure(PlatformErrorKind::Unsupported, "system setting identifier is unsupported by the elevated helper"));
        } else if (!binding->requires_elevation) {
            // The helper never changes a setting the desktop process may change itself.
            outcomes.push_back(core::shared::platform_failure(PlatformErrorKind::Unsupported, "system setting does not require the elevated helper"));
        } else {
            // A failed change is stored like a successful one and the loop goes on, so one bad
            // item does not stop those after it.
            outcomes.push_back(system_settings::apply_change(item));
        }
    }
    return outcomes;
}

core::shared::PlatformResult<HelperResponse> run_helper(const HelperArguments& arguments) {
    if (auto entry = message_files::inspect_message_entry(arguments.request_path, max_message_bytes); !entry) {
        // Only a failure to inspect the entry carries a system error worth passing on; the other
        // steps mean that the file itself is unacceptable.
        if (entry.error().step == message_files::MessageFileStep::Inspect)
            return std::unexpected(PlatformError::from_io("inspect system settings helper request", entry.error().io));
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system settings helper request file is invalid");
    }
    auto bytes = read_message(arguments.request_path);
    if (!bytes) return std::unexpected(bytes.error());
    // Computed over the raw bytes before they are parsed, so a file that differs from the one
    // named at launch never reaches read_request.
    if (request_digest(*bytes) != arguments.request_digest)
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system settings helper request integrity check failed");
    auto request = read_request(*bytes);
    if (!request) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system settings helper message is invalid");
    if (request->protocol != protocol_name || !nonce_well_formed(request->nonce))
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system settings helper request protocol is invalid");
    // The paths are derived again from the nonce and both must match the command line, so the
    // arguments alone cannot send the response to another place. The nonce has to be well formed
    // before it is used for this.
    auto paths = message_paths(request->nonce);
    if (!paths || !fs::same_components(paths->first, arguments.request_path) || !fs::same_components(paths->second, arguments.response_path))
        return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "system settings helper message paths are invalid");
    // The last check before settings change: an oversized batch is refused whole, not cut down to
    // the limit.
    if (request->items.empty() || request->items.size() > max_batch_items)
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system settings helper request batch is invalid");
    // Repeating the request's nonce ties this response to its request.
    HelperResponse response{std::string(protocol_name), request->nonce, {}};
    for (const auto& outcome : apply_items(request->items)) response.items.push_back(response_item_of(outcome));
    return response;
}

core::shared::PlatformResult<void> run_helper_process(const std::vector<std::string>& arguments) {
    auto parsed = parse_arguments(arguments);
    if (!parsed) return std::unexpected(parsed.error());
    // Held (undeletable) until the helper ends, so that a sweep of stale message files started
    // meanwhile leaves this exchange alone; a request that cannot be held fails the inspection below.
    const auto held = message_files::hold_message_file(parsed->request_path);
    auto response = run_helper(*parsed);
    if (!response) return std::unexpected(response.error());
    const std::string document = write_response(*response);
    // The items have already been applied here, so an error from this line or from the write means
    // that no response was delivered, not that nothing changed.
    if (document.size() > max_message_bytes) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "system settings helper message is too large");
    auto written = write_message(parsed->response_path, document);
    if (!written) return std::unexpected(written.error());
    return {};
}

}  // namespace quillfern::platform::windows::system_settings_helper
