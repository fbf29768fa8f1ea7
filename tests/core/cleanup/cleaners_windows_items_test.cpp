/*
 * Checks how the seven Windows system items are previewed, estimated and executed, against a
 * scripted port that returns prepared answers and counts its calls. Previous installations go
 * through the port's privileged methods, the other items used here through the ordinary ones.
 * Estimates remembered by one scan serve later runs as a fallback and live outside the fixture, so
 * its constructor overwrites them before each test. Most tests call the item runner directly; the
 * last two go through the registered-rule dispatch to cover cancellation and progress.
 */
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/cleaners/windows_system_items.hpp"

#include "core/cleanup/execution_progress.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/log.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>

namespace cleaners_windows_items_test {

using namespace quillfern::core::cleanup;
using namespace quillfern::core::cleanup::cleaners;
using quillfern::core::log::ScopedCapture;
using quillfern::core::shared::PlatformError;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::core::shared::PlatformResult;
namespace operation = quillfern::core::shared::operation;

namespace {

// The platform's disk clean-up as the test sets it up; every call is counted.
struct ScriptedDiskCleanup final : DiskCleanupPort {
    std::vector<DiskCleanupEstimate> estimates;  // one per kind, in kind order
    // The answer for an ordinary execution. Its kind is replaced by the requested one, so a single
    // scripted answer serves several items.
    DiskCleanupExecutionResult execution;
    // The privileged answers start as successful, empty values; a test assigns std::unexpected to
    // play a declined prompt or a helper that failed.
    PlatformResult<DiskCleanupEstimate> privileged_estimate = DiskCleanupEstimate{};
    PlatformResult<DiskCleanupExecutionResult> privileged_execution = DiskCleanupExecutionResult{};
    // Called in the middle of an ordinary execution, which lets a test cancel while an item is
    // running. The privileged execution does not call it.
    std::function<void()> during_execution;
    std::vector<DiskCleanupProgress> purge_reports;  // told, in order, while an execution purges
    // The port's methods are const, so the records they keep have to be mutable.
    mutable int calls = 0;
    mutable std::vector<DiskCleanupKind> executed;

    // The scan below looks an estimate up by the numeric value of its kind, so this loop relies on
    // all_disk_cleanup_kinds listing the kinds in that order from zero. Each starts as Ready with
    // 100 bytes, 2 items and 3 ms.
    ScriptedDiskCleanup() {
        for (auto kind : all_disk_cleanup_kinds) estimates.push_back(DiskCleanupEstimate{100, 2, 3, kind, DiskCleanupAvailability::Ready});
    }
    PlatformResult<std::vector<DiskCleanupEstimate>> scan_disk_cleanup_handlers_full(const std::vector<DiskCleanupKind>& kinds,
                                                                                    const DiskCleanupContext&) const override {
        // One request counts as one call, however many kinds it names.
        ++calls;
        std::vector<DiskCleanupEstimate> out;
        // at() throws for a kind without an estimate, so a list that is too short shows up as a
        // failed test instead of a read past the end.
        for (auto kind : kinds) out.push_back(estimates.at(static_cast<std::size_t>(kind)));
        return out;
    }
    PlatformResult<std::vector<DiskCleanupEstimate>> scan_disk_cleanup_handlers(const std::vector<DiskCleanupKind>& kinds,
                                                                               const DiskCleanupContext& context) const override {
        // Delegating gives both scans the same answer and counts the request once.
        return scan_disk_cleanup_handlers_full(kinds, context);
    }
    PlatformResult<DiskCleanupExecutionResult> execute_disk_cleanup(const DiskCleanupKind& kind,
                                                                    const DiskCleanupExecutionRequest& request) const override {
        ++calls;
        executed.push_back(kind);
        // The reports are told before the hook runs, so a cancellation from the hook comes after
        // the progress and before the result.
        tell(request);
        if (during_execution) during_execution();
        auto result = execution;
        result.kind = kind;
        return result;
    }
    PlatformResult<DiskCleanupEstimate> estimate_disk_cleanup_privileged() const override {
        ++calls;
        return privileged_estimate;
    }
    PlatformResult<DiskCleanupExecutionResult> execute_disk_cleanup_privileged(const DiskCleanupExecutionRequest& request) const override {
        ++calls;
        // The privileged call is given no kind, so the one it stands for is recorded here. Unlike
        // the ordinary execution, it returns the scripted answer unchanged.
        executed.push_back(DiskCleanupKind::PreviousInstallations);
        tell(request);
        return privileged_execution;
    }
    // The progress callback of a request is optional and is tested before it is called, so a
    // request without one still executes.
    void tell(const DiskCleanupExecutionRequest& request) const {
        for (const auto& report : purge_reports)
            if (request.progress) request.progress(report);
    }
};

struct WindowsItems : ::testing::Test {
    quillfern::test::TempDir runtime;
    quillfern::core::shared::storage_paths::StoragePathsCell storage{
        *quillfern::core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    operation::OperationCoordinator coordinator{storage};
    ScriptedDiskCleanup platform;

    // No scan has measured anything yet.
    WindowsItems() {
        // remember_estimates keeps its figures beyond the life of a fixture. Writing 0 bytes and
        // Limited for each kind stops a figure measured in one test from appearing as expected
        // bytes in the next.
        std::vector<DiskCleanupEstimate> none;
        for (auto kind : all_disk_cleanup_kinds) none.push_back(DiskCleanupEstimate{0, 0, 0, kind, DiskCleanupAvailability::Limited});
        windows_system_cleanup::remember_estimates(none);
    }

    // The operation is begun on the fixture's coordinator, so cancelling the Cleanup kind there
    // reaches the guard returned here.
    operation::OperationGuard begin() {
        auto guard = coordinator.begin(operation::OperationKind::Cleanup);
        EXPECT_TRUE(guard) << guard.error().debug();
        return std::move(*guard);
    }
};

// These three ids cover the different routes: an ordinary execution reported as Delete, an
// ordinary one reported as Command, and the privileged one.
constexpr std::string_view recycle_bin = "special.windows-recycle-bin";
constexpr std::string_view system_logs = "special.windows-system-logs";
constexpr std::string_view previous = "special.windows-previous-installations";

}  // namespace

// The preview lists one candidate per estimate, in the platform's order.
TEST_F(WindowsItems, PreviewListsTheSevenItemsInOrder) {
    // Slot 1 is the system logs and slot 6 the previous installations, the same positions they
    // have in the resulting candidates.
    platform.estimates[1].availability = DiskCleanupAvailability::NotApplicable;
    platform.estimates[6] = DiskCleanupEstimate{0, 1, 0, DiskCleanupKind::PreviousInstallations, DiskCleanupAvailability::ElevationRequired};
    const auto candidates = windows_system_cleanup::preview(platform, [] { return false; });
    ASSERT_EQ(candidates.size(), 7u);
    // Each candidate's id is mapped back to its kind, which checks the order and the mapping
    // together. An unknown id gives an empty optional, and that equals no kind.
    for (std::size_t i = 0; i < candidates.size(); ++i) EXPECT_EQ(windows_system_cleanup::kind_of_rule(candidates[i].rule_id), all_disk_cleanup_kinds[i]);
    EXPECT_EQ(candidates[0].status, CleanupCandidateStatus::Found);
    EXPECT_EQ(candidates[0].bytes, 100u);
    EXPECT_EQ(candidates[1].status, CleanupCandidateStatus::NotApplicable);
    EXPECT_EQ(candidates[6].status, CleanupCandidateStatus::RequiresElevation);
    // The mapping is case-sensitive: one capital letter is enough to find no kind.
    EXPECT_FALSE(windows_system_cleanup::kind_of_rule("special.windows-Recycle-bin"));
}

// Each execution status of the platform becomes the action status and reason of the result; the
// four counts are copied.
TEST_F(WindowsItems, ExecutionStatusesMapToResults) {
    using E = DiskCleanupExecutionStatus;
    using S = CleanupActionStatus;
    using R = CleanupReasonCode;
    struct Row {
        E execution;
        S status;
        std::optional<R> reason;
    };
    // An execution that could not be verified is Partial and not Failed, since something may
    // already have been removed. A completed one is the sole row without a reason.
    const std::vector<Row> rows{{E::Completed, S::Completed, std::nullopt},
                                {E::Partial, S::Partial, R::ItemsSkipped},
                                {E::VerificationFailed, S::Partial, R::VerificationFailed},
                                {E::Failed, S::Failed, R::ExecutionFailed},
                                {E::Cancelled, S::Blocked, R::Cancelled}};
    auto guard = begin();
    for (const auto& row : rows) {
        // Expected 400, released 300, affected 5 and failed 2 all differ, so two counts swapped on
        // the way to the result would be noticed.
        platform.execution = DiskCleanupExecutionResult{400, 300, 5, 2, DiskCleanupKind::SystemLogs, row.execution};
        // Both routes get the same answer, so the three ids can share one set of expectations.
        platform.privileged_execution = platform.execution;
        for (auto id : {recycle_bin, system_logs, previous}) {
            const auto result = windows_system_cleanup::run(platform, id, false, guard);
            SCOPED_TRACE(std::string(id));
            EXPECT_EQ(result.rule_id, id);
            // The action kind comes from the rule and not from the platform's answer, and agrees
            // with the registry: Delete for the recycle bin, Command for the other two.
            EXPECT_EQ(result.action_kind, id == recycle_bin ? CleanupActionKind::Delete : CleanupActionKind::Command);
            EXPECT_EQ(result.status, row.status);
            EXPECT_EQ(result.reason_code, row.reason);
            EXPECT_EQ(result.bytes_expected, 400u);
            EXPECT_EQ(result.released_bytes, 300u);
            EXPECT_EQ(result.affected_item_count, 5u);
            EXPECT_EQ(result.failed_item_count, 2u);
            EXPECT_TRUE(result.running_processes.empty());
        }
    }
    EXPECT_EQ(platform.executed.back(), DiskCleanupKind::PreviousInstallations);
}

// A failed elevated execution is logged by kind and digest only: a declined prompt blocks the
// item, a helper that may have changed something leaves it partial, any other failure fails it.
TEST_F(WindowsItems, ElevatedExecutionFailures) {
    using S = CleanupActionStatus;
    using R = CleanupReasonCode;
    // The flag says whether the helper may have changed something before it failed. It separates a
    // partial item from one that failed with nothing touched.
    struct Row {
        PlatformErrorKind kind;
        bool mutation;
        S status;
        R reason;
        const char* log;
    };
    const std::vector<Row> rows{
        {PlatformErrorKind::UserCancelled, false, S::Blocked, R::Cancelled, "code=UserCancelled mutation_possible=false"},
        {PlatformErrorKind::Io, true, S::Partial, R::VerificationFailed, "code=Io mutation_possible=true"},
        {PlatformErrorKind::AccessDenied, false, S::Failed, R::ExecutionFailed, "code=AccessDenied mutation_possible=false"},
    };
    auto guard = begin();
    for (const auto& row : rows) {
        // A new capture per row keeps the lines of earlier rows out; with a shared one the check
        // for exactly one line would fail at the second row.
        ScopedCapture capture;
        // The message is recognisable on purpose: its digest has to be in the log line, the text
        // itself must not be.
        platform.privileged_execution = std::unexpected(PlatformError::make(row.kind, "secret helper text", row.mutation));
        const auto result = windows_system_cleanup::run(platform, previous, false, guard);
        EXPECT_EQ(result.status, row.status);
        EXPECT_EQ(result.reason_code, row.reason);
        EXPECT_EQ(result.failed_item_count, 1u);
        // The expected bytes are 0 even in the row that ends Partial, because the constructor left
        // no remembered figure to fall back on.
        EXPECT_EQ(result.bytes_expected + result.released_bytes + result.affected_item_count, 0u);
        const auto lines = capture->matching("windows_previous_installations_elevated_execution_failed");
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_NE(lines[0].find(row.log), std::string::npos) << lines[0];
        EXPECT_NE(lines[0].find("error_digest=" + quillfern::core::log::error_digest("secret helper text")), std::string::npos);
        EXPECT_EQ(lines[0].find("secret"), std::string::npos);
    }
}

// The elevated helper ended before its answer, at several points of its work: the item is partial
// and unconfirmed, its released bytes what the helper had told (an estimate, also when nothing),
// and what it expected the helper's own measurement or, when the helper told nothing, what the
// scan (the elevated re-scan, here) had measured of the previous installations.
TEST_F(WindowsItems, AHelperEndedBeforeItsAnswerCountsWhatItHadToldAsAnEstimate) {
    auto guard = begin();
    platform.privileged_estimate = DiskCleanupEstimate{2'380'000, 1, 5, DiskCleanupKind::PreviousInstallations, DiskCleanupAvailability::Ready};
    // Run for its effect: it remembers the 2,380,000 bytes that the first and last rows below fall
    // back on.
    ASSERT_TRUE(windows_system_cleanup::scan_previous_installations_elevated(platform));
    // Builds what the port returns when the helper had reported something before it ended: a
    // successful answer, but unverified, with one failed item and the released bytes marked as an
    // estimate.
    const auto told = [](std::uint64_t expected, std::uint64_t released, std::uint64_t affected) -> PlatformResult<DiskCleanupExecutionResult> {
        DiskCleanupExecutionResult result{expected, released, affected, 1, DiskCleanupKind::PreviousInstallations,
                                          DiskCleanupExecutionStatus::VerificationFailed};
        result.released_bytes_is_estimate = true;
        return result;
    };
    struct Row {
        const char* name;
        PlatformResult<DiskCleanupExecutionResult> execution;
        std::uint64_t expected, released, affected;
    };
    // The helper's own figure wins where it has one: 2,400,000 is expected although the scan had
    // measured 2,380,000. An error, or an answer that expects 0, falls back to the 2,380,000.
    // Released and affected are taken as told, and are 0 when an error came instead.
    const std::vector<Row> rows{
        {"killed before it told anything", std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed, "exited", true)), 2'380'000, 0, 0},
        {"killed before any purge", told(2'400'000, 0, 0), 2'400'000, 0, 0},
        {"killed mid-purge", told(2'400'000, 1'200'000, 0), 2'400'000, 1'200'000, 0},
        {"killed after the last purge, before its response", told(2'400'000, 2'400'000, 1), 2'400'000, 2'400'000, 1},
        {"told nothing of what it expected", told(0, 0, 0), 2'380'000, 0, 0},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        platform.privileged_execution = row.execution;
        const auto result = windows_system_cleanup::run(platform, previous, false, guard);
        EXPECT_EQ(result.status, CleanupActionStatus::Partial);
        EXPECT_EQ(result.reason_code, CleanupReasonCode::VerificationFailed);
        EXPECT_EQ(result.bytes_expected, row.expected);
        EXPECT_EQ(result.released_bytes, row.released);
        EXPECT_EQ(result.affected_item_count, row.affected);
        EXPECT_EQ(result.failed_item_count, 1u);
        // The first row holds an error and no result that could carry this mark, so the runner has
        // to set it itself.
        EXPECT_TRUE(result.released_bytes_is_estimate);
    }
    // A completed answer stays as measured; a later scan without a figure leaves none to expect.
    platform.privileged_execution = DiskCleanupExecutionResult{0, 0, 0, 0, DiskCleanupKind::PreviousInstallations, DiskCleanupExecutionStatus::Completed};
    // The remembered figure is still 2,380,000 at this point, yet 0 is expected: the fallback is
    // kept for unconfirmed endings and does not replace a completed measurement.
    auto result = windows_system_cleanup::run(platform, previous, false, guard);
    EXPECT_EQ(result.bytes_expected, 0u);
    EXPECT_FALSE(result.released_bytes_is_estimate);
    platform.estimates[6] = DiskCleanupEstimate{0, 1, 0, DiskCleanupKind::PreviousInstallations, DiskCleanupAvailability::ElevationRequired};
    // The preview's candidates are not needed, only its effect: it replaces the remembered
    // 2,380,000 with 0. The same error as in the first row then leads to 0 expected bytes, with
    // the released bytes still marked as an estimate.
    windows_system_cleanup::preview(platform, [] { return false; });
    platform.privileged_execution = rows[0].execution;
    result = windows_system_cleanup::run(platform, previous, false, guard);
    EXPECT_EQ(result.bytes_expected, 0u);
    EXPECT_TRUE(result.released_bytes_is_estimate);
}

// A dry run estimates afresh: "previewed" with the estimated bytes only when the estimate is
// ready; previous installations are estimated by the elevated helper. Nothing is executed.
TEST_F(WindowsItems, DryRunsEstimateOnly) {
    auto guard = begin();
    auto result = windows_system_cleanup::run(platform, recycle_bin, true, guard);
    EXPECT_EQ(result.status, CleanupActionStatus::Previewed);
    EXPECT_EQ(result.action_kind, CleanupActionKind::Delete);
    EXPECT_FALSE(result.reason_code);
    // The remembered figure is 0 after the constructor, so these 100 bytes can only come from a
    // new estimate made by the dry run.
    EXPECT_EQ(result.bytes_expected, 100u);
    EXPECT_EQ(result.released_bytes + result.affected_item_count + result.failed_item_count, 0u);

    // Slot 1 keeps its 100 bytes throughout and just the availability changes. The expected bytes
    // are 0 all the same, so an estimate that is not ready contributes no figure.
    for (auto availability : {DiskCleanupAvailability::ElevationRequired, DiskCleanupAvailability::Limited, DiskCleanupAvailability::NotApplicable}) {
        platform.estimates[1].availability = availability;
        result = windows_system_cleanup::run(platform, system_logs, true, guard);
        EXPECT_EQ(result.status, CleanupActionStatus::Failed);
        EXPECT_EQ(result.reason_code, CleanupReasonCode::PreflightFailed);
        EXPECT_EQ(result.failed_item_count, 1u);
        EXPECT_EQ(result.bytes_expected, 0u);
    }

    // 7000 differs from the 100 bytes in slot 6, which shows that the dry run asked the privileged
    // estimate and not the ordinary scan.
    platform.privileged_estimate = DiskCleanupEstimate{7000, 1, 5, DiskCleanupKind::PreviousInstallations, DiskCleanupAvailability::Ready};
    result = windows_system_cleanup::run(platform, previous, true, guard);
    EXPECT_EQ(result.status, CleanupActionStatus::Previewed);
    EXPECT_EQ(result.bytes_expected, 7000u);
    // A declined prompt fails a dry run as PreflightFailed, while the same error during a real
    // execution blocks the item as Cancelled.
    platform.privileged_estimate = std::unexpected(PlatformError::make(PlatformErrorKind::UserCancelled, "declined"));
    result = windows_system_cleanup::run(platform, previous, true, guard);
    EXPECT_EQ(result.status, CleanupActionStatus::Failed);
    EXPECT_EQ(result.reason_code, CleanupReasonCode::PreflightFailed);
    // Covers all dry runs above: neither execution method of the port was reached.
    EXPECT_TRUE(platform.executed.empty());
}

// Through the dispatch: a cancellation that arrives while one item runs leaves that item's result
// to its cleaner; every later rule is blocked without a platform call, and the results come back
// in request order. An unknown id handed to the item runner fails as unavailable.
TEST_F(WindowsItems, ACancellationDuringAnItemBlocksTheRest) {
    auto guard = begin();
    platform.execution = DiskCleanupExecutionResult{50, 50, 1, 0, DiskCleanupKind::RecycleBin, DiskCleanupExecutionStatus::Completed};
    // Cancels from inside the recycle bin's execution, so the guard is still valid when that item
    // starts and cancelled by the time it returns.
    platform.during_execution = [this] { coordinator.cancel_kind(operation::OperationKind::Cleanup); };
    const auto project = registered_rules().at(26).id;
    const RuleIndex selections;
    CleanerExecutionContext context;
    // The project rule is requested first but runs after the others, so it too meets the
    // cancellation. The recycle bin is the first to run and the one that triggers it.
    context.rule_ids = {project, std::string(recycle_bin), std::string(system_logs), "special.macos-universal-binaries"};
    context.source_selections = &selections;
    context.operation = &guard;
    context.ports.disk_cleanup = &platform;
    CleanupExecutionProgress progress{{}, [](const CleanupExecutionProgressPayload&) {}};
    const auto results = execute_registered_rules(context, progress);
    ASSERT_EQ(results.size(), 4u);
    EXPECT_EQ(results[0].rule_id, project);
    EXPECT_EQ(results[0].status, CleanupActionStatus::Blocked);
    EXPECT_EQ(results[1].rule_id, recycle_bin);
    // The item that was running keeps the result its cleaner reported, 50 released bytes included;
    // the cancellation does not overwrite it.
    EXPECT_EQ(results[1].status, CleanupActionStatus::Completed);
    EXPECT_EQ(results[1].released_bytes, 50u);
    for (std::size_t i : {2u, 3u}) {
        EXPECT_EQ(results[i].status, CleanupActionStatus::Blocked);
        EXPECT_EQ(results[i].reason_code, CleanupReasonCode::Cancelled);
        EXPECT_EQ(results[i].failed_item_count, 1u);
    }
    EXPECT_EQ(platform.executed, std::vector<DiskCleanupKind>{DiskCleanupKind::RecycleBin});

    // The guard remains cancelled, so calling the runner directly has to return Blocked without
    // raising this count.
    const int calls = platform.calls;
    const auto blocked = windows_system_cleanup::run(platform, system_logs, false, guard);
    EXPECT_EQ(blocked.status, CleanupActionStatus::Blocked);
    EXPECT_EQ(platform.calls, calls);
    // Under the same cancelled guard an unknown id is CleanerUnavailable and not Blocked, so the
    // id is checked before the cancellation.
    const auto unknown = windows_system_cleanup::run(platform, "special.windows-temp", false, guard);
    EXPECT_EQ(unknown.status, CleanupActionStatus::Failed);
    EXPECT_EQ(unknown.reason_code, CleanupReasonCode::CleanerUnavailable);
}

// What a purge reports as it goes (in process, or from the elevated helper) reaches the run as the
// rule's progress, before the purge ends: a run killed part-way is on record with what left.
TEST_F(WindowsItems, APurgeReportsHowFarItHasCome) {
    auto guard = begin();
    // The values are expected bytes, released bytes, affected items and failed items. The expected
    // bytes grow from 6,000,000 to 9,000,000 on the way, so a receiver cannot take the first
    // figure as final.
    platform.purge_reports = {{6'000'000, 0, 0, 0}, {6'000'000, 1'800'000, 0, 0}, {9'000'000, 6'000'000, 1, 0}};
    platform.execution = DiskCleanupExecutionResult{9'000'000, 6'000'000, 1, 0, DiskCleanupKind::InternetCache, DiskCleanupExecutionStatus::Completed};
    platform.privileged_execution = platform.execution;
    for (const auto id : {recycle_bin, system_logs, previous}) {
        SCOPED_TRACE(std::string(id));
        // The list, the context and the progress object are made anew for each id, so three
        // reports are expected per id and not a growing total.
        std::vector<std::pair<std::string, rule_execution::RuleExecutionTotals>> told;
        CleanerExecutionContext context;
        context.rule_ids = {std::string(id)};
        const RuleIndex selections;
        context.source_selections = &selections;
        context.operation = &guard;
        context.ports.disk_cleanup = &platform;
        CleanupExecutionProgress progress{{std::string(id)}, [](const CleanupExecutionProgressPayload&) {}};
        // The first two watchers, for the beginning and the end of a rule, are left empty; the
        // third receives the totals so far while the rule is running. They are copied into the
        // list because they arrive by reference.
        progress.watch_rules({{}, {}, [&](const std::string& rule_id, const rule_execution::RuleExecutionTotals& so_far) {
                                  told.emplace_back(rule_id, so_far);
                              }});
        const auto results = execute_registered_rules(context, progress);
        ASSERT_EQ(results.size(), 1u);
        // One call per report, neither merged nor dropped; the equal sizes also keep the index
        // into purge_reports in range below.
        ASSERT_EQ(told.size(), platform.purge_reports.size());
        for (std::size_t i = 0; i < told.size(); ++i) {
            EXPECT_EQ(told[i].first, id);
            // The totals are passed on as they stand and not added up: the second call carries
            // 6,000,000 measured and 1,800,000 released bytes, not 12,000,000 measured. The
            // platform's expected bytes arrive as measured bytes.
            EXPECT_EQ(told[i].second.measured_bytes, platform.purge_reports[i].bytes_expected);
            EXPECT_EQ(told[i].second.released_bytes, platform.purge_reports[i].released_bytes);
            EXPECT_EQ(told[i].second.affected_items, platform.purge_reports[i].affected_item_count);
        }
    }
}

}  // namespace cleaners_windows_items_test
