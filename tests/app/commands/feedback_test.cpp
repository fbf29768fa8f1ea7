#include "app/commands/feedback.hpp"

#include "core/shared/log.hpp"

#include <gtest/gtest.h>

namespace feedback_test {

namespace {

using namespace quillfern::app::commands::feedback;

TEST(AttachmentHeaders, FileName) {
    const std::pair<std::optional<std::string_view>, std::string> cases[] = {
        {"cmVwb3J0LnBkZg", "report.pdf"},
        {"5pel5pys6KqeLnR4dA", "\xe6\x97\xa5\xe6\x9c\xac\xe8\xaa\x9e.txt"},  // UTF-8 name, '-' and '_' alphabet
        {"Pz8_", "??\x3f"},
        {"cmVwb3J0LnBkZg==", "attachment"},   // padding is refused
        {"cmVwb3J0LnBkZg\xc3\xa9", "attachment"},  // not visible ASCII
        {"cmVw\tb3J0", "attachment"},         // a tab is allowed in the header, but is no Base64
        {"__8", "attachment"},                 // decodes to bytes that are not UTF-8
        {"cmVwb3J0LnBkZh", "attachment"},      // non-zero trailing bits
        {"c", "attachment"},                   // impossible length
        {"", ""},
        {std::nullopt, "attachment"},
    };
    for (const auto& [header, name] : cases) EXPECT_EQ(attachment_file_name(header), name) << header.value_or("<none>");
}

TEST(AttachmentHeaders, MimeType) {
    EXPECT_EQ(attachment_mime_type("Application/PDF"), "application/pdf");
    EXPECT_EQ(attachment_mime_type("text/plain;\tcharset=UTF-8"), "text/plain;\tcharset=utf-8");
    EXPECT_EQ(attachment_mime_type(std::nullopt), "");
    EXPECT_EQ(attachment_mime_type("image/p\xc3\xa9ng"), "");
    EXPECT_EQ(attachment_mime_type("image/png\n"), "");
}

// An attachment or a submission refused for what it is answers invalidInput with the reason the
// screen shows; every other failure reaches the UI alike and only the log tells them apart.
TEST(FeedbackErrors, ARefusedAttachmentSaysWhyAndEveryOtherFailureOnlyTheLog) {
    namespace service = quillfern::app::services::feedback;
    namespace qlog = quillfern::core::log;
    using quillfern::app::commands::error::service_error_to_command_error;
    const char* texts[] = {"invalid_feedback_attachment",   "too_many_feedback_attachments", "feedback_attachment_too_large",
                           "feedback_attachment_unavailable", "invalid_feedback_submission", "feedback_draft_storage_failed",
                           "feedback_log_archive_failed",   "feedback_network_failed",       "feedback_server_rejected"};
    const auto refused = [](const char* reason) {
        return std::string(R"({"code":"invalidInput","details":{"operation":"submit_feedback","reason":")") + reason +
               R"("},"retryable":false})";
    };
    const std::string failed = R"({"code":"operationFailed","details":{"operation":"submit_feedback"},"retryable":true})";
    const std::string answers[] = {refused("invalidAttachment"), refused("tooManyAttachments"), refused("attachmentTooLarge"),
                                   failed, refused("invalidFeedback"), failed, failed, failed, failed};
    for (std::uint8_t value = 0; value < 9; ++value) {
        qlog::ScopedCapture capture;
        const auto code = static_cast<service::FeedbackError>(value);
        EXPECT_EQ(service::feedback_error_text(code), texts[value]);
        auto error = service_error_to_command_error("submit_feedback", code);
        EXPECT_EQ(error.to_json(), answers[value]);
        ASSERT_EQ(capture->records().size(), 1u);
        EXPECT_EQ(capture->records()[0].level, qlog::Level::Error);
        EXPECT_EQ(capture->records()[0].message, std::string("command_failed operation=submit_feedback error=") + texts[value]);
    }
}

}  // namespace

}  // namespace feedback_test
