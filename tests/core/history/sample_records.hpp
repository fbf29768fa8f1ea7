/*
 * Builds ready-made history records in memory for tests to store, read back and compare.
 * base_record sets the id, category, fixed times and details; the other builders add the counts,
 * byte totals and outcome that belong with those details. Nothing is shared between calls, so two
 * calls with the same id give equal records, and a test can compare a stored record with a freshly
 * built one. Tests rely on the exact numbers, so a count changed here must still agree with the
 * details beside it.
 */
#pragma once
// Small, fully filled history records of every category for the history tests.
#include "core/history/records.hpp"

#include <cstdint>
#include <vector>

namespace quillfern::test::history {

using namespace quillfern::core::history;
namespace op = quillfern::core::shared::operation;

inline OperationRecord base_record(std::string id, OperationCategory category, OperationDetails details) {
    OperationRecord record;
    record.operation_id = std::move(id);
    record.category = category;
    // The times are constants 5,000 ms apart, not the clock, so that records built at different
    // moments still compare equal.
    record.started_at_ms = 1'700'000'000'000;
    record.finished_at_ms = 1'700'000'005'000;
    record.details = std::move(details);
    return record;
}

inline OperationRecord large_file_record(std::string id = "large-1") {
    // The two listed items and the trailing 3 add up to the 5 in selected_item_count below; the
    // one failed item leaves the 4 in affected_item_count.
    FileCleanupOperationDetails files{{{R"(C:\Users\alice\big.iso)", FileCleanupItemStatus::Failed},
                                       {R"(C:\Users\alice\Видео\movie.mkv)", FileCleanupItemStatus::Deleted}},
                                      3};
    auto record = base_record(std::move(id), OperationCategory::LargeFileCleanup,
                              OperationDetails::file_cleanup(true, std::move(files)));
    record.outcome = OperationOutcome::CompletedWithWarnings;
    record.selected_item_count = 5;
    record.affected_item_count = 4;
    // This is 2^64 - 1, the largest unsigned 64-bit value. A codec that passed it through a double
    // or a signed integer would give back another number.
    record.expected_bytes = 18'446'744'073'709'551'615ull;
    record.released_bytes = 4096;
    record.failed_item_count = 1;
    return record;
}

inline CleanupOperationDetails cleanup_part() {
    CleanupActionResult blocked{"rule.browser-cache", CleanupActionKind::Delete, CleanupActionStatus::Blocked,
                                CleanupReasonCode::RunningProcesses, 500, 0, 0, 0, {"chrome.exe", "msedge.exe"}};
    CleanupActionResult done{"rule.temp", CleanupActionKind::Command, CleanupActionStatus::Completed,
                             std::nullopt, 700, 600, 12, 1, {}};
    // The 1200 is the sum of what the two actions expected, 500 + 700.
    return {{"rule.browser-cache", "rule.temp"}, 1200, {blocked, done}};
}

inline ApplicationLeftoverOperationDetails leftover_part() {
    return {{"candidate-a", "candidate-b"},
            300,
            {{"candidate-a", "org.example.app", "Example", op::ApplicationLeftoverActionStatus::Completed,
              std::nullopt, 200, 200},
             {"candidate-b", "", "", op::ApplicationLeftoverActionStatus::Failed,
              op::ApplicationLeftoverActionReason::PermanentDeleteFailed, 100, 0}}};
}

inline OperationRecord deep_cleanup_record(std::string id = "deep-1") {
    auto record = base_record(std::move(id), OperationCategory::DeepCleanup,
                              DeepCleanupOperationDetails{cleanup_part(), leftover_part()});
    // The totals cover both parts: 2 rules + 2 candidates = 4 selected, 12 + 1 completed leftover
    // = 13 affected, 1200 + 300 = 1500 bytes expected, 600 + 200 = 800 released.
    record.selected_item_count = 4;
    record.affected_item_count = 13;
    record.expected_bytes = 1500;
    record.released_bytes = 800;
    record.failed_item_count = 2;
    record.outcome = OperationOutcome::CompletedWithWarnings;
    return record;
}

inline OperationRecord uninstall_record(std::string id = "uninstall-1") {
    ApplicationUninstallApplicationDetails first{
        true, "application-uninstall-plan-1", "app-1", "Example", "org.example", "1.2.3", std::nullopt,
        ApplicationSourceKind::WindowsRegistry, ApplicationUninstallInstallerKind::WindowsMsi,
        {"component-a", "component-b"},
        {{"component-a", ApplicationUninstallComponentKind::NativeInstaller, ApplicationUninstallActionStatus::Completed,
          std::nullopt, 10, 10},
         {"component-b", ApplicationUninstallComponentKind::Cache, ApplicationUninstallActionStatus::Failed,
          ApplicationUninstallFailureReason::PermanentDeleteFailed, 5, 0}}};
    // The id differs from the first application's only in case, so code that compares ids without
    // regard to case would take the two for one.
    ApplicationUninstallApplicationDetails second{
        false, "application-uninstall-plan-2", "APP-1", "Other", "org.other", std::nullopt, "Other Ltd",
        ApplicationSourceKind::MacosBundle, std::nullopt, {}, {}};
    auto record = base_record(std::move(id), OperationCategory::ApplicationUninstall,
                              ApplicationUninstallOperationDetails{"application-uninstall-batch-1", {first, second}, true});
    record.selected_item_count = 2;
    // The total is absent while the estimate flag is set, so a codec that drops the flag along
    // with the total changes this record.
    record.released_bytes = std::nullopt;
    record.released_bytes_is_estimate = true;
    return record;
}

inline OperationRecord startup_record(std::string id = "startup-1") {
    StartupManagementOperationDetails startup{
        std::nullopt,
        {{"item-1", "Updater", StartupHistoryState::Enabled, StartupHistoryState::Disabled, HistoryItemStatus::Changed,
          std::nullopt},
         {"item-2", "Helper \"beta\"", StartupHistoryState::Unknown, StartupHistoryState::Removed,
          HistoryItemStatus::Failed, "permissionDenied"}}};
    auto record = base_record(std::move(id), OperationCategory::StartupManagement, std::move(startup));
    // One changed item and one failed item make 2 selected, 1 affected and 1 failed. No
    // expected_bytes is set: a startup record that has one is refused as inconsistent.
    record.selected_item_count = 2;
    record.affected_item_count = 1;
    record.failed_item_count = 1;
    record.outcome = OperationOutcome::CompletedWithWarnings;
    return record;
}

inline OperationRecord system_optimization_record(std::string id = "settings-1") {
    SystemOptimizationOperationDetails settings{
        "settings-plan-1",
        false,
        {{"setting.a", HistoryItemStatus::Changed, std::nullopt, true},
         {"setting.b", HistoryItemStatus::Failed, SystemSettingFailureReason::UserCancelled, std::nullopt}}};
    auto record = base_record(std::move(id), OperationCategory::SystemOptimization, std::move(settings));
    record.selected_item_count = 2;
    record.affected_item_count = 1;
    record.failed_item_count = 1;
    record.outcome = OperationOutcome::Cancelled;
    return record;
}

inline std::vector<OperationRecord> one_record_per_category() {
    // Starts from the large-file sample and replaces category and details together, because a
    // record whose category and details disagree is not accepted. The six records returned have
    // different ids, so each can be looked up alone.
    auto duplicates = large_file_record("duplicates-1");
    duplicates.category = OperationCategory::DuplicateFileCleanup;
    duplicates.details =
        OperationDetails::file_cleanup(false, *large_file_record().details.get_if<FileCleanupOperationDetails>());
    return {deep_cleanup_record(), large_file_record(), duplicates, uninstall_record(), startup_record(),
            system_optimization_record()};
}

}  // namespace quillfern::test::history
