/*
 * Carries a batch of startup changes to an elevated helper process and brings back one result for
 * each change. `apply_elevated_batch` writes the request, starts the helper through
 * `launch_elevated`, waits for it to end, then reads and validates the response. A fresh nonce
 * ties file names, request and response together, and a digest on the command line ties the helper
 * to the exact request bytes. Errors record whether the helper may already have changed something:
 * failures before it starts do not say so, later ones do.
 */
#include "platform/helpers/startup_helper/parent_side.hpp"

#include "core/shared/digest.hpp"
#include "core/shared/log.hpp"
#include "platform/helpers/helper_executable.hpp"
#include "platform/helpers/message_files.hpp"
#include "platform/helpers/startup_helper/protocol.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/processes.hpp"
#include "platform/win32/shell.hpp"
#include "platform/windows/elevation_requests.hpp"
#include "platform/windows/startup/artifact_digest.hpp"

#include <set>

namespace quillfern::platform::windows::startup_helper {

namespace fs = core::filesystem;
namespace log = core::log;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::shared::PlatformResult;
using core::startup::PlatformStartupChange;
using core::startup::PlatformStartupChangeResult;

namespace {

constexpr int sw_hide = 0;


PlatformResult<fs::WindowsPath> helper_executable(const LaunchOptions& options) {
    return helpers::helper_executable(options.executable, "startup helper");
}

// The request as written, or the failure of writing it (nothing is left behind then).
PlatformResult<std::pair<message_files::MessageFile, std::string>> write_request(const std::vector<PlatformStartupChange>& changes,
                                                                               std::string_view nonce, const fs::WindowsPath& path) {
    HelperRequest request{std::string(protocol_name), std::string(nonce), {}};
    request.items.reserve(changes.size());
    // Each item carries a digest of the startup item as the caller knew it, which the helper
    // passes on as the expected state. The order of `changes` is kept, because the results are
    // matched by position.
    for (const auto& change : changes)
        request.items.push_back({change.source_id, change.provider_item_id, artifact_digest(change.item), wire_desired_state(change.desired_state)});
    auto text = encode_request(request);
    if (!text) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "serialize startup helper request failed");
    // The helper reads no more than the limit: a longer request is never written.
    if (text->size() > message_limit) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper message exceeds its size limit");
    using message_files::MessageFileStep;
    auto written = message_files::write_message_file(path, std::as_bytes(std::span(*text)), fs::share_mode::read);
    if (!written) {
        // There is nothing to clean up here, since `write_message_file` removes what it created
        // when it fails. The default branch stands for a failed write.
        switch (written.error().step) {
            case MessageFileStep::Create: return std::unexpected(PlatformError::from_io("create startup helper request", written.error().io));
            case MessageFileStep::Flush: return std::unexpected(PlatformError::from_io("persist startup helper request", written.error().io));
            default: return core::shared::platform_failure(PlatformErrorKind::InvalidData, "serialize startup helper request failed");
        }
    }
    // Computed from the text in memory, not read back from the file, so the digest describes what
    // was meant to be written. It reaches the helper on the command line, apart from the file it
    // vouches for.
    auto digest = request_digest(std::as_bytes(std::span(*text)));
    return std::pair{std::move(*written), std::move(digest)};
}

}  // namespace

// Returns success only after the helper has ended with exit code 0. The executable and both quoted
// paths are settled first, so a bad one fails before the elevation prompt appears.
PlatformResult<void> launch_elevated(const fs::WindowsPath& request, const fs::WindowsPath& response, std::string_view digest,
                                     const LaunchOptions& options) {
    auto executable = helper_executable(options);
    if (!executable) return std::unexpected(executable.error());
    // A temporary folder's path can contain spaces, and unquoted it would split into several
    // arguments and break the helper's count of five. The digest needs no quotes, being
    // hexadecimal digits only.
    auto quoted_request = quote_path_argument(request.text());
    if (!quoted_request) return std::unexpected(quoted_request.error());
    auto quoted_response = quote_path_argument(response.text());
    if (!quoted_response) return std::unexpected(quoted_response.error());

    win32::ShellExecuteRequest launch;
    launch.verb = std::string(win32::shell_verb::runas);
    launch.file = *executable;
    // The order is a contract with `parse_arguments`, which reads the request at index 2, the
    // response at 3 and the digest at 4.
    launch.parameters = std::string(helper_switch) + " " + *quoted_request + " " + *quoted_response + " " + std::string(digest);
    // Without this flag the shell returns no process handle, and there would be nothing to wait
    // for.
    launch.mask = win32::see_mask_nocloseprocess;
    launch.show = sw_hide;
    launch.end_with_caller = true;
    auto started = win32::shell()->shell_execute_ex(launch);
    // The helper did not start, for instance because the prompt was declined, so this failure does
    // not claim possible changes.
    if (!started)
        return core::shared::platform_failure(elevation_launch_failure_kind(started.error()),
                       elevation_launch_failure_message("startup helper elevation request failed", started.error()));
    // The launch was accepted but cannot be followed: the helper may be at work, so the failure is
    // marked as possibly having changed something.
    if (!started->process) return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "startup helper process handle is unavailable", true);
    // The response must not be read earlier, because the helper creates it only at the end of its
    // run.
    auto exit_code = started->process->wait();
    started->process.reset();
    // A nonzero exit code does not tell whether the helper failed before or after applying the
    // batch, and neither does a failed wait, so both are marked as possible changes.
    if (!exit_code || *exit_code != 0) return core::shared::platform_failure(PlatformErrorKind::OperationFailed, "startup helper process failed", true);
    return {};
}

PlatformResult<std::vector<PlatformStartupChangeResult>> apply_elevated_batch(const std::vector<PlatformStartupChange>& changes,
                                                                            const LaunchOptions& options) {
    if (changes.empty() || changes.size() > batch_limit) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper batch size is invalid");
    // Serves only to count distinct sources for the log: three changes from two sources give
    // item_count 3 and source_count 2. The views borrow from `changes`, which outlives the set.
    std::set<std::string_view> sources;
    for (const auto& change : changes) sources.insert(change.source_id);
    const std::size_t item_count = changes.size();
    const std::size_t source_count = sources.size();
    log::info(log_target, "startup_helper_change_started item_count={} source_count={}", item_count, source_count);

    const std::string nonce = make_nonce();
    auto paths = message_paths(nonce);
    if (!paths) return std::unexpected(paths.error());
    // Returning directly is enough up to here, since a failed write leaves no request to remove.
    // Once this succeeds, the cleanup below has to run.
    auto written = write_request(changes, nonce, paths->request);
    if (!written) return std::unexpected(written.error());
    message_files::MessageFile& request_file = written->first;
    const std::string& digest = written->second;

    // The request stays open, unwritable and undeletable for others, until the helper has ended.
    auto exchanged = [&]() -> PlatformResult<HelperResponse> {
        // The steps sit in a function called on the spot so that their early returns all lead to
        // the cleanup after it, instead of leaving `apply_elevated_batch` with the files still in
        // place.
        if (auto launched = launch_elevated(paths->request, paths->response, digest, options); !launched)
            return std::unexpected(launched.error());
        // From here on the helper has run: whatever fails may follow changes it made.
        auto bytes = read_message(paths->response);
        if (!bytes) {
            // `read_message` knows nothing about the helper and cannot set this itself. A missing
            // response after exit code 0 still means that the batch may have been applied.
            bytes.error().mutation_possible = true;
            return std::unexpected(std::move(bytes.error()));
        }
        auto response = parse_response(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
        if (!response) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper message is invalid", true);
        return std::move(*response);
    }();
    // The close must come first: this handle shares reading only, so deleting the request while it
    // is open would fail with a sharing violation. The response may not exist, which the removal
    // tolerates.
    request_file.close();
    message_files::remove_message_file(paths->request);
    message_files::remove_message_file(paths->response);

    // The log receives a digest of the message, while its text goes only to the caller.
    // `mutation_state` repeats the flag set by whichever step failed.
    if (!exchanged) {
        auto error = std::move(exchanged.error());
        log::warn(log_target,
                  "startup_helper_change_failed item_count={} source_count={} failure_stage=launch_or_response reason={} mutation_state={} "
                  "diagnostic_digest={}",
                  item_count, source_count, core::shared::platform_error_kind_name(error.kind), error.mutation_possible ? "MayHaveChanged" : "NotAttempted",
                  core::shared::hex_lower(core::shared::blake3(error.message)));
        return std::unexpected(std::move(error));
    }
    // The helper copies the nonce from the request into its response, so a different value means
    // the response does not belong to this batch. The helper has already reported success by then,
    // hence the possible changes.
    if (exchanged->protocol != protocol_name || exchanged->nonce != nonce) {
        log::warn(log_target,
                  "startup_helper_change_failed item_count={} source_count={} failure_stage=response_validation reason=InvalidData "
                  "validation_reason=correlation_mismatch",
                  item_count, source_count);
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper response correlation failed", true);
    }
    // Checked before the mapping because response items are matched to changes by position; a
    // shorter or longer list could not be assigned.
    if (exchanged->items.size() != item_count) {
        log::warn(log_target,
                  "startup_helper_change_failed item_count={} source_count={} failure_stage=response_validation reason=InvalidData "
                  "validation_reason=result_count_mismatch response_item_count={}",
                  item_count, source_count, exchanged->items.size());
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper response item count is invalid", true);
    }
    // An item counts as failed if it lacks an outcome or has an error code, so one with both is a
    // failure too. Three items with one error code are logged as 2 succeeded and 1 failed.
    std::size_t failed = 0;
    for (const auto& item : exchanged->items)
        if (!item.outcome || item.error_code) ++failed;
    log::info(log_target, "startup_helper_change_finished item_count={} source_count={} succeeded_count={} failed_count={}", item_count,
              source_count, item_count - failed, failed);
    // Failed items do not fail the batch: the caller gets them in the returned list, each in the
    // place of its change.
    return map_response_items(exchanged->items);
}

}  // namespace quillfern::platform::windows::startup_helper
