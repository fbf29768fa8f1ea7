/*
 * Checks the table of registered cleanup rules, the dispatch that runs them and the conversion of
 * Windows disk clean-up estimates into candidates. The table test compares the registry with a
 * hand-written list and with the loaded project-artifact catalogue, whose rules start at index 26.
 * The execution tests share a fixture with a temporary runtime directory, an operation coordinator
 * and a progress object that appends its payloads to a vector. A dispatch test begins an
 * operation, fills a context with rule ids, runs it and then compares results, log lines and
 * events. These contexts carry no disk clean-up port, so the outcomes are refusals, not cleaning.
 */
#include "core/cleanup/cleaners/registry.hpp"

#include "core/cleanup/cleaners/project_artifact_catalog.hpp"
#include "core/cleanup/cleaners/project_artifact_scan.hpp"
#include "core/cleanup/execution_progress.hpp"
#include "core/cleanup/source_selection.hpp"
#include "core/shared/log.hpp"
#include "tests/support/scripted_scan_port.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <cstddef>

namespace cleaners_registry_test {

using namespace quillfern::core::cleanup;
using namespace quillfern::core::cleanup::cleaners;
using quillfern::core::history::CleanupActionStatus;
using quillfern::core::history::CleanupReasonCode;
using quillfern::core::log::ScopedCapture;

// The 26 fixed rules come first, in their fixed order and with their attributes, then one rule
// per project-artifact catalogue rule in catalogue order with the fixed attributes of the project
// group.
TEST(RegisteredCleaners, FixedRulesThenOneRulePerProjectArtifactCatalogueRule) {
    using quillfern::core::history::CleanupActionKind;
    // The catalogue supplies the expected ids for the tail of the table, so a failed load has to
    // end the test here: the result is dereferenced from the next assertion on.
    auto catalog = project_artifacts::load_catalog();
    ASSERT_TRUE(catalog) << catalog.error();
    // 30 catalogue rules and 26 fixed ones make the 56 asserted below. A new catalogue rule moves
    // the 30 and both 56s; a new fixed rule moves both 56s and each 26 that marks the first
    // project rule.
    ASSERT_EQ((*catalog)->size(), 30u);
    ASSERT_EQ(registered_rule_count(), 56u);
    const auto rules = registered_rules();
    ASSERT_EQ(rules.size(), 56u);

    // One row holds the attributes that differ between fixed rules. The two flags are positional,
    // recommended before close: `true, false` is a rule that is recommended and needs no
    // application closed. Risk and default selection are the same for all rows, so the loop
    // asserts them as constants.
    struct Fixed {
        const char* id;
        RuleCategory category;
        bool recommended, close;
        CleanupActionKind kind;
    };
    using C = RuleCategory;
    using K = CleanupActionKind;
    // Row i is compared with rules[i], so the order is part of the expectation: a rule inserted in
    // the middle of the registry shifts all rows after it.
    const std::vector<Fixed> fixed{
        {"special.conda-cache", C::Development, false, false, K::Command},
        {"special.docker-build-cache", C::Container, false, false, K::Command},
        {"special.ai-model-hugging-face", C::Ai, false, false, K::Delete},
        {"special.ai-model-whisper", C::Ai, false, false, K::Delete},
        {"special.ai-model-pytorch", C::Ai, false, false, K::Delete},
        {"special.ai-cache-pytorch-hub-repositories", C::Ai, false, false, K::Delete},
        {"special.ai-model-modelscope", C::Ai, false, false, K::Delete},
        {"special.ai-model-keras", C::Ai, false, false, K::Delete},
        {"special.ai-model-openai-clip", C::Ai, false, false, K::Delete},
        {"special.ai-model-tensorflow-hub", C::Ai, false, false, K::Delete},
        {"special.ai-model-lm-studio", C::Ai, false, true, K::Delete},
        {"special.ai-model-ollama", C::Ai, false, true, K::Delete},
        {"special.ai-model-coqui-tts", C::Ai, false, false, K::Delete},
        {"special.ai-model-gpt4all", C::Ai, false, true, K::Delete},
        {"special.ai-model-jan", C::Ai, false, true, K::Delete},
        {"special.codex-archived-sessions", C::Development, false, false, K::Delete},
        {"special.rust-toolchains", C::Development, false, false, K::Command},
        {"special.macos-universal-binaries", C::ApplicationOptimization, false, false, K::Optimize},
        {"special.dropbox-cache", C::Application, true, true, K::Delete},
        {"special.windows-recycle-bin", C::System, false, false, K::Delete},
        {"special.windows-system-logs", C::System, true, false, K::Command},
        {"special.windows-internet-cache", C::System, true, false, K::Command},
        {"special.windows-delivery-optimization", C::System, true, false, K::Command},
        {"special.windows-defender-cache", C::System, true, false, K::Command},
        {"special.windows-update-cleanup", C::System, false, false, K::Command},
        {"special.windows-previous-installations", C::System, false, false, K::Command},
    };
    // The loop runs over this list, not over the registry, so a row missing at the end would go
    // unchecked without this count.
    ASSERT_EQ(fixed.size(), 26u);
    for (std::size_t i = 0; i < fixed.size(); ++i) {
        SCOPED_TRACE(fixed[i].id);
        EXPECT_EQ(rules[i].id, fixed[i].id);
        EXPECT_EQ(rules[i].category, fixed[i].category);
        EXPECT_EQ(rules[i].recommended_selected, fixed[i].recommended);
        EXPECT_EQ(rules[i].requires_app_close, fixed[i].close);
        EXPECT_EQ(rules[i].action_kind, fixed[i].kind);
        EXPECT_EQ(rules[i].risk, CleanupRisk::Recoverable);
        EXPECT_FALSE(rules[i].default_selected);
        EXPECT_TRUE(is_registered_cleaner_rule(fixed[i].id));
    }
    // Rule 26 is matched with catalogue entry 0 and rule 55 with entry 29; the size assertions at
    // the top keep both indices in range.
    for (std::size_t i = 26; i < rules.size(); ++i) {
        EXPECT_EQ(rules[i].id, (**catalog)[i - 26].id);
        EXPECT_EQ(rules[i].category, RuleCategory::Project);
        EXPECT_EQ(rules[i].risk, CleanupRisk::Recoverable);
        EXPECT_EQ(rules[i].action_kind, CleanupActionKind::Delete);
        EXPECT_FALSE(rules[i].default_selected || rules[i].recommended_selected || rules[i].requires_app_close);
        EXPECT_TRUE(is_registered_cleaner_rule(rules[i].id));
    }
    // Before a scan the registry yields one candidate per rule, in table order. It is available
    // but Limited and not selectable, since nothing has been measured yet; the group is derived
    // from the rule's category.
    const auto unmeasured = unmeasured_cleaner_candidates();
    ASSERT_EQ(unmeasured.size(), rules.size());
    for (std::size_t i = 0; i < unmeasured.size(); ++i) {
        EXPECT_EQ(unmeasured[i].rule_id, rules[i].id);
        EXPECT_EQ(unmeasured[i].group, group_of(rules[i].category));
        EXPECT_EQ(unmeasured[i].status, CleanupCandidateStatus::Limited);
        EXPECT_TRUE(unmeasured[i].available);
        EXPECT_FALSE(unmeasured[i].selectable);
        EXPECT_EQ(unmeasured[i].requires_app_close, rules[i].requires_app_close);
    }

    const std::string project = rules[26].id;
    // The lookup wants the exact id: another case, a trailing space, the empty string and an
    // unregistered name with the usual `special.` prefix are all refused.
    for (const char* id : {"Special.conda-cache", "special.conda-cache ", "special.steam-cache", "windows.temp", ""})
        EXPECT_FALSE(is_registered_cleaner_rule(id)) << id;
    EXPECT_FALSE(is_registered_cleaner_rule(project + " "));
    // Two project ids are mixed with two others. The others come first and keep their order, which
    // is why "b" stays before "a", and the project ids follow in theirs.
    const std::vector<std::string> ids{project, "b", rules.back().id, "a"};
    EXPECT_EQ(project_artifact_rule_ids(ids), (std::vector<std::string>{"b", "a", project, rules.back().id}));
}

namespace {

// Members are initialised in declaration order, and that order matters: runtime provides the path
// for storage, and storage is passed to coordinator. Moving one above its source would use it
// before it is built.
struct CleanerExecution : ::testing::Test {
    std::vector<CleanupExecutionProgressPayload> events;
    // The callback appends a copy of the payload, so events keeps the reports in the order they
    // were made and can be examined after the run.
    CleanupExecutionProgress progress{{}, [this](const CleanupExecutionProgressPayload& payload) { events.push_back(payload); }};
    quillfern::test::TempDir runtime;
    // Both roots are the temporary directory, so each test gets storage paths of its own.
    quillfern::core::shared::storage_paths::StoragePathsCell storage{
        *quillfern::core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    quillfern::core::shared::operation::OperationCoordinator coordinator{storage};

    // The caller has to keep the returned guard alive for the whole run, because the context
    // stores its address. The check is an EXPECT since a fatal assertion cannot be used in a
    // function that returns a value.
    quillfern::core::shared::operation::OperationGuard begin() {
        auto guard = coordinator.begin(quillfern::core::shared::operation::OperationKind::Cleanup);
        EXPECT_TRUE(guard) << guard.error().debug();
        return std::move(*guard);
    }
    // Each id gets a selection with the same single key. The selection is moved into the index, so
    // a new one is made on each turn of the loop.
    static RuleIndex selections_for(std::initializer_list<const char*> rule_ids) {
        RuleIndex index;
        for (const char* id : rule_ids) {
            ResolvedSourceSelection selection;
            selection.keys.insert("c:/users/alice/x");
            index.insert(id, std::move(selection));
        }
        return index;
    }
};

// The id is a plain pointer, so the string behind it must outlive the comparison; the cancellation
// test passes the c_str() of a local that does.
struct Expected {
    const char* id;
    CleanupActionStatus status;
    CleanupReasonCode reason;
    quillfern::core::history::CleanupActionKind kind;
};

// Compares results with expectations position by position, which makes the request order part of
// what is tested. It fits refused or blocked rules only, because the counts below are fixed.
void expect_results(const std::vector<CleanupActionResult>& results, const std::vector<Expected>& expected) {
    // A fatal assertion returns from the function it stands in, so a size mismatch ends this
    // helper and the calling test goes on with its own checks.
    ASSERT_EQ(results.size(), expected.size());
    for (std::size_t i = 0; i < results.size(); ++i) {
        SCOPED_TRACE(expected[i].id);
        EXPECT_EQ(results[i].rule_id, expected[i].id);
        EXPECT_EQ(results[i].status, expected[i].status);
        EXPECT_EQ(results[i].reason_code, expected[i].reason);
        EXPECT_EQ(results[i].action_kind, expected[i].kind);
        // A rule that did not run counts as one failed item, with nothing expected, released or
        // affected. The three unsigned counts are added up and compared with zero in one go.
        EXPECT_EQ(results[i].failed_item_count, 1u);
        EXPECT_EQ(results[i].released_bytes + results[i].bytes_expected + results[i].affected_item_count, 0u);
    }
}

}  // namespace

// Each fixed id is routed by its cleaner: a selection for a cleaner without sources is refused
// before it runs, the universal binaries are unavailable here, a cleaner without its platform part says so,
// and an id no branch serves is a broken registry. Every rule is reported as it starts and ends.
TEST_F(CleanerExecution, FixedRulesAreRoutedAndRefusedWithoutRunningACleaner) {
    using K = quillfern::core::history::CleanupActionKind;
    using S = CleanupActionStatus;
    using R = CleanupReasonCode;
    // The capture has to exist before the run, or the log lines checked below would be missed.
    ScopedCapture capture;
    auto guard = begin();
    // Four of the seven requested ids get a selection, and exactly those four come back as
    // PreflightFailed. The other three have none and end as CleanerUnavailable.
    const auto selections = selections_for({"special.conda-cache", "special.docker-build-cache", "special.windows-recycle-bin",
                                            "special.windows-system-logs"});
    CleanerExecutionContext context;
    context.rule_ids = {"special.dropbox-cache", "special.conda-cache", "special.macos-universal-binaries", "special.windows-recycle-bin",
                        "special.steam-cache", "special.docker-build-cache", "special.windows-system-logs"};
    context.source_selections = &selections;
    context.operation = &guard;
    auto results = execute_registered_rules(context, progress);
    // The results stand in request order. The unregistered special.steam-cache still gets a result
    // of its own, with Command as its action kind, instead of being dropped or ending the run.
    expect_results(results, {{"special.dropbox-cache", S::Failed, R::CleanerUnavailable, K::Delete},
                             {"special.conda-cache", S::Failed, R::PreflightFailed, K::Command},
                             {"special.macos-universal-binaries", S::Failed, R::CleanerUnavailable, K::Optimize},
                             {"special.windows-recycle-bin", S::Failed, R::PreflightFailed, K::Delete},
                             {"special.steam-cache", S::Failed, R::CleanerUnavailable, K::Command},
                             {"special.docker-build-cache", S::Failed, R::PreflightFailed, K::Command},
                             {"special.windows-system-logs", S::Failed, R::PreflightFailed, K::Command}});
    // Whole vectors are compared, so one extra line fails the test. The universal binaries end
    // with the same reason code as Dropbox but log nothing under this name.
    EXPECT_EQ(capture->matching("registered_cleaner_unavailable"),
              (std::vector<std::string>{"registered_cleaner_unavailable rule_id=special.dropbox-cache reason=noPlatform"}));
    EXPECT_EQ(capture->matching("cleanup_cleaner_execute_failed"),
              (std::vector<std::string>{"cleanup_cleaner_execute_failed reason=registryInvariant rule_id=special.steam-cache"}));
    ASSERT_EQ(events.size(), 14u);  // a start and an end per rule
    EXPECT_EQ(events[0].current_rule_id, "special.dropbox-cache");
    // The last payload holds the results of all 7 rules, so a payload carries what has been
    // completed so far and not just the latest result.
    EXPECT_EQ(events.back().completed_rule_results.size(), 7u);
}

// The run's record follows the cleaners as it follows the other rules: each rule is told as it
// begins, before anything of it runs, and as it ends, with its result.
TEST_F(CleanerExecution, EveryRuleIsToldToTheRunsRecordAsItBeginsAndEnds) {
    auto guard = begin();
    std::vector<std::string> told;
    // Both callbacks write to the same list, so the order between beginnings and endings shows as
    // well. That is how the test sees that the first rule has ended before the second begins.
    progress.watch_rules({[&](const std::string& rule_id) { told.push_back("began " + rule_id); },
                          [&](const CleanupActionResult& result) { told.push_back("ended " + result.rule_id); }});
    CleanerExecutionContext context;
    // Neither rule finds a cleaner to run, which covers the short path: a rule that fails at once
    // must still be told as begun and as ended.
    context.rule_ids = {"special.dropbox-cache", "special.steam-cache"};
    context.operation = &guard;
    const auto results = execute_registered_rules(context, progress);
    ASSERT_EQ(results.size(), 2u);
    EXPECT_EQ(told, (std::vector<std::string>{"began special.dropbox-cache", "ended special.dropbox-cache", "began special.steam-cache",
                                              "ended special.steam-cache"}));
}

// Once the operation is cancelled, every rule still gets its own blocked result (the project
// rules included, without a rescan) and no cleaner is called; the results follow the request
// order although the project rules run last.
TEST_F(CleanerExecution, ACancelledOperationBlocksEveryRuleInRequestOrder) {
    using K = quillfern::core::history::CleanupActionKind;
    using S = CleanupActionStatus;
    using R = CleanupReasonCode;
    ScopedCapture capture;
    auto guard = begin();
    // The cancellation goes through the coordinator, by kind, after the guard was handed out. The
    // assertion below confirms that it reached this guard; otherwise the blocked results would
    // prove nothing.
    coordinator.cancel_kind(quillfern::core::shared::operation::OperationKind::Cleanup);
    ASSERT_TRUE(guard.is_cancelled());
    const auto rules = registered_rules();
    const std::string project = rules.at(26).id;
    const RuleIndex selections;
    CleanerExecutionContext context;
    // The project rule is requested first although it runs last, so request order and run order
    // differ and the two checks below can tell them apart.
    context.rule_ids = {project, "special.dropbox-cache", "special.windows-system-logs", "special.macos-universal-binaries"};
    context.source_selections = &selections;
    context.operation = &guard;
    auto results = execute_registered_rules(context, progress);
    // Dropbox and the universal binaries are CleanerUnavailable in the routing test. Blocked here
    // shows that the cancellation is looked at before the cleaner, while each result keeps the
    // action kind of its rule.
    expect_results(results, {{project.c_str(), S::Blocked, R::Cancelled, K::Delete},
                             {"special.dropbox-cache", S::Blocked, R::Cancelled, K::Delete},
                             {"special.windows-system-logs", S::Blocked, R::Cancelled, K::Command},
                             {"special.macos-universal-binaries", S::Blocked, R::Cancelled, K::Optimize}});
    // No log line from either failure path: the rules were blocked before the platform check and
    // before the project execution could report a failure.
    EXPECT_TRUE(capture->matching("registered_cleaner_unavailable").empty());
    EXPECT_TRUE(capture->matching("project_artifact_execute_failed").empty());
    ASSERT_EQ(events.size(), 8u);
    EXPECT_EQ(events[0].current_rule_id, "special.dropbox-cache");  // the project rules run last
    // Events 0 to 5 are the start and end of the three special rules, so event 6 is the start of
    // the project rule.
    EXPECT_EQ(events[6].current_rule_id, project);
}

// Each Windows system item's estimate becomes its candidate: status by availability, selectable
// only when ready with something in it, recommended for four of the seven kinds.
TEST(WindowsSystemItems, EstimatesBecomeCandidates) {
    using quillfern::core::cleanup::CleanupCandidateStatus;
    using quillfern::core::cleanup::DiskCleanupAvailability;
    using quillfern::core::cleanup::DiskCleanupEstimate;
    using quillfern::core::cleanup::DiskCleanupKind;
    using A = DiskCleanupAvailability;
    struct Case {
        A availability;
        std::uint64_t bytes, items;
        CleanupCandidateStatus status;
        bool available, selectable;
    };
    // Items alone are enough: 0 bytes with 3 items is still Found and selectable, and just 0 with
    // 0 is Clean. Limited and ElevationRequired stay available without being selectable;
    // NotApplicable is neither.
    const std::vector<Case> cases{
        {A::Ready, 10, 2, CleanupCandidateStatus::Found, true, true},
        {A::Ready, 0, 3, CleanupCandidateStatus::Found, true, true},
        {A::Ready, 0, 0, CleanupCandidateStatus::Clean, true, false},
        {A::NotApplicable, 0, 0, CleanupCandidateStatus::NotApplicable, false, false},
        {A::Limited, 5, 1, CleanupCandidateStatus::Limited, true, false},
        {A::ElevationRequired, 0, 1, CleanupCandidateStatus::RequiresElevation, true, false},
    };
    for (const auto& c : cases) {
        // The values are positional: bytes, items, elapsed milliseconds, kind, availability. The
        // kind stays the same here because the second loop covers the kinds.
        auto candidate = windows_system_cleanup::candidate_from_estimate(DiskCleanupEstimate{c.bytes, c.items, 7, DiskCleanupKind::SystemLogs, c.availability});
        EXPECT_EQ(candidate.status, c.status);
        EXPECT_EQ(candidate.available, c.available);
        EXPECT_EQ(candidate.selectable, c.selectable);
        // The counts are passed on whatever the status: the Limited case keeps its 5 bytes and 1
        // item although it cannot be selected.
        EXPECT_EQ(candidate.bytes, c.bytes);
        EXPECT_EQ(candidate.file_count, c.items);
        EXPECT_EQ(candidate.scan_elapsed_ms, 7u);
    }
    // Row i belongs to all_disk_cleanup_kinds[i], so the rows must follow the order of that array.
    const std::vector<std::pair<const char*, bool>> items{
        {"special.windows-recycle-bin", false},         {"special.windows-system-logs", true},    {"special.windows-internet-cache", true},
        {"special.windows-delivery-optimization", true}, {"special.windows-defender-cache", true}, {"special.windows-update-cleanup", false},
        {"special.windows-previous-installations", false}};
    for (std::size_t i = 0; i < items.size(); ++i) {
        auto candidate = windows_system_cleanup::candidate_from_estimate(
            DiskCleanupEstimate{1, 1, 0, quillfern::core::cleanup::all_disk_cleanup_kinds[i], A::Ready});
        EXPECT_EQ(candidate.rule_id, items[i].first);
        EXPECT_EQ(candidate.recommended_selected, items[i].second) << items[i].first;
        EXPECT_EQ(candidate.category, quillfern::core::cleanup::RuleCategory::System);
        EXPECT_EQ(candidate.group, quillfern::core::cleanup::CleanupGroup::System);
        EXPECT_EQ(candidate.risk, quillfern::core::cleanup::CleanupRisk::Recoverable);
        EXPECT_FALSE(candidate.default_selected);
        EXPECT_FALSE(candidate.requires_app_close);
        // These candidates list no sources, which agrees with the dispatch refusing a source
        // selection for the recycle bin and the system logs.
        EXPECT_EQ(candidate.source_count, 0u);
    }
}

// A rule the rescan has no scan for fails with cleanerUnavailable and still reports its start and
// its end; an empty list reports nothing.
TEST_F(CleanerExecution, ProjectRuleLoopReportsEveryRuleAndFailsAMissingScan) {
    namespace storage_paths = quillfern::core::shared::storage_paths;
    // These locals hide the fixture's members of the same names. The guard therefore belongs to
    // the local coordinator, while progress and events are still the fixture's.
    quillfern::test::TempDir runtime;
    storage_paths::StoragePathsCell storage{*storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    quillfern::core::shared::operation::OperationCoordinator coordinator{storage};
    auto guard = coordinator.begin(quillfern::core::shared::operation::OperationKind::CleanupScan);
    ASSERT_TRUE(guard) << guard.error().debug();
    const RuleIndex index;
    const quillfern::tests::ScriptedScanPort platform;  // a rule without a scan never reaches the port

    // The empty list goes first because events is never cleared: after the second call it would no
    // longer be empty.
    EXPECT_TRUE(execute_project_artifact_rules({}, progress, {}, index, false, *guard, *quillfern::core::filesystem::file_system(), platform).empty());
    EXPECT_TRUE(events.empty());

    auto results = execute_project_artifact_rules({"project.missing"}, progress, {}, index, false, *guard, *quillfern::core::filesystem::file_system(), platform);
    ASSERT_EQ(results.size(), 1u);
    EXPECT_EQ(results[0].rule_id, "project.missing");
    EXPECT_EQ(results[0].status, CleanupActionStatus::Failed);
    EXPECT_EQ(results[0].reason_code, CleanupReasonCode::CleanerUnavailable);
    EXPECT_EQ(results[0].failed_item_count, 1u);
    // One rule gives two events, its start and its end, and the second already includes the failed
    // result.
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[0].current_rule_id, "project.missing");
    EXPECT_EQ(events[1].completed_rule_results.size(), 1u);
}

}  // namespace cleaners_registry_test
