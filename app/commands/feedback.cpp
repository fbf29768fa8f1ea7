/*
 * Carries out three feedback requests: staging an attachment from a raw body and two headers,
 * discarding staged attachments by token, and submitting the feedback itself. All three handlers
 * use the same registered draft store, so a submission runs against the store that staging wrote
 * to. Each handler checks its input first, then passes the service work to a blocking run whose
 * completion callback owns the invocation and answers it. Service errors go through one mapping
 * that decides whether sending again can help.
 */
#include "app/commands/feedback.hpp"

#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include "app/commands/arguments.hpp"
#include "app/services/feedback_drafts.hpp"
#include "app/services/feedback_records.hpp"
#include "app/services/feedback_submission.hpp"
#include "app/shell/app_dirs.hpp"
#include "app/shell/identity.hpp"
#include "app/shell/os_info.hpp"

#include <algorithm>
#include <cstdint>

namespace quillfern::app::commands::feedback {

namespace {

// The cast makes bytes from 0x80 up compare as 128 to 255 even where plain char is signed. Line
// breaks and DEL (127) fail; empty text passes.
bool visible_ascii_or_tab(std::string_view text) {
    return std::ranges::all_of(text, [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte == '\t' || (byte >= 32 && byte <= 126);
    });
}

// Gives the six-bit value of a character, so 'b' is 27 and '9' is 61, or -1 outside the alphabet,
// which includes '+', '/' and the padding '='.
int base64url_value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '-') return 62;
    if (c == '_') return 63;
    return -1;
}

// Base64 with the URL-safe alphabet and no padding; unused trailing bits must be zero.
std::optional<std::string> decode_base64url_unpadded(std::string_view text) {
    // A character carries six bits, so one left over after groups of four cannot fill a byte; two
    // or three left over yield one or two bytes.
    if (text.size() % 4 == 1) return std::nullopt;
    std::string out;
    out.reserve(text.size() * 3 / 4);
    std::uint32_t buffer = 0;
    int bits = 0;
    for (char c : text) {
        const int value = base64url_value(c);
        if (value < 0) return std::nullopt;
        // Bits already written out drift up and fall off the top, which is well defined for an
        // unsigned type; the counter says how many low bits are still pending. For "QUI" the
        // values 16, 20 and 8 give 0x41 after the second character and 0x42 after the third, so
        // the result is "AB".
        buffer = (buffer << 6) | static_cast<std::uint32_t>(value);
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((buffer >> bits) & 0xFF));
        }
    }
    // A partial group leaves 4 or 2 bits over. "QUI" leaves 00 and passes, "QUJ" leaves 01 and is
    // refused, so two spellings cannot decode to the same bytes. With nothing left the mask is 0.
    if ((buffer & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}


namespace service = services::feedback;

std::optional<service::FeedbackDraftStore> draft_store() { return service::registered_draft_store(); }

}  // namespace
}  // namespace quillfern::app::commands::feedback

namespace quillfern::app::commands::error {
CommandError service_error_to_command_error(std::string_view operation, services::feedback::FeedbackError error) {
    using services::feedback::FeedbackError;
    // The general answer is built first: errors not listed below return it unchanged, and the
    // listed ones replace its code, retry flag and reason.
    CommandError result = app_error_to_command_error(operation, std::string(services::feedback::feedback_error_text(error)));
    // An attachment the service refuses for what it is stays refused however often it is sent again:
    // the screen says why.
    std::string_view reason;
    switch (error) {
        case FeedbackError::InvalidFeedbackAttachment: reason = "invalidAttachment"; break;
        case FeedbackError::TooManyFeedbackAttachments: reason = "tooManyAttachments"; break;
        case FeedbackError::FeedbackAttachmentTooLarge: reason = "attachmentTooLarge"; break;
        // A request the service refuses for what it holds (content length, category, address,
        // request id): sending it again cannot help.
        case FeedbackError::InvalidFeedbackSubmission: reason = "invalidFeedback"; break;
        default: return result;
    }
    result.code = CommandErrorCode::InvalidInput;
    result.retryable = false;
    result.details.insert_or_assign("reason", std::string(reason));
    return result;
}
}  // namespace quillfern::app::commands::error

namespace quillfern::app::commands::feedback {

// A missing or malformed header does not refuse the upload; it falls back to the default name.
// UTF-8 is checked after decoding because Base64 can carry arbitrary bytes.
std::string attachment_file_name(std::optional<std::string_view> header) {
    if (!header || !visible_ascii_or_tab(*header)) return std::string(default_attachment_name);
    auto decoded = decode_base64url_unpadded(*header);
    if (!decoded || !core::shared::unicode::is_valid_utf8(*decoded)) return std::string(default_attachment_name);
    // The explicit move is needed because a dereferenced optional is not a plain local variable
    // and would otherwise be copied.
    return std::move(*decoded);
}

// Unlike the file name, this value is not decoded. Lowering by arithmetic keeps the result
// independent of the locale: "Image/PNG" becomes "image/png".
std::string attachment_mime_type(std::optional<std::string_view> header) {
    if (!header || !visible_ascii_or_tab(*header)) return {};
    std::string lowered(*header);
    std::ranges::transform(lowered, lowered.begin(), [](char c) {
        return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    });
    return lowered;
}

std::optional<AttachmentUpload> attachment_upload(const Invocation& invocation) {
    const Arguments& arguments = invocation.arguments();
    if (!arguments.is_bytes()) return std::nullopt;
    return AttachmentUpload{arguments.bytes(), attachment_file_name(arguments.header(file_name_header)),
                            attachment_mime_type(arguments.header(mime_type_header))};
}

void stage_feedback_attachment(Invocation& invocation) {
    // Copied up front because the invocation is moved into the completion callback, while the work
    // still needs the name for its errors.
    const std::string operation(invocation.command());
    auto upload = attachment_upload(invocation);
    if (!upload) {
        // A JSON body is not a file.
        return invocation.fail(
            error::service_error_to_command_error(operation, service::FeedbackError::InvalidFeedbackAttachment));
    }
    auto store = draft_store();
    if (!store) {
        return invocation.fail(
            error::service_error_to_command_error(operation, service::FeedbackError::FeedbackDraftStorageFailed));
    }
    // The first callable owns the store and the upload, the second owns the invocation. The
    // caller's invocation is moved from here, so it must not be used to answer after this call.
    error::run_blocking(
        operation,
        [operation, store = std::move(*store), upload = std::move(*upload)]() -> error::CommandResult<std::string> {
            auto staged = service::stage_attachment(store, upload.file_name, upload.declared_mime_type, upload.bytes);
            if (!staged) return std::unexpected(error::service_error_to_command_error(operation, staged.error()));
            return service::attachment_json(*staged);
        },
        [invocation = std::move(invocation)](error::CommandResult<std::string> outcome) mutable {
            if (outcome) invocation.succeed(std::move(*outcome));
            else invocation.fail(std::move(outcome.error()));
        });
}

void discard_feedback_attachments(Invocation& invocation) {
    auto decoded = decode_arguments<DiscardAttachmentsArgs>(invocation);
    if (!decoded) return;
    const std::string operation(invocation.command());
    auto store = draft_store();
    if (!store) return invocation.succeed("null");  // nothing was ever staged in this run
    // The work returns no error of its own, but the run can still hand one to the callback, so
    // both outcomes are answered.
    error::run_blocking_infallible(
        operation,
        [store = std::move(*store), tokens = std::move(decoded->tokens)]() { service::discard_attachments(store, tokens); },
        [invocation = std::move(invocation)](error::CommandResult<void> outcome) mutable {
            if (outcome) invocation.succeed("null");
            else invocation.fail(std::move(outcome.error()));
        });
}

// The order of the checks decides which failure is reported when several apply: arguments, log
// folder, draft store, request, then endpoint. The store is required even if the request names no
// attachments.
void submit_feedback(Invocation& invocation) {
    auto decoded = decode_arguments<SubmitFeedbackArgs>(invocation);
    if (!decoded) return;
    const std::string operation(invocation.command());
    auto log_directory = error::shell_error_to_command_error(operation, shell::application_log_dir());
    if (!log_directory) return invocation.fail(std::move(log_directory.error()));
    auto store = draft_store();
    if (!store) {
        return invocation.fail(
            error::service_error_to_command_error(operation, service::FeedbackError::FeedbackDraftStorageFailed));
    }
    // A request that can never be sent is refused as such, whether or not a service is set up.
    if (auto valid = service::validate_submission(decoded->request); !valid)
        return invocation.fail(error::service_error_to_command_error(operation, valid.error()));
    service::SubmissionContext context;
    context.log_directory = std::move(*log_directory);
    context.app_version = std::string(shell::app_version);
    context.os_version = shell::os_version();
    context.endpoint = service::FeedbackEndpoint::from_settings();
    if (context.endpoint.url.empty()) {
        // A build or session without a feedback service: sending again cannot help, and the answer
        // says why instead of passing for a network failure.
        core::log::info(service::log_target, "feedback_service_unavailable reason=not_configured");
        // Built directly rather than through the service error mapping, whose general answer is
        // marked retryable; the false here is the retry flag.
        error::CommandError answer{error::CommandErrorCode::OperationFailed, {}, false};
        answer.details.emplace("operation", operation);
        answer.details.emplace("reason", "notConfigured");
        return invocation.fail(std::move(answer));
    }
    error::run_blocking(
        operation,
        [operation, store = std::move(*store), request = std::move(decoded->request),
         context = std::move(context)]() -> error::CommandResult<std::string> {
            auto result = service::submit_feedback(request, store, context);
            if (!result) return std::unexpected(error::service_error_to_command_error(operation, result.error()));
            return service::result_json(*result);
        },
        [invocation = std::move(invocation)](error::CommandResult<std::string> outcome) mutable {
            if (outcome) invocation.succeed(std::move(*outcome));
            else invocation.fail(std::move(outcome.error()));
        });
}

}  // namespace quillfern::app::commands::feedback
