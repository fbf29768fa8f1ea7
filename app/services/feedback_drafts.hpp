#pragma once
// The feedback drafts of one desktop process: the files the user attached to a feedback report,
// kept from the moment each is picked until the report is sent or the file is removed from the
// form. Each run has its own session directory ("<local data>/feedback-drafts/<uuid>") and a table
// of staged attachments shared by every copy of the store; the next run's start-up removes what an
// earlier run left.
#include "app/services/feedback_error.hpp"
#include "core/shared/poisoning_mutex.hpp"

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::services::feedback {

// One staged file as the web UI sees it.
struct FeedbackAttachment {
    std::string token;  // UUID v4, hyphenated lower case
    std::string display_name;
    std::string mime_type;  // lower case, one of the accepted types
    std::uint64_t size = 0;
};
// {"token", "displayName", "mimeType", "size"} in that order, compact.
std::string attachment_json(const FeedbackAttachment& attachment);

struct StagedFeedbackAttachment {
    FeedbackAttachment attachment;
    std::filesystem::path path;  // "<session directory>/<token>.bin"
};

struct LoadedFeedbackAttachment {
    FeedbackAttachment attachment;
    std::string content;
};

inline constexpr std::uint64_t max_attachment_bytes = 10'485'760;
inline constexpr std::size_t max_attachments = 5;
inline constexpr std::string_view drafts_folder_name = "feedback-drafts";
inline constexpr std::string_view default_display_name = "attachment";

class FeedbackDraftStore {
public:
    using Table = core::shared::PoisoningMutex<std::map<std::string, StagedFeedbackAttachment>>;

    // Session directory: `local_data_dir`, then "feedback-drafts", then a new random UUID (version 4).
    // Creates no directory.
    static FeedbackDraftStore create(const std::filesystem::path& local_data_dir);

    const std::filesystem::path& session_directory() const { return session_directory_; }
    // Copies of a store share this table.
    Table& table() const { return *table_; }

private:
    FeedbackDraftStore(std::filesystem::path session_directory, std::shared_ptr<Table> table)
        : session_directory_(std::move(session_directory)), table_(std::move(table)) {}

    std::filesystem::path session_directory_;
    std::shared_ptr<Table> table_;
};

// The store of this process, as shared state for the feedback commands (the latest registered).
void register_draft_store(const FeedbackDraftStore& store);
std::optional<FeedbackDraftStore> registered_draft_store();

// Removes everything in "feedback-drafts" but this run's session directory, whatever its age.
// Nothing is judged through a link: each entry by its own metadata, a link removed as a link, a
// folder emptied without leaving it. Outcomes are only logged.
void cleanup_stale_drafts(FeedbackDraftStore store);

// Whether `content` is acceptable as `mime_type` (one of the six types, content matching it).
bool content_matches_type(std::string_view mime_type, std::string_view content);
// The display name of a decoded file name: its last path component without control characters, at
// most 180 characters, "attachment" when nothing but white space is left.
std::string display_name(std::string_view file_name);

// Stages one file: checks type, content and size, writes the draft file and records it (at most
// five staged at once).
std::expected<FeedbackAttachment, FeedbackError> stage_attachment(const FeedbackDraftStore& store,
                                                                  std::string_view file_name,
                                                                  std::string_view mime_type, std::string_view content);
// Removes the listed attachments (unknown tokens skipped silently); failures are only logged.
void discard_attachments(const FeedbackDraftStore& store, const std::vector<std::string>& tokens);
// The staged attachments of a submission's tokens, in token order (at most five, all distinct).
std::expected<std::vector<StagedFeedbackAttachment>, FeedbackError> resolve_staged_attachments(
    const FeedbackDraftStore& store, const std::vector<std::string>& tokens);
// Their draft files' contents.
std::expected<std::vector<LoadedFeedbackAttachment>, FeedbackError> read_staged_attachments(
    const std::vector<StagedFeedbackAttachment>& staged);

}  // namespace quillfern::app::services::feedback
