/*
 * Exercises the conda cache cleaner without starting conda: a scripted runner replays queued
 * outputs and records the commands it was asked for. Reports first go straight into
 * measure_report, which turns their JSON into bytes and items. The fixture tests then drive
 * preview and execute through the runner. A full execution measures with a dry run, cleans, and
 * measures again to verify, and each run takes the next queued answer, so a script must queue its
 * answers in that order. The recorded command ids show how far an execution got before it stopped.
 */
#include "core/cleanup/cleaners/conda_cache.hpp"

#include "core/shared/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <deque>

namespace cleaners_conda_test {

using namespace quillfern::core::cleanup;
using namespace quillfern::core::cleanup::cleaners;
using conda_cache::CondaCleanError;
using conda_cache::Measurement;
using quillfern::core::log::ScopedCapture;
namespace operation = quillfern::core::shared::operation;

namespace {

// Answers each run from a queue and records what was started.
struct ScriptedRunner final : ToolRunnerPort {
    mutable std::deque<std::expected<ToolRunOutput, ToolRunFailure>> answers;
    mutable std::vector<std::string> started;  // command ids
    mutable std::vector<std::vector<std::string>> arguments;

    // A non-zero exit code is still an answer with output, which the cleaner has to judge itself;
    // fail() stands for a run that gave no output at all.
    void answer(std::string stdout_text, int exit_code = 0) { answers.push_back(ToolRunOutput{std::move(stdout_text), 0, 1, exit_code}); }
    void fail(ToolRunFailure failure) { answers.push_back(std::unexpected(failure)); }

    std::expected<ToolRunOutput, ToolRunFailure> run_tool(std::string_view command_id, const quillfern::core::shared::ExecutableIdentity&,
                                                          const std::vector<std::string>& args, const ToolRunLimits&,
                                                          const quillfern::core::shared::CancellationCheck&) const override {
        started.emplace_back(command_id);
        arguments.push_back(args);
        // The call is recorded before this check, so a run beyond the script fails and still
        // appears in started.
        if (answers.empty()) return std::unexpected(ToolRunFailure::SpawnFailed);
        auto next = answers.front();
        answers.pop_front();
        return next;
    }
};

// Measures as 1000 + 24 = 1024 bytes, equal to total_size, and five items: two tarballs, two index
// files and one log. The unknown key other is ignored.
const std::string full_report = R"({"success": true, "index_cache": {"files": ["a.json", "b.json"]}, "logfiles": ["x.log"],
  "tarballs": {"pkg_sizes": {"C:\\pkgs": {"numpy.tar.bz2": 1000, "six.conda": 24}}, "total_size": 1024}, "other": [1, 2]})";
// Absent sections count as zero. The same text also serves as the answer of a successful clean,
// where success must be true.
const std::string empty_report = R"({"success": true})";

}  // namespace

// Reports to measurements: bytes from the tarballs only and equal to their total; items from the
// tarballs, the index-cache files and the log files; anything malformed is InvalidOutput.
TEST(CondaReports, MeasureOrRefuse) {
    EXPECT_EQ(conda_cache::measure_report(full_report), (Measurement{1024, 5}));
    EXPECT_EQ(conda_cache::measure_report(empty_report), (Measurement{0, 0}));
    EXPECT_EQ(conda_cache::measure_report(R"({"success": true, "tarballs": {"pkg_sizes": {}, "total_size": 0}, "logfiles": []})"),
              (Measurement{0, 0}));
    // Several entries would pass a looser check. In the overflow case 18446744073709551615 + 1
    // wraps to 0 in 64 bits, exactly the stated total, so the addition itself must be checked. The
    // repeated a with 1 and 1 adds up to the stated 2, so only the duplicate key can refuse it.
    const std::vector<std::string> refused{
        R"({"success": true, "tarballs": {"pkg_sizes": {"p": {"a": 5}}, "total_size": 6}})",  // mismatched total
        R"({"success": true, "tarballs": {"pkg_sizes": {"p": {"a": 5}}}})",                   // total missing: 0
        R"({"tarballs": {"pkg_sizes": {}, "total_size": 0}})",                                 // success missing
        R"({"success": false})",
        R"({"success": "true"})",
        R"({"success": true, "success": true})",                                               // duplicate key
        R"({"success": true, "tarballs": {"pkg_sizes": {"p": {"a": 1, "a": 1}}, "total_size": 2}})",
        R"({"success": true, "tarballs": {"pkg_sizes": {"p": {"a": -1}}, "total_size": 0}})",
        R"({"success": true, "tarballs": {"pkg_sizes": {"p": {"a": 1.5}}, "total_size": 0}})",
        R"({"success": true, "tarballs": {"pkg_sizes": {"p": {"a": 18446744073709551615, "b": 1}}, "total_size": 0}})",  // overflow
        R"({"success": true, "logfiles": [1]})",
        R"({"success": true, "index_cache": []})",
        R"([])",
        "not json",
        "",
    };
    for (const auto& text : refused) EXPECT_EQ(conda_cache::measure_report(text), std::unexpected(CondaCleanError::InvalidOutput)) << text;
}

namespace {

// Declaration order matters: storage takes its paths from runtime and coordinator is built on
// storage, so each must outlive the ones after it.
struct CondaCleaner : ::testing::Test {
    quillfern::test::TempDir runtime;
    quillfern::core::shared::storage_paths::StoragePathsCell storage{
        *quillfern::core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    operation::OperationCoordinator coordinator{storage};
    ScriptedRunner runner;
    quillfern::core::shared::ExecutableIdentity tool;
    const ExternalCommandCleaner& conda = conda_cache::cleaner();

    // ASSERT macros need a void function, so a failure is only noted here. The caller must keep
    // the returned guard for the execute calls that take it.
    operation::OperationGuard begin() {
        auto guard = coordinator.begin(operation::OperationKind::Cleanup);
        EXPECT_TRUE(guard) << guard.error().debug();
        return std::move(*guard);
    }
};

}  // namespace

TEST_F(CondaCleaner, PreviewMeasuresOrIsLimited) {
    runner.answer(full_report);
    auto candidate = conda.candidate_from_preview(conda.preview(runner, tool, {}));
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::Found);
    EXPECT_EQ(candidate.bytes, 1024u);
    EXPECT_EQ(candidate.file_count, 5u);
    EXPECT_TRUE(candidate.selectable);
    EXPECT_EQ(candidate.category, RuleCategory::Development);
    EXPECT_EQ(runner.arguments.at(0),
              (std::vector<std::string>{"clean", "--index-cache", "--tarballs", "--logfiles", "--dry-run", "--json"}));

    runner.answer(empty_report);
    // A valid report of zero bytes and items is Clean and cannot be selected, unlike the failures
    // below, which are Limited.
    candidate = conda.candidate_from_preview(conda.preview(runner, tool, {}));
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::Clean);
    EXPECT_FALSE(candidate.selectable);

    ScopedCapture capture;
    runner.fail(ToolRunFailure::OutputLimitExceeded);
    // The report is readable, but exit code 1 outweighs it: the candidate shows 0 bytes, not 1024.
    // The loop takes both queued failures in order, which sets the order of the log lines.
    runner.answer(full_report, 1);
    for (int i = 0; i < 2; ++i) {
        candidate = conda.candidate_from_preview(conda.preview(runner, tool, {}));
        EXPECT_EQ(candidate.status, CleanupCandidateStatus::Limited);
        EXPECT_TRUE(candidate.available);
        EXPECT_EQ(candidate.bytes, 0u);
    }
    EXPECT_EQ(capture->matching("conda_cache_cleaner_failed"),
              (std::vector<std::string>{"conda_cache_cleaner_failed stage=preview reason=CommandUnavailable",
                                        "conda_cache_cleaner_failed stage=preview reason=NonZeroExit"}));
}

// Missing from a complete inventory the tool is definitely absent; from an empty one it could not
// be looked for; executing it then fails as an unavailable tool.
TEST_F(CondaCleaner, AMissingToolIsNotApplicableOrLimited) {
    // No answers are queued in this test. Neither inventory state lists the tool, so preview and
    // execute have to decide without a run, and started stays empty to the end.
    auto inventory = quillfern::core::applications::ApplicationInventory::empty();
    auto candidate = conda.preview_with_inventory(runner, inventory, {});
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::Limited);
    EXPECT_TRUE(candidate.available);
    inventory.system_complete = inventory.tools_complete = true;
    candidate = conda.preview_with_inventory(runner, inventory, {});
    EXPECT_EQ(candidate.status, CleanupCandidateStatus::NotApplicable);
    EXPECT_FALSE(candidate.available);
    auto guard = begin();
    const auto result = conda.execute_with_inventory(runner, inventory, false, guard);
    EXPECT_EQ(result.status, CleanupActionStatus::Failed);
    EXPECT_EQ(result.reason_code, CleanupReasonCode::RequiredToolUnavailable);
    EXPECT_EQ(result.action_kind, CleanupActionKind::Command);
    EXPECT_EQ(result.failed_item_count, 1u);
    EXPECT_TRUE(runner.started.empty());
}

TEST_F(CondaCleaner, ExecutionOutcomes) {
    using S = CleanupActionStatus;
    using R = CleanupReasonCode;
    // The four numbers are bytes expected, bytes released, items affected and items failed;
    // commands is the exact sequence of runs, so a step too many or too few fails the row.
    struct Row {
        const char* name;
        std::function<void(ScriptedRunner&)> script;
        bool dry_run;
        S status;
        std::optional<R> reason;
        std::uint64_t expected, released, affected, failed;
        std::vector<std::string> commands;
    };
    const std::string left_100 = R"({"success": true, "tarballs": {"pkg_sizes": {"p": {"a": 100}}, "total_size": 100}})";
    const std::string left_100_unlisted = R"({"success": true, "tarballs": {"pkg_sizes": {}, "total_size": 0}, "logfiles": []})";
    // Expected bytes come from the first dry run, released bytes from comparing it with the last.
    // With 100 bytes left, 1024 - 100 = 924 are released and 5 - 1 = 4 items affected, but the
    // outcome is Partial with one failure. A failed clean skips the verifying run, and a failed
    // verification claims 0 released, since nothing was measured afterwards. Expected stays 0 when
    // the preflight itself fails.
    const std::vector<Row> rows{
        {"dry run", [&](ScriptedRunner& r) { r.answer(full_report); }, true, S::Previewed, std::nullopt, 1024, 0, 0, 0, {"conda.clean-preview"}},
        {"nothing to clean", [&](ScriptedRunner& r) { r.answer(empty_report); }, false, S::Completed, std::nullopt, 0, 0, 0, 0,
         {"conda.clean-preview"}},
        {"preflight fails", [&](ScriptedRunner& r) { r.answer("{\"success\": true, \"success\": true}"); }, false, S::Failed,
         R::PreflightFailed, 0, 0, 0, 1, {"conda.clean-preview"}},
        {"clean", [&](ScriptedRunner& r) { r.answer(full_report); r.answer(empty_report); r.answer(empty_report); }, false, S::Completed,
         std::nullopt, 1024, 1024, 5, 0, {"conda.clean-preview", "conda.clean", "conda.clean-preview"}},
        {"clean exits 1", [&](ScriptedRunner& r) { r.answer(full_report); r.answer(empty_report, 1); }, false, S::Failed, R::ExecutionFailed,
         1024, 0, 0, 1, {"conda.clean-preview", "conda.clean"}},
        {"clean cancelled", [&](ScriptedRunner& r) { r.answer(full_report); r.fail(ToolRunFailure::Cancelled); }, false, S::Failed,
         R::ExecutionFailed, 1024, 0, 0, 1, {"conda.clean-preview", "conda.clean"}},
        {"clean without success", [&](ScriptedRunner& r) { r.answer(full_report); r.answer("{}"); }, false, S::Failed, R::ExecutionFailed,
         1024, 0, 0, 1, {"conda.clean-preview", "conda.clean"}},
        {"clean report malformed", [&](ScriptedRunner& r) { r.answer(full_report); r.answer(R"({"success": true, "logfiles": 5})"); }, false,
         S::Failed, R::ExecutionFailed, 1024, 0, 0, 1, {"conda.clean-preview", "conda.clean"}},
        {"verify fails", [&](ScriptedRunner& r) { r.answer(full_report); r.answer(empty_report); r.fail(ToolRunFailure::TimedOut); }, false,
         S::Partial, R::VerificationFailed, 1024, 0, 0, 1, {"conda.clean-preview", "conda.clean", "conda.clean-preview"}},
        {"100 bytes left", [&](ScriptedRunner& r) { r.answer(full_report); r.answer(empty_report); r.answer(left_100); }, false, S::Partial,
         R::VerificationFailed, 1024, 924, 4, 1, {"conda.clean-preview", "conda.clean", "conda.clean-preview"}},
    };
    (void)left_100_unlisted;
    auto guard = begin();
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        // A fresh runner drops recorded commands and leftover answers of the previous row; the
        // guard above is shared by all rows.
        runner = ScriptedRunner{};
        row.script(runner);
        const auto result = conda.execute(runner, tool, row.dry_run, guard);
        EXPECT_EQ(result.rule_id, "special.conda-cache");
        EXPECT_EQ(result.action_kind, CleanupActionKind::Command);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.reason_code, row.reason);
        EXPECT_EQ(result.bytes_expected, row.expected);
        EXPECT_EQ(result.released_bytes, row.released);
        EXPECT_EQ(result.affected_item_count, row.affected);
        EXPECT_EQ(result.failed_item_count, row.failed);
        EXPECT_EQ(runner.started, row.commands);
    }
    // Opened only now, so failures logged by the rows above are not in the capture.
    ScopedCapture capture;
    runner = ScriptedRunner{};
    runner.answer(full_report);
    runner.answer(empty_report, 1);
    (void)conda.execute(runner, tool, false, guard);
    EXPECT_EQ(capture->matching("conda_cache_cleaner_failed"),
              (std::vector<std::string>{"conda_cache_cleaner_failed stage=clean reason=NonZeroExit"}));
    // Run 1 is the real clean: the same cache selection as the preview, with --yes in place of
    // --dry-run, so that what was measured is what gets removed.
    EXPECT_EQ(runner.arguments.at(1), (std::vector<std::string>{"clean", "--index-cache", "--tarballs", "--logfiles", "--yes", "--json"}));
}

}  // namespace cleaners_conda_test
