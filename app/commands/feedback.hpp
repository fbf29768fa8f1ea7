#pragma once
// Feedback commands: stage an attachment (raw bytes with two headers), discard staged
// attachments, submit feedback.
#include "app/commands/invocation.hpp"
#include "app/services/feedback_error.hpp"
#include "app/services/feedback_records.hpp"
#include "core/shared/record_table.hpp"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::error {
// A feedback failure, logged at error level as "command_failed operation=<operation> error=<code
// text>": an attachment refused for what it is answers "invalidInput", not retryable, with the
// reason "invalidAttachment", "tooManyAttachments" or "attachmentTooLarge", and so does a submission
// the service refuses for what it holds, with the reason "invalidFeedback"; every other failure
// "operationFailed", retryable, details {operation}.
CommandError service_error_to_command_error(std::string_view operation, services::feedback::FeedbackError error);
}  // namespace quillfern::app::commands::error

namespace quillfern::app::commands::feedback {

inline constexpr std::string_view file_name_header = "x-quillfern-file-name";
inline constexpr std::string_view mime_type_header = "x-quillfern-mime-type";
inline constexpr std::string_view default_attachment_name = "attachment";

using services::feedback::SubmitFeedbackRequest;

// What the staging of an attachment receives from the request.
struct AttachmentUpload {
    std::string bytes;
    std::string file_name;           // "attachment" unless the header carries a valid name
    std::string declared_mime_type;  // lower-cased; empty when absent or invalid
};
// The file-name header: visible ASCII and tabs only, Base64url without padding, UTF-8 once decoded.
std::string attachment_file_name(std::optional<std::string_view> header);
// The MIME-type header: visible ASCII and tabs only, lower-cased in ASCII.
std::string attachment_mime_type(std::optional<std::string_view> header);
// The upload of a raw-byte request, or nothing when the body was JSON.
std::optional<AttachmentUpload> attachment_upload(const Invocation& invocation);

struct DiscardAttachmentsArgs {
    std::vector<std::string> tokens;
};
constexpr auto wire_table(std::type_identity<DiscardAttachmentsArgs>) {
    return core::shared::record("DiscardAttachmentsArgs", core::shared::field("tokens", &DiscardAttachmentsArgs::tokens));
}
struct SubmitFeedbackArgs {
    SubmitFeedbackRequest request;
};
constexpr auto wire_table(std::type_identity<SubmitFeedbackArgs>) {
    return core::shared::record("SubmitFeedbackArgs", core::shared::field("request", &SubmitFeedbackArgs::request));
}

void stage_feedback_attachment(Invocation& invocation);
void discard_feedback_attachments(Invocation& invocation);
void submit_feedback(Invocation& invocation);

}  // namespace quillfern::app::commands::feedback
