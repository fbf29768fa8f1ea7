/*
 * Hands a batch of setting changes to an elevated process and turns its answer into outcomes. The
 * batch is written to a request file under a fresh nonce, the helper is started with both paths
 * and the digest of the written bytes, and its response file is read once it has exited with code
 * 0. Protocol, nonce and item count are compared with the request before the items are mapped.
 * Errors raised before the launch leave `mutation_possible` false; once the helper has run,
 * failures of the whole batch set it.
 */
#include "platform/helpers/helper_executable.hpp"
#include "platform/windows/system_settings/helper_parent.hpp"

#include "core/filesystem/file_system.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/processes.hpp"
#include "platform/win32/shell.hpp"
#include "platform/windows/elevation_requests.hpp"
#include "platform/windows/system_settings/helper_messages.hpp"
#include "platform/windows/system_settings/helper_protocol.hpp"

namespace quillfern::platform::windows::system_settings_helper {

namespace {

namespace fs = core::filesystem;
using core::settings::PlatformSystemSettingChangeOutcome;
using core::settings::PlatformSystemSettingChangeRequest;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using Batch = core::shared::PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>>;

PlatformError failure(PlatformErrorKind kind, std::string_view message, bool mutation_possible = false) {
    return PlatformError::make(kind, std::string(message), mutation_possible);
}

// Keeps the kind and message of an error and adds the mark that settings may already have changed.
// Reading the response comes after the helper has run, so a plain read error would otherwise look
// as if nothing had happened.
PlatformError after_launch(PlatformError error) {
    error.mutation_possible = true;
    return error;
}

// The executable started elevated: the chosen one, or this process's image (links refused).
core::shared::PlatformResult<fs::WindowsPath> helper_executable(const std::optional<fs::WindowsPath>& chosen) {
    return helpers::helper_executable(chosen, "system settings helper");
}

// Runs the helper on the written request and reads its response; the request file stays open
// (nobody else may change or replace it) until the helper has ended.
core::shared::PlatformResult<HelperResponse> run_helper_process(const fs::WindowsPath& request_path, const fs::WindowsPath& response_path,
                                                                std::string_view digest, const std::optional<fs::WindowsPath>& chosen) {
    auto executable = helper_executable(chosen);
    if (!executable) return std::unexpected(executable.error());
    // Both paths are quoted before anything is started, so a path that cannot be passed ends the
    // batch without an elevation prompt.
    auto quoted_request = quote_path_argument(request_path.text());
    if (!quoted_request) return std::unexpected(quoted_request.error());
    auto quoted_response = quote_path_argument(response_path.text());
    if (!quoted_response) return std::unexpected(quoted_response.error());

    win32::ShellExecuteRequest launch;
    launch.verb = std::string(win32::shell_verb::runas);
    launch.file = std::move(*executable);
    // The arguments are positional: switch, request path, response path, digest. The digest is 64
    // hex digits and needs no quotes.
    launch.parameters = std::string(helper_switch) + " " + *quoted_request + " " + *quoted_response + " " + std::string(digest);
    // Without this mask ShellExecuteEx returns no process handle, and there would be nothing to
    // wait on below.
    launch.mask = win32::see_mask_nocloseprocess;
    launch.show = win32::sw_hide;
    launch.end_with_caller = true;
    auto launched = win32::shell()->shell_execute_ex(launch);
    if (!launched)
        return std::unexpected(failure(elevation_launch_failure_kind(launched.error()),
                                       elevation_launch_failure_message("system settings helper elevation request failed", launched.error())));
    if (!launched->process) return std::unexpected(failure(PlatformErrorKind::OperationFailed, "system settings helper process handle is unavailable"));
    auto exit_code = launched->process->wait();
    launched->process.reset();
    // A failed wait and a nonzero exit code are treated alike: the response file is not read, and
    // the changes count as possibly made.
    if (!exit_code || *exit_code != 0)
        return std::unexpected(failure(PlatformErrorKind::OperationFailed, "system settings helper process failed", true));

    auto bytes = read_message(response_path);
    if (!bytes) return std::unexpected(after_launch(std::move(bytes.error())));
    auto response = read_response(*bytes);
    // The parser's own text is dropped for a fixed message; the mutation mark stays, since an
    // unreadable answer says nothing about what the helper did.
    if (!response) return std::unexpected(failure(PlatformErrorKind::InvalidData, "system settings helper message is invalid", true));
    return std::move(*response);
}

}  // namespace

Batch apply_elevated_batch(const std::vector<PlatformSystemSettingChangeRequest>& requests, const std::optional<fs::WindowsPath>& executable) {
    // Accepts 1 to 256 requests; an empty batch is an error here, not an empty result.
    if (requests.empty() || requests.size() > max_batch_items)
        return std::unexpected(failure(PlatformErrorKind::InvalidData, "system settings helper batch size is invalid"));
    const std::string nonce = next_nonce();
    auto paths = message_paths(nonce);
    if (!paths) return std::unexpected(paths.error());
    const auto& [request_path, response_path] = *paths;

    const std::string document = write_request({std::string(protocol_name), nonce, requests});
    if (document.size() > max_message_bytes) {
        message_files::remove_message_file(request_path);
        return std::unexpected(failure(PlatformErrorKind::InvalidData, "system settings helper message is too large"));
    }
    auto request_file = write_message(request_path, document);
    if (!request_file) return std::unexpected(request_file.error());
    // Taken over the same string that was written, so it matches the file byte for byte.
    const std::string digest = request_digest(document);

    auto response = run_helper_process(request_path, response_path, digest, executable);
    // Both files go on every path, before the response is looked at.
    request_file->close();
    message_files::remove_message_file(request_path);
    message_files::remove_message_file(response_path);
    if (!response) return std::unexpected(response.error());

    // The response has to repeat this batch's nonce, which ties it to this request and not to
    // another run.
    if (response->protocol != protocol_name || response->nonce != nonce)
        return std::unexpected(failure(PlatformErrorKind::InvalidData, "system settings helper response correlation failed", true));
    // Outcomes are matched to requests by position alone, so a different count would leave
    // requests without an answer or shift the pairing.
    if (response->items.size() != requests.size())
        return std::unexpected(failure(PlatformErrorKind::InvalidData, "system settings helper response item count is invalid", true));
    return map_response_items(response->items);
}

}  // namespace quillfern::platform::windows::system_settings_helper
