/*
 * Gives the feedback code one enumeration for its failures and a constexpr mapping from each value
 * to a fixed text. Functions pass the one-byte code along in std::expected, and it becomes text
 * only where something is logged. The log target next to it is the one the submission code passes
 * with its log records.
 */
#pragma once
// The feedback service's one error code. Its text form (what log records carry) is the code's name;
// at the command boundary every code becomes the same retryable "operationFailed".
#include <cstdint>
#include <string_view>

namespace quillfern::app::services::feedback {

enum class FeedbackError : std::uint8_t {
    InvalidFeedbackAttachment = 0,
    TooManyFeedbackAttachments = 1,
    FeedbackAttachmentTooLarge = 2,
    FeedbackAttachmentUnavailable = 3,
    InvalidFeedbackSubmission = 4,
    FeedbackDraftStorageFailed = 5,
    FeedbackLogArchiveFailed = 6,
    FeedbackNetworkFailed = 7,
    FeedbackServerRejected = 8,
};

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// value added without a text. Only a number cast from outside the enumeration gets past it.
constexpr std::string_view feedback_error_text(FeedbackError error) {
    switch (error) {
        case FeedbackError::InvalidFeedbackAttachment: return "invalid_feedback_attachment";
        case FeedbackError::TooManyFeedbackAttachments: return "too_many_feedback_attachments";
        case FeedbackError::FeedbackAttachmentTooLarge: return "feedback_attachment_too_large";
        case FeedbackError::FeedbackAttachmentUnavailable: return "feedback_attachment_unavailable";
        case FeedbackError::InvalidFeedbackSubmission: return "invalid_feedback_submission";
        case FeedbackError::FeedbackDraftStorageFailed: return "feedback_draft_storage_failed";
        case FeedbackError::FeedbackLogArchiveFailed: return "feedback_log_archive_failed";
        case FeedbackError::FeedbackNetworkFailed: return "feedback_network_failed";
        case FeedbackError::FeedbackServerRejected: return "feedback_server_rejected";
    }
    return "feedback_draft_storage_failed";
}

inline constexpr std::string_view log_target = "quillfern_lib::services::feedback";

}  // namespace quillfern::app::services::feedback
