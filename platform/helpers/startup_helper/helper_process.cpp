/*
 * Runs the elevated side of one exchange: it validates the command line, reads and verifies the
 * request, applies the batch and writes the response. `run_helper_process` drives the sequence,
 * with `parse_arguments` checking the paths before `run_helper` opens the request. The checks that
 * can reject a request as a whole come before `apply_helper_batch`, the one step that changes
 * anything, so failing one of them leaves the system as it was. A failure of a single item is
 * different: it travels inside the response and the run still succeeds.
 */
#include "platform/helpers/startup_helper/helper_process.hpp"

#include "platform/helpers/message_files.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/startup/helper_batch.hpp"

#include <algorithm>

namespace quillfern::platform::windows::startup_helper {

namespace fs = core::filesystem;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::shared::PlatformResult;

namespace {

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// Must hold before the nonce goes to `message_paths`: with hexadecimal digits alone, no separator
// or dot can get into the names built from it.
bool valid_nonce(std::string_view nonce) { return nonce.size() == nonce_length && std::ranges::all_of(nonce, is_hex_digit); }

// The folder holding `path` exists and is `directory`, compared component by component.
bool lies_directly_in(const fs::WindowsPath& path, const fs::WindowsPath& directory) {
    // The text comparison comes first and is cheap; only a path that passes it causes a look at
    // the disk. A path without a parent is refused.
    auto parent = path.parent();
    if (!parent || !fs::same_components(*parent, directory)) return false;
    auto opened = win32::files()->create_file(*parent, fs::OpenRequest::entry_itself());
    if (!opened) return false;
    auto info = win32::files()->file_information(*opened);
    return info && info->is_directory() && !info->is_reparse_point();
}

}  // namespace

PlatformResult<HelperArguments> parse_arguments(const std::vector<std::string>& arguments) {
    // The five are the program, the helper switch, the request path, the response path and the
    // digest, at indexes 0 to 4.
    if (arguments.size() != 5) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper argument count is invalid");
    HelperArguments parsed{fs::WindowsPath(arguments[2]), fs::WindowsPath(arguments[3]), arguments[4]};
    if (!parsed.request.is_absolute() || !parsed.response.is_absolute() || fs::same_components(parsed.request, parsed.response))
        return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "startup helper message paths are invalid");
    // A temporary folder that cannot be determined gives the same failure as a path outside it.
    auto temporary = temporary_directory();
    if (!temporary || !lies_directly_in(parsed.request, *temporary) || !lies_directly_in(parsed.response, *temporary))
        return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "startup helper messages are outside the temporary directory");
    if (!is_request_digest(parsed.request_digest)) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper request digest is invalid");
    return parsed;
}

PlatformResult<HelperResponse> run_helper(const HelperArguments& arguments) {
    using message_files::MessageFileStep;
    // A failed look at the entry keeps its system error. An entry that is not a plain file or is
    // too long has no such error and becomes InvalidData.
    if (auto inspected = message_files::inspect_message_entry(arguments.request, message_limit); !inspected) {
        if (inspected.error().step == MessageFileStep::Inspect)
            return std::unexpected(PlatformError::from_io("inspect startup helper request", inspected.error().io));
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper request file is invalid");
    }
    auto bytes = read_message(arguments.request);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    // The exact bytes the application wrote, before anything reads them as a request.
    if (request_digest(*bytes) != arguments.request_digest)
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper request digest does not match");
    // Parses the same buffer the digest was computed from; reading the file again here would parse
    // bytes that were never compared. The view borrows from `bytes` and is not null-terminated.
    auto request = parse_request(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()));
    if (!request) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper message is invalid");
    if (request->protocol != protocol_name || !valid_nonce(request->nonce))
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper request protocol is invalid");
    // The paths are derived again from the nonce inside the verified request and compared with the
    // command line. A request paired with the response path of another exchange is refused here,
    // although both lie in the right folder.
    auto expected = message_paths(request->nonce);
    if (!expected) return std::unexpected(std::move(expected.error()));
    if (!fs::same_components(arguments.request, expected->request) || !fs::same_components(arguments.response, expected->response))
        return core::shared::platform_failure(PlatformErrorKind::InvalidPath, "startup helper message names do not match the request nonce");

    // The whole batch is translated before any of it is applied, so one unknown desired state in
    // the last item rejects the request instead of leaving the earlier items changed.
    std::vector<windows::startup::HelperRequestItem> items;
    items.reserve(request->items.size());
    for (const auto& item : request->items) {
        auto desired = desired_state_of(item.desired_state);
        if (!desired) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper batch payload is invalid");
        items.push_back({item.source_id, item.provider_item_id, item.expected_artifact_digest, *desired});
    }
    // The parent applies the same bounds before it writes, but the helper does not rely on that.
    if (items.empty() || items.size() > batch_limit) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper batch payload is invalid");

    // The response is created new at the end; a name that is taken already fails the run before
    // anything changes.
    if (auto existing = win32::files()->create_file(arguments.response, fs::OpenRequest::entry_itself()); existing)
        return std::unexpected(PlatformError::from_io("create startup helper response", core::shared::IoError::from_windows(80)));

    // From this call on changes may exist. A later failure produces no response, and the parent
    // then reports that the system may have changed.
    auto results = windows::startup::apply_helper_batch(items);
    // Results are tied to the requested items by position alone, so a missing or extra one would
    // shift the outcomes onto the wrong items.
    if (results.size() != items.size())
        return core::shared::platform_failure(PlatformErrorKind::InvalidData, "startup helper platform batch result count is invalid");
    HelperResponse response{std::string(protocol_name), request->nonce, {}};
    response.items.reserve(results.size());
    // Each response item gets either an outcome or an error code, not both. With two items of
    // which the second fails, the response has an outcome, then an error code, and the run
    // succeeds.
    for (const auto& result : results) {
        if (result)
            response.items.push_back({WireOutcome{wire_configured_state(result->previous_state), wire_configured_state(result->configured_state),
                                                  result->verified},
                                      std::nullopt});
        else
            response.items.push_back({std::nullopt, error_code_of(result.error().kind)});
    }
    return response;
}

// The hold on the request lasts until this function returns, which is after the response has been
// written. A sweep therefore finds the exchange live during the whole span in which a response can
// appear.
PlatformResult<void> run_helper_process(const std::vector<std::string>& arguments) {
    auto parsed = parse_arguments(arguments);
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    // Held (undeletable) until the helper ends, so that a sweep of stale message files started
    // meanwhile leaves this exchange alone; a request that cannot be held fails the inspection below.
    const auto held = message_files::hold_message_file(parsed->request);
    auto response = run_helper(*parsed);
    if (!response) return std::unexpected(std::move(response.error()));
    auto text = encode_response(*response);
    if (!text) return core::shared::platform_failure(PlatformErrorKind::InvalidData, "serialize startup helper response failed");
    using message_files::MessageFileStep;
    // Unlike the request, the response is not guarded by its handle, so everything is shared. If
    // writing or flushing fails, `write_message_file` tries to remove the partial file.
    auto written = message_files::write_message_file(parsed->response, std::as_bytes(std::span(*text)), core::filesystem::share_mode::all);
    if (!written) {
        // Only Create, Write and Flush can come back from writing, so the default branch stands
        // for a failed write.
        switch (written.error().step) {
            case MessageFileStep::Create: return std::unexpected(PlatformError::from_io("create startup helper response", written.error().io));
            case MessageFileStep::Flush: return std::unexpected(PlatformError::from_io("persist startup helper response", written.error().io));
            default: return core::shared::platform_failure(PlatformErrorKind::InvalidData, "serialize startup helper response failed");
        }
    }
    written->close();
    return {};
}

}  // namespace quillfern::platform::windows::startup_helper
