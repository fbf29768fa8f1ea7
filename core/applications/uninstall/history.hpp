#pragma once
// The history record of an executed (not dry-run) uninstall batch: one "applicationUninstall"
// record whose counts count applications, with each application's catalogue facts and actions.
#include "core/applications/uninstall/catalog.hpp"
#include "core/applications/uninstall/plan.hpp"
#include "core/applications/uninstall/results.hpp"
#include "core/history/records.hpp"
#include "core/shared/error.hpp"

#include <cstdint>
#include <span>
#include <vector>

namespace quillfern::core::history {
class HistoryStore;
class OpenRecord;
}

namespace quillfern::core::applications::uninstall {

// The details of one application from its plan, its result and its entry of the catalogue the
// batch re-scanned at its start.
history::ApplicationUninstallApplicationDetails application_history_details(const ApplicationUninstallPlan& plan,
                                                                            const ApplicationUninstallApplicationResult& result,
                                                                            const ApplicationUninstallCandidate& entry);

// The record of the batch ("application-uninstall-<operation id>-<startedAtMs>"); `results` in
// plan order. An application that was no longer in the catalogue when the batch began is recorded
// with what the plan knows of it (its id standing for name and identifier) and its actions, and
// the identity-missing line is logged (unless `log_missing` is false): the other applications'
// uninstalls ran and stay recorded.
//
// `left_running`, parallel to `results`: for an application whose uninstaller the batch stopped
// waiting for and left running, the actions it was started for, as they read once it completes
// (empty for the others). They stay on record beside its result until the uninstaller has ended
// and the application is settled from the machine.
history::OperationRecord build_batch_history_record(std::uint64_t operation_id, std::uint64_t started_at_ms,
                                                    std::uint64_t finished_at_ms, const ApplicationUninstallBatchPlan& batch,
                                                    const std::vector<ApplicationUninstallApplicationResult>& results,
                                                    const std::vector<ApplicationUninstallCandidate>& catalog_entries,
                                                    bool log_missing = true,
                                                    std::span<const std::vector<ApplicationUninstallActionResult>> left_running = {});

// The record of a batch under way: the applications with a result in `results` (the first ones, in
// plan order) with their actions, every other one with its components and no actions ("pending").
// `started_actions`, when not empty: the uninstaller of the application after those is about to
// run, for these actions (as they read once it completes); the application is marked started.
history::OperationRecord batch_progress_record(std::uint64_t operation_id, std::uint64_t started_at_ms, std::uint64_t now_ms,
                                               const ApplicationUninstallBatchPlan& batch,
                                               const std::vector<ApplicationUninstallApplicationResult>& results,
                                               const std::vector<ApplicationUninstallCandidate>& catalog_entries,
                                               const std::vector<ApplicationUninstallActionResult>& started_actions = {},
                                               std::span<const std::vector<ApplicationUninstallActionResult>> left_running = {});

// Stores what a real batch is asked to do before its first uninstaller starts: the record above
// with every application's components and no actions, running. A failure is logged and gives an
// empty mark (the batch's end still records it).
history::OpenRecord begin_batch_history(const history::HistoryStore& history, std::uint64_t operation_id, std::uint64_t started_at_ms,
                                        const ApplicationUninstallBatchPlan& batch,
                                        const std::vector<ApplicationUninstallCandidate>& catalog_entries);

// Builds the record and completes the batch's begun one with it: whether it was stored, and else
// why not (logged here; the batch itself stands).
shared::Status record_batch_history(const history::HistoryStore& history, history::OpenRecord open, std::uint64_t operation_id,
                                    std::uint64_t started_at_ms, std::uint64_t finished_at_ms, const ApplicationUninstallBatchPlan& batch,
                          const std::vector<ApplicationUninstallApplicationResult>& results,
                          const std::vector<ApplicationUninstallCandidate>& catalog_entries,
                          std::span<const std::vector<ApplicationUninstallActionResult>> left_running = {});

}  // namespace quillfern::core::applications::uninstall
