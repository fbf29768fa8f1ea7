/*
 * Settles uninstall batch records in which an application's uninstaller was started but its end
 * never recorded, by looking the application up in a fresh catalogue scan. The overload taking a
 * coordinator begins the settling operation, reads the history and hands both to the other
 * overload, which picks the unsettled records, scans once and stores each amended copy. An
 * application's state lies in two lists: a filled started_actions marks it unsettled, and clearing
 * that list settles it, so a later pass skips it.
 */
#include "core/applications/uninstall/interrupted_batch.hpp"

#include "core/applications/uninstall/scan.hpp"
#include "core/shared/log.hpp"

#include <algorithm>

namespace quillfern::core::applications::uninstall {

namespace {

using shared::operation::OperationCategory;
using shared::operation::OperationOutcome;
using Status = ApplicationUninstallActionStatus;

bool started_without_result(const history::ApplicationUninstallApplicationDetails& application) {
    // Empty actions tell this state from left_running, where the batch lived long enough to write
    // a result; the two can never both hold.
    return !application.started_actions.empty() && application.actions.empty();
}

// Cancelled while its uninstaller ran, which the batch left running.
bool left_running(const history::ApplicationUninstallApplicationDetails& application) {
    return !application.started_actions.empty() && !application.actions.empty();
}

// Serves both as the filter over the history and as the guard of settle_interrupted_record. A
// running record is refused because its batch may still write results. A left-running application
// counts under any other outcome, a started one without result only in an interrupted record.
bool has_unsettled_applications(const history::OperationRecord& record) {
    if (record.category != OperationCategory::ApplicationUninstall || record.outcome == OperationOutcome::Running) return false;
    const auto* details = record.details.get_if<history::ApplicationUninstallOperationDetails>();
    if (details == nullptr) return false;
    const bool interrupted = record.outcome == OperationOutcome::Interrupted;
    return std::ranges::any_of(details->applications,
                               [&](const auto& application) { return left_running(application) || (interrupted && started_without_result(application)); });
}

bool any_action(const history::ApplicationUninstallApplicationDetails& application, Status status) {
    // False for an application without actions, so one that was never started enters neither count
    // nor the outcome.
    return std::ranges::any_of(application.actions, [status](const auto& action) { return action.status == status; });
}

// The record's counts, and for an ended batch its outcome and released bytes, as the batch's end
// gives them from its applications' actions.
void recount(history::OperationRecord& record, const history::ApplicationUninstallOperationDetails& details) {
    // Read from the parameter, since the record still holds the unsettled details when this is
    // called.
    const auto& applications = details.applications;
    // Counts applications, not actions: one with two completed actions and one failed adds 1 here
    // and 1 to the failed count.
    record.affected_item_count = static_cast<std::uint64_t>(
        std::ranges::count_if(applications, [](const auto& application) { return any_action(application, Status::Completed); }));
    record.failed_item_count = static_cast<std::uint64_t>(
        std::ranges::count_if(applications, [](const auto& application) { return any_action(application, Status::Failed); }));
    // A completed uninstaller's released bytes are an estimate: none are claimed then.
    if (record.affected_item_count != 0) {
        // With no completed application, both fields keep what the record already held.
        record.released_bytes_is_estimate = true;
        record.released_bytes.reset();
    }
    if (record.outcome == OperationOutcome::Interrupted) return;
    const bool cancelled = std::ranges::any_of(applications, [](const auto& application) { return any_action(application, Status::Cancelled); });
    // Cancelled outranks failures: one cancelled and one failed application give Cancelled. If the
    // only cancelled application turns out to be gone and its started actions read completed, a
    // batch without failures changes from Cancelled to Completed.
    record.outcome = cancelled                        ? OperationOutcome::Cancelled
                     : record.failed_item_count != 0 ? OperationOutcome::CompletedWithWarnings
                                                      : OperationOutcome::Completed;
}

shared::Result<bool> store(const history::HistoryStore& history, history::OperationRecord record) {
    // recount leaves an Interrupted outcome alone, so this choice still follows the kind of record
    // that was read.
    if (record.outcome == OperationOutcome::Interrupted) return history.amend_interrupted_record(std::move(record));
    return history.amend_finished_record(std::move(record));
}

}  // namespace

std::optional<history::OperationRecord> settle_interrupted_record(const history::OperationRecord& record,
                                                                  const ApplicationUninstallCatalog& catalog,
                                                                  const RunningUninstallers* running) {
    if (!has_unsettled_applications(record)) return std::nullopt;
    const bool interrupted = record.outcome == OperationOutcome::Interrupted;
    // A copy, so the caller's record stays untouched; the guard above has already established that
    // these details exist.
    auto settled = *record.details.get_if<history::ApplicationUninstallOperationDetails>();
    bool any = false;
    for (auto& application : settled.applications) {
        // Past the next check, false means left running; the branches below rely on it.
        const bool started = interrupted && started_without_result(application);
        if (!started && !left_running(application)) continue;
        // Comes before the catalogue's answer is used: an uninstaller may drop its registration
        // while still working, and the application would be settled too early.
        if (running != nullptr && running->running(application.application_id)) continue;
        const bool listed = std::ranges::find(catalog.candidates, application.application_id,
                                              &ApplicationUninstallCandidate::application_id) != catalog.candidates.end();
        // Absence from a partial list proves nothing, whereas an application found in it is
        // certainly still listed.
        if (!listed && !catalog.inventory_complete) continue;
        // Killed in its uninstaller's first instants: a copy it handed over to may run unseen, and
        // remove it later. Not confirmed; read again with the list.
        if (listed && started && running != nullptr && running->unconfirmed(application.application_id)) continue;
        if (!listed && running != nullptr) running->forget_unconfirmed(application.application_id);
        if (!listed) {
            // For a left-running application this replaces the cancelled actions. One that is
            // still listed takes neither branch: it keeps them and only loses its mark below.
            application.actions = std::move(application.started_actions);
        } else if (started) {
            application.actions = std::move(application.started_actions);
            for (auto& action : application.actions) {
                action.status = Status::Failed;
                action.reason = ApplicationUninstallFailureReason::ExecutionAborted;
                action.released_bytes = 0;
            }
        }
        // Needed after the moves too, as a moved-from list is not guaranteed to be empty.
        application.started_actions.clear();
        any = true;
    }
    if (!any) return std::nullopt;
    history::OperationRecord amended = record;
    // Must precede the move of the settled details, which recount reads.
    recount(amended, settled);
    amended.details = std::move(settled);
    return amended;
}

std::size_t settle_interrupted_batches(const history::HistoryStore& history, const history::InterruptedSettling& settling,
                                       const CatalogRescan& rescan, const RunningUninstallers* running) {
    const auto records = history::interrupted_records(settling, has_unsettled_applications);
    if (records.empty()) return 0;
    auto catalog = rescan(CatalogScanRequest{settling.operation.id(), false, {}, [] { return false; }});
    if (!catalog) {
        log::warn(service_log_target, "application_uninstall_interrupted_settle_failed stage=inventory error_digest={}",
                  log::error_digest(catalog.error().diagnostic));
        // The same answer as when nothing needed settling; the records keep their marks, so a
        // later call can try again.
        return 0;
    }
    std::size_t settled_count = 0;
    for (const auto& record : records) {
        auto settled = settle_interrupted_record(record, *catalog, running);
        if (!settled) continue;
        // Read before the record is moved into the store, for the log line below.
        const std::uint64_t affected = settled->affected_item_count;
        auto stored = store(history, std::move(*settled));
        if (!stored) {
            log::warn(service_log_target, "application_uninstall_interrupted_settle_failed stage=save history_operation_id={} error_digest={}",
                      record.operation_id, log::error_digest(stored.error().diagnostic));
            // One record that cannot be stored does not hold up the rest.
            continue;
        }
        // An amendment answered with false is neither counted nor logged as settled.
        if (!*stored) continue;
        ++settled_count;
        log::info(service_log_target, "application_uninstall_interrupted_change_settled history_operation_id={} changed_count={}",
                  record.operation_id, affected);
    }
    return settled_count;
}

shared::Result<std::size_t> settle_interrupted_batches(const history::HistoryStore& history,
                                                       shared::operation::OperationCoordinator& coordinator, const CatalogRescan& rescan,
                                                       const RunningUninstallers* running) {
    // Held before anything is read: a batch under way is waited for and read as it ended, and an
    // uninstall asked for meanwhile waits until what was found is stored.
    auto operation = coordinator.begin(shared::operation::OperationKind::InterruptedRecordSettling);
    if (!operation) {
        // Another settling holds the operation: the caller tries again.
        if (operation.error().code != shared::CoreErrorCode::OperationBusy)
            log::warn(service_log_target, "application_uninstall_interrupted_settle_failed stage=operation error_digest={}",
                      log::error_digest(operation.error().diagnostic));
        return std::unexpected(std::move(operation.error()));
    }
    auto records = history.list_records();
    if (!records) {
        log::warn(service_log_target, "application_uninstall_interrupted_settle_failed stage=history error_digest={}",
                  log::error_digest(records.error().diagnostic));
        return std::unexpected(std::move(records.error()));
    }
    // A failed inventory scan arrives here as 0, so the operation is still marked completed and
    // the caller gets a count, not an error.
    const auto settled = settle_interrupted_batches(history, history::InterruptedSettling{*operation, *records}, rescan, running);
    operation->mark_completed();
    return settled;
}

}  // namespace quillfern::core::applications::uninstall
