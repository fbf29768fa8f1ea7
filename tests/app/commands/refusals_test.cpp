// Requests refused for what they ask, as the screen receives them: each refusal comes with its code,
// the reason that says what to change, and is not offered to be tried again as it is (sending the
// same request again meets the same refusal).
#include "app/commands/error.hpp"

#include "core/cleanup/rules/custom_rules.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/maintenance/catalog.hpp"
#include "core/maintenance/service.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

#include <condition_variable>
#include <functional>
#include <mutex>

namespace refusals_test {

using namespace quillfern::app::commands::error;
using namespace quillfern::core;
using cleanup::CleanupSourceSelection;
using cleanup::CustomCleanupRule;
using Mode = cleanup::CleanupSourceSelectionMode;
using shared::CoreError;

namespace {

constexpr std::string_view work = R"(C:\Work)";

CustomCleanupRule valid_rule(std::string id = "logs") {
    CustomCleanupRule rule;
    rule.schema_version = 1;
    rule.id = std::move(id);
    rule.name = "Old logs";
    rule.roots = {std::string(work)};
    rule.name_patterns = {"*.log"};
    rule.modified_time = cleanup::AnyModifiedTime{};
    rule.recursive = true;
    return rule;
}

CoreError refusal_of_rules(std::span<const CustomCleanupRule> rules) {
    auto compiled = cleanup::rules::custom::check_rule_count(*filesystem::file_system(), quillfern::tests::windows_ports().files, rules);
    EXPECT_FALSE(compiled);
    return compiled ? CoreError{} : compiled.error();
}

CoreError refusal_of_rule(const std::function<void(CustomCleanupRule&)>& change) {
    auto rule = valid_rule();
    change(rule);
    return refusal_of_rules(std::span(&rule, 1));
}

CoreError refusal_of_selections(const std::vector<CleanupSourceSelection>& selections, std::unordered_set<std::string> selected = {"a"}) {
    auto index = cleanup::validate_source_selections(selected, selections);
    EXPECT_FALSE(index);
    return index ? CoreError{} : index.error();
}

std::vector<CleanupSourceSelection> selections_of_one_path(std::size_t count) {
    std::vector<CleanupSourceSelection> selections;
    for (std::size_t i = 0; i < count; ++i) selections.push_back({"r" + std::to_string(i), Mode::Include, {"C:\\s"}});
    return selections;
}

std::unordered_set<std::string> rule_ids(std::size_t count) {
    std::unordered_set<std::string> ids;
    for (std::size_t i = 0; i < count; ++i) ids.insert("r" + std::to_string(i));
    return ids;
}

// Every task needs the elevated helper; a started task runs until the test lets it end.
class HeldMaintenance : public maintenance::SystemMaintenancePort {
public:
    shared::PlatformResult<bool> elevation_available() const override { return true; }
    shared::PlatformResult<std::vector<maintenance::MaintenanceTaskInspection>> inspect_maintenance_tasks(
        const std::vector<std::string>& ids, shared::CancellationCheck) const override {
        std::vector<maintenance::MaintenanceTaskInspection> inspections;
        for (const auto& id : ids) inspections.push_back({id, true, maintenance::SystemMaintenanceAvailability::Available, {}});
        return inspections;
    }
    shared::PlatformResult<maintenance::MaintenanceTaskOutcome> execute_maintenance_task(const std::string& task, const std::string&,
                                                                                        const maintenance::MaintenanceRunControl&) const override {
        std::unique_lock lock(mutex_);
        running_ = true;
        changed_.notify_all();
        changed_.wait(lock, [&] { return released_; });
        return maintenance::MaintenanceTaskOutcome{task, true, true, false, false};
    }
    void wait_running() const {
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [&] { return running_; });
    }
    void release() const {
        std::lock_guard lock(mutex_);
        released_ = true;
        changed_.notify_all();
    }

private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    mutable bool running_ = false;
    mutable bool released_ = false;
};

// Cancelling a step of the elevated helper while it runs; the application's folders in `storage_root`.
CoreError refusal_to_cancel_a_running_elevated_step(const std::filesystem::path& storage_root) {
    shared::storage_paths::StoragePathsCell storage{*shared::storage_paths::ApplicationStoragePaths::from_roots(storage_root, storage_root)};
    shared::operation::OperationCoordinator coordinator{storage};
    HeldMaintenance port;
    CoreError refusal;
    {
        maintenance::MaintenanceService service(port, coordinator);
        auto scan = service.scan_catalog();
        EXPECT_TRUE(scan);
        if (!scan) return refusal;
        auto job = service.execute({scan->scan_id, std::string(maintenance::task_id::print_queue), "Allow the repair"}, [](const auto&) {});
        EXPECT_TRUE(job);
        if (!job) return refusal;
        port.wait_running();
        auto cancelled = service.cancel_execution(job->execution_id);
        EXPECT_FALSE(cancelled);
        if (!cancelled) refusal = cancelled.error();
        port.release();
    }
    return refusal;
}

}  // namespace

TEST(Refusals, EachSaysWhyAndIsNotRetryable) {
    const quillfern::test::TempDir storage;
    quillfern::tests::SandboxMachine machine;
    machine.make_directory(work);
    using Code = CommandErrorCode;
    const struct {
        const char* command;
        const char* name;
        std::function<CoreError()> refuse;
        CommandErrorCode code;
        const char* reason;
    } cases[] = {
        // Source selections of a clean-up.
        {"execute_cleanup", "a source of an unselected rule", [] { return refusal_of_selections({{"c", Mode::Include, {"C:\\x"}}}); },
         Code::InvalidInput, "unselectedRule"},
        {"execute_cleanup", "a selection without a path", [] { return refusal_of_selections({{"a", Mode::Include, {}}}); },
         Code::InvalidInput, "emptySelection"},
        {"execute_cleanup", "257 selections", [] { return refusal_of_selections(selections_of_one_path(257), rule_ids(257)); },
         Code::InvalidInput, "tooManySources"},
        {"execute_cleanup", "4,097 paths",
         [] {
             std::vector<CleanupSourceSelection> selections{{"a", Mode::Include, {}}};
             for (int i = 0; i < 4097; ++i) selections[0].paths.push_back("C:\\s" + std::to_string(i));
             return refusal_of_selections(selections);
         },
         Code::InvalidInput, "tooManySources"},
        {"execute_cleanup", "a path without a drive", [] { return refusal_of_selections({{"a", Mode::Include, {"Users\\x"}}}); },
         Code::InvalidInput, "relativePath"},
        {"execute_cleanup", "the same path twice", [] { return refusal_of_selections({{"a", Mode::Include, {"C:\\x", "c:/X"}}}); },
         Code::InvalidInput, "repeatedSelection"},
        {"execute_cleanup", "a rule narrowed twice",
         [] { return refusal_of_selections({{"a", Mode::Include, {"C:\\x"}}, {"a", Mode::Exclude, {"C:\\y"}}}); }, Code::InvalidInput,
         "repeatedSelection"},
        // The user's own rules, in a scan or a clean-up.
        {"scan_cleanup_candidates", "21 rules", [] { return refusal_of_rules(std::vector<CustomCleanupRule>(21, valid_rule())); },
         Code::InvalidInput, "tooManyCustomRules"},
        {"scan_cleanup_candidates", "schema version 0", [] { return refusal_of_rule([](auto& r) { r.schema_version = 0; }); },
         Code::InvalidInput, "customRuleSchemaUnsupported"},
        {"scan_cleanup_candidates", "schema version 2", [] { return refusal_of_rule([](auto& r) { r.schema_version = 2; }); },
         Code::InvalidInput, "customRuleSchemaUnsupported"},
        {"scan_cleanup_candidates", "an empty id", [] { return refusal_of_rule([](auto& r) { r.id.clear(); }); }, Code::InvalidInput,
         "customRuleIdentifierInvalid"},
        {"scan_cleanup_candidates", "an id of 65", [] { return refusal_of_rule([](auto& r) { r.id = std::string(65, 'a'); }); },
         Code::InvalidInput, "customRuleIdentifierInvalid"},
        {"scan_cleanup_candidates", "one id twice", [] { return refusal_of_rules(std::vector<CustomCleanupRule>{valid_rule(), valid_rule()}); },
         Code::InvalidInput, "customRuleIdentifierRepeated"},
        {"scan_cleanup_candidates", "a name of spaces", [] { return refusal_of_rule([](auto& r) { r.name = "   "; }); }, Code::InvalidInput,
         "customRuleNameInvalid"},
        {"scan_cleanup_candidates", "a name of 81", [] { return refusal_of_rule([](auto& r) { r.name = std::string(81, 'n'); }); },
         Code::InvalidInput, "customRuleNameInvalid"},
        {"scan_cleanup_candidates", "no folder", [] { return refusal_of_rule([](auto& r) { r.roots.clear(); }); }, Code::InvalidInput,
         "customRuleFolderCountInvalid"},
        {"scan_cleanup_candidates", "40 folders", [] { return refusal_of_rule([](auto& r) { r.roots.assign(40, std::string(work)); }); },
         Code::InvalidInput, "customRuleFolderCountInvalid"},
        {"scan_cleanup_candidates", "no pattern", [] { return refusal_of_rule([](auto& r) { r.name_patterns.clear(); }); },
         Code::InvalidInput, "customRulePatternCountInvalid"},
        {"scan_cleanup_candidates", "an empty pattern", [] { return refusal_of_rule([](auto& r) { r.name_patterns = {" "}; }); },
         Code::InvalidInput, "customRulePatternInvalid"},
        {"scan_cleanup_candidates", "a pattern with **", [] { return refusal_of_rule([](auto& r) { r.name_patterns = {"**.log"}; }); },
         Code::InvalidInput, "customRulePatternInvalid"},
        {"scan_cleanup_candidates", "a minimum above the maximum",
         [] { return refusal_of_rule([](auto& r) { r.minimum_bytes = 2; r.maximum_bytes = 1; }); }, Code::InvalidInput,
         "customRuleSizeRangeInvalid"},
        {"scan_cleanup_candidates", "an age of 0 days", [] { return refusal_of_rule([](auto& r) { r.modified_time = cleanup::OlderThan{0}; }); },
         Code::InvalidInput, "customRuleAgeInvalid"},
        // An item that is no longer as its analysis showed it: a new analysis is needed first.
        {"delete_analysis_entry_permanently", "a folder that changed since the analysis",
         [] {
             return CoreError::make(shared::CoreErrorCode::OperationFailed, "the item changed since the analysis; analyse again",
                                    shared::CoreErrorReason::ItemChanged);
         },
         Code::OperationFailed, "itemChanged"},
        // A running step of the elevated helper cannot be stopped safely.
        {"cancel_system_maintenance_execution", "a running elevated step", [&] { return refusal_to_cancel_a_running_elevated_step(storage.path()); },
         Code::InvalidInput, "cannotCancelNow"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        log::ScopedCapture capture;
        const CommandError answer = core_error_to_command_error(c.command, c.refuse());
        EXPECT_EQ(command_error_code_wire(answer.code), command_error_code_wire(c.code));
        EXPECT_EQ(answer.details, (std::map<std::string, std::string>{{"operation", c.command}, {"reason", c.reason}}));
        EXPECT_FALSE(answer.retryable);
    }
}

}  // namespace refusals_test
