#pragma once
// The feedback drafts of one desktop process: its session directory and the table of staged
// attachments. The set-up hook creates the store, registers it for the feedback commands and starts
// the removal of earlier runs' drafts.
//
// The feedback service (staging, discarding, submitting, and the removal of stale drafts) is not
// built yet: cleanup_stale_drafts is its placeholder and says so in the log.
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace quillfern::app::services::feedback {

struct StagedAttachment {
    std::string display_name;
    std::string mime_type;
    std::uint64_t size = 0;
    std::filesystem::path path;  // in the session directory, named by the token with ".bin"
};

class FeedbackDraftStore {
public:
    struct Table {
        std::mutex mutex;
        std::map<std::string, StagedAttachment> attachments;  // by attachment token
    };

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

inline constexpr std::string_view drafts_folder_name = "feedback-drafts";
inline constexpr std::string_view log_target = "quillfern_lib::services::feedback";

// The store of this process, as shared state for the feedback commands (the latest registered).
void register_draft_store(const FeedbackDraftStore& store);
std::optional<FeedbackDraftStore> registered_draft_store();

// Removal of earlier runs' drafts (everything in "feedback-drafts" but this run's session directory).
// Placeholder until the feedback service lands: it removes nothing and logs
// "feedback_stale_draft_cleanup_skipped reason=not_available_yet".
void cleanup_stale_drafts(FeedbackDraftStore store);

}  // namespace quillfern::app::services::feedback
