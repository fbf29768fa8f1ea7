/*
 * Keeps running totals for an uninstall batch and passes a snapshot of them to a callback.
 * Recording an application only changes the totals and sending is a separate call, so an
 * application shows up in a snapshot only if it was recorded before that call. The tracker has no
 * lock, so recording and sending must not overlap across threads.
 */
#include "core/applications/uninstall/progress.hpp"

#include "core/shared/elapsed.hpp"
#include "core/shared/saturating.hpp"

#include <algorithm>

namespace quillfern::core::applications::uninstall {

ApplicationUninstallCompletedStatus completed_status(const ApplicationUninstallApplicationResult& result) {
    if (std::ranges::any_of(result.actions, [](const auto& action) { return action.status == ApplicationUninstallActionStatus::Cancelled; }))
        return ApplicationUninstallCompletedStatus::Cancelled;
    if (result.failed_item_count != 0) return ApplicationUninstallCompletedStatus::Failed;
    return ApplicationUninstallCompletedStatus::Completed;
}

ApplicationUninstallProgressTracker::ApplicationUninstallProgressTracker(UninstallProgressSink sink, std::uint64_t total_application_count)
    : sink_(std::move(sink)), started_(std::chrono::steady_clock::now()), total_count_(total_application_count) {
    completed_.reserve(static_cast<std::size_t>(total_application_count));
}

void ApplicationUninstallProgressTracker::record_completed(const ApplicationUninstallApplicationResult& result) {
    completed_.push_back({result.application_id, completed_status(result), result.released_bytes});
    // The cap keeps the count from passing the total: with a total of 2, a third recorded
    // application leaves it at 2, although the list then holds three entries.
    completed_count_ = std::min(total_count_, shared::saturating_add(completed_count_, 1));
    if (result.affected_item_count != 0) affected_count_ = shared::saturating_add(affected_count_, 1);
    // This reads the item count and not the status, so an application with one cancelled and one
    // failed action is listed as Cancelled and still counted here.
    if (result.failed_item_count != 0) failed_count_ = shared::saturating_add(failed_count_, 1);
    released_bytes_ = shared::saturating_add(released_bytes_, result.released_bytes);
}

void ApplicationUninstallProgressTracker::emit(ApplicationUninstallExecutionStage stage,
                                               std::optional<std::string_view> current_application_id, bool waiting_for_history) const {
    // Calling an empty std::function throws, so a tracker without a sink returns before the copy
    // and the call.
    if (!sink_) return;
    ApplicationUninstallProgress payload;
    payload.stage = stage;
    if (current_application_id) payload.current_application_id = std::string(*current_application_id);
    payload.completed_applications = completed_;
    payload.completed_application_count = completed_count_;
    payload.total_application_count = total_count_;
    payload.affected_application_count = affected_count_;
    payload.failed_application_count = failed_count_;
    payload.released_bytes = released_bytes_;
    payload.elapsed_ms = shared::elapsed_ms(started_);
    payload.waiting_for_history = waiting_for_history;
    sink_(payload);
}

}  // namespace quillfern::core::applications::uninstall
