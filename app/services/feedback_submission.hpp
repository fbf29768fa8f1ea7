#pragma once
// Sending one piece of feedback: the request is checked, the staged attachments and (when asked)
// the diagnostic log archive are gathered, and everything goes to the feedback service as one
// multipart POST over HTTPS. Staged attachments are discarded only after the service accepted them.
#include "app/services/feedback_archive.hpp"
#include "app/services/feedback_drafts.hpp"
#include "app/services/feedback_records.hpp"

#include <chrono>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::app::services::feedback {

inline constexpr std::string_view endpoint_path = "/api/v1/feedbacks";
inline constexpr std::string_view diagnostic_log_file_name = "Quillfern-diagnostics.zip";

// Where and how the submission is sent. Certificate checks are always on.
struct FeedbackEndpoint {
    // The absolute URL; empty when no feedback service is configured.
    std::string url;
    // A file of certificates to trust instead of the system's (a deployment's own authority, or a
    // test's); empty for the system's trust store.
    std::string ca_file;
    std::chrono::milliseconds connect_timeout{10'000};
    std::chrono::milliseconds total_timeout{60'000};
    // Bodies of replies longer than this are refused unread.
    std::size_t max_reply_bytes = 1'048'576;

    // The service's base URL setting joined with the endpoint path, and the CA file setting (see
    // service_urls.hpp).
    static FeedbackEndpoint from_settings();
};

// The endpoint's absolute URL, or empty when no service is configured.
std::string endpoint_url();

struct FeedbackSubmissionFiles {
    std::vector<LoadedFeedbackAttachment> attachments;  // in token order
    std::optional<DiagnosticLogArchive> diagnostic_log;
};

// The staged attachments of `tokens` with their contents and, when `include_logs`, the log archive
// (a failure to make it is logged and leaves it absent).
std::expected<FeedbackSubmissionFiles, FeedbackError> prepare_submission_files(const FeedbackDraftStore& store,
                                                                             const std::vector<std::string>& tokens,
                                                                             const std::filesystem::path& log_directory,
                                                                             bool include_logs);

struct SubmissionContext {
    std::filesystem::path log_directory;
    std::string app_version;
    std::string os_version;  // "major.minor.build" or "Unknown"
    FeedbackEndpoint endpoint;
};

// The whole submission. Blocks until the service answered or a time-out passed: run it on the
// blocking pool.
std::expected<FeedbackSubmissionResult, FeedbackError> submit_feedback(const SubmitFeedbackRequest& request,
                                                                      const FeedbackDraftStore& store,
                                                                      const SubmissionContext& context);

// The text as it can stand in one log record: control characters escaped ("\n", "\r", "\t",
// "\u{..}").
std::string log_safe(std::string_view text);

}  // namespace quillfern::app::services::feedback
