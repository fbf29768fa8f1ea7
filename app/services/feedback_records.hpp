#pragma once
// The records of a feedback submission: the command's request, the payload sent to the feedback
// service, the service's reply and the command's result, with the request's checks. Pure data and
// pure functions.
#include "app/services/feedback_error.hpp"
#include "core/shared/record_table.hpp"

#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::services::feedback {

// The argument `request` of `submit_feedback` (decoded by the command layer: object form with
// undeclared keys skipped, or an array of exactly the seven values in this order).
struct SubmitFeedbackRequest {
    std::string request_id;
    std::string category;
    std::string content;
    std::optional<std::string> email;  // absent or null: no address
    std::string locale;
    bool include_logs = false;
    std::vector<std::string> attachment_tokens;
};

constexpr auto wire_table(std::type_identity<SubmitFeedbackRequest>) {
    using R = SubmitFeedbackRequest;
    using core::shared::field;
    return core::shared::record("SubmitFeedbackRequest", field("requestId", &R::request_id),
                                field("category", &R::category), field("content", &R::content),
                                field("email", &R::email), field("locale", &R::locale),
                                field("includeLogs", &R::include_logs),
                                field("attachmentTokens", &R::attachment_tokens));
}

// Success, or InvalidFeedbackSubmission without saying which rule failed.
std::expected<void, FeedbackError> validate_submission(const SubmitFeedbackRequest& request);

// A UUID in one of its four text forms: 32 hex digits, 8-4-4-4-12, that in braces, or the URN form.
bool is_uuid_text(std::string_view text);
// An address as the feedback service takes it (already trimmed and non-empty).
bool is_valid_email(std::string_view address);

// The compact JSON of the payload part: schemaVersion, requestId, category, content (trimmed),
// email (trimmed, null when empty), platform, architecture, appVersion, osVersion, locale (as sent).
std::string payload_json(const SubmitFeedbackRequest& request, std::string_view app_version,
                         std::string_view os_version);

struct FeedbackApiData {
    std::string id;
    std::string created_at;
};
struct FeedbackApiResponse {
    bool success = false;
    std::optional<FeedbackApiData> data;
};
// The complete body of a 2xx reply, decoded strictly (duplicate keys, missing required keys and
// wrong types refused; object or array form; JSON white space only around the document).
std::expected<FeedbackApiResponse, std::string> decode_api_response(std::string_view body);

struct FeedbackSubmissionResult {
    std::string id;
    std::string created_at;
    std::uint64_t submitted_log_count = 0;
};
// {"id", "createdAt", "submittedLogCount"} in that order, compact.
std::string result_json(const FeedbackSubmissionResult& result);

}  // namespace quillfern::app::services::feedback
