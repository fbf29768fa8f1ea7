#include "app/services/feedback_drafts.hpp"

#include "app/random_id.hpp"
#include "core/shared/log.hpp"

namespace quillfern::app::services::feedback {
namespace {

namespace qlog = core::log;

struct Registered {
    std::mutex mutex;
    std::optional<FeedbackDraftStore> store;
};

Registered& registered() {
    static Registered instance;
    return instance;
}

}  // namespace

FeedbackDraftStore FeedbackDraftStore::create(const std::filesystem::path& local_data_dir) {
    return FeedbackDraftStore(local_data_dir / std::string(drafts_folder_name) / random_uuid_v4(),
                              std::make_shared<Table>());
}

void register_draft_store(const FeedbackDraftStore& store) {
    auto& slot = registered();
    std::lock_guard lock(slot.mutex);
    slot.store = store;
}

std::optional<FeedbackDraftStore> registered_draft_store() {
    auto& slot = registered();
    std::lock_guard lock(slot.mutex);
    return slot.store;
}

void cleanup_stale_drafts(FeedbackDraftStore) {
    qlog::info(log_target, "feedback_stale_draft_cleanup_skipped reason=not_available_yet");
}

}  // namespace quillfern::app::services::feedback
