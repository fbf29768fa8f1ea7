// Closing the applications that block clean-up rules: the selection checks, the targets handed to
// process control, and the elevated previous-installations rescan's answers.
#include "core/cleanup/application_close.hpp"

#include "core/cleanup/scan/previous_installations.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/windows_ports.hpp"
#include "platform/windows/disk_cleanup_adapter.hpp"
#include "platform/windows/root_environment.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scripted_application_platform.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

namespace application_close_test {

using namespace quillfern::core;
using quillfern::core::applications::ApplicationCloseMode;
using quillfern::core::cleanup::CleanupApplicationCloseRequest;
using quillfern::core::shared::CoreErrorCode;

namespace {

// Each test gets its own fixture, so recorded calls and running operations do not carry over. The
// coordinator is real and works on storage in a temporary folder, while the application platform
// is scripted and records what it is asked to close. Members are built in the order they are
// declared: `storage` reads `runtime.path()` and `coordinator` takes `storage`, so moving either
// one up would use a member before it exists.
struct CleanupApplicationClose : ::testing::Test {
    quillfern::test::TempDir runtime;
    quillfern::tests::SandboxMachine machine;
    shared::storage_paths::StoragePathsCell storage{
        *shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    shared::operation::OperationCoordinator coordinator{storage};
    quillfern::platform::windows::ProcessRootEnvironment environment;
    quillfern::tests::ScriptedApplicationPlatform platform;

    // Folds a forced close into one string, so that a refusal is compared by its exact diagnostic
    // and an unexpected success shows up as "ok" in the failure message. The error's code and
    // reason are lost here; tests that need them call close_applications directly.
    std::string outcome(std::vector<std::string> rule_ids) {
        auto result = cleanup::close_applications(coordinator, *quillfern::core::filesystem::file_system(), environment, platform, {std::move(rule_ids), ApplicationCloseMode::Force});
        return result ? "ok" : result.error().diagnostic;
    }
};

}  // namespace

TEST_F(CleanupApplicationClose, RefusalsCloseNothing) {
    const std::string selection = "the cleanup application close selection is invalid";
    EXPECT_EQ(outcome({}), selection);
    // A repeated id is refused with the same text as an empty selection; it is not quietly reduced
    // to one.
    EXPECT_EQ(outcome({"dev.visual-studio-cache", "dev.visual-studio-cache"}), selection);
    // A dedicated cleaner's id is not a catalogue rule, although that cleaner waits for applications too.
    EXPECT_EQ(outcome({"special.dropbox-cache"}), "the cleanup application close request contains an unknown rule");
    // The first id can be closed on its own, as the next test shows, but one rule without a close
    // requirement refuses the whole request.
    EXPECT_EQ(outcome({"dev.visual-studio-cache", "ai.huggingface-xet-cache"}), "the cleanup rule does not define a close requirement");
    // Checked after all four refusals, so it also proves that the valid rule in the mixed request
    // was not closed before its neighbour was rejected.
    EXPECT_TRUE(platform.calls.empty());

    auto refused = cleanup::close_applications(coordinator, *quillfern::core::filesystem::file_system(), environment, platform, {{"special.dropbox-cache"}, ApplicationCloseMode::Force});
    EXPECT_EQ(refused.error().code, CoreErrorCode::InvalidInput);
    EXPECT_EQ(refused.error().reason, shared::CoreErrorReason::NotInScan);  // said why, for good
    auto nothing = cleanup::close_applications(coordinator, *quillfern::core::filesystem::file_system(), environment, platform, {{}, ApplicationCloseMode::Force});
    // Empty and repeated selections share a diagnostic, so the reason is what lets a caller
    // recognise the empty one.
    EXPECT_EQ(nothing.error().reason, shared::CoreErrorReason::EmptySelection);
}

TEST_F(CleanupApplicationClose, OneTargetPerRuleInRequestOrder) {
    // One scripted outcome per target, paired by position. The second reports "nuget" as still
    // running although its target names devenv.exe, so the last check passes only if outcomes are
    // matched by index and passed on as given.
    platform.outcomes = {quillfern::core::applications::ProcessCloseOutcome{{}, 0, 0}, quillfern::core::applications::ProcessCloseOutcome{{"nuget"}, 1, 0}};
    auto result = cleanup::close_applications(coordinator, *quillfern::core::filesystem::file_system(), environment, platform,
                                              {{"dev.nuget-cache", "dev.visual-studio-cache"}, ApplicationCloseMode::Graceful});
    ASSERT_TRUE(result) << result.error().diagnostic;
    // Both rules travel in a single call with two targets, not one call per rule. The size checks
    // are assertions because the elements are indexed right after them.
    ASSERT_EQ(platform.calls.size(), 1u);
    EXPECT_EQ(platform.calls[0].mode, ApplicationCloseMode::Graceful);
    ASSERT_EQ(platform.calls[0].targets.size(), 2u);
    // The comparison is exact, including order and the presence of ".exe": this rule's names come
    // without the suffix, the next one's with it.
    EXPECT_EQ(platform.calls[0].targets[0].executable_names, (std::vector<std::string>{"dotnet", "nuget", "msbuild"}));
    EXPECT_TRUE(platform.calls[0].targets[0].image_paths.empty());
    EXPECT_EQ(platform.calls[0].targets[1].executable_names, std::vector<std::string>{"devenv.exe"});
    ASSERT_EQ(result->targets.size(), 2u);
    EXPECT_EQ(result->targets[0].target_id, "dev.nuget-cache");
    EXPECT_EQ(result->targets[1].target_id, "dev.visual-studio-cache");
    EXPECT_EQ(result->targets[1].remaining_processes, std::vector<std::string>{"nuget"});
}

TEST_F(CleanupApplicationClose, ASecondCloseWhileOneRunsIsBusy) {
    // Held in a local until the test ends, so that the first operation is still running when the
    // second close is requested.
    auto running = coordinator.begin(shared::operation::OperationKind::ApplicationClose);
    ASSERT_TRUE(running);
    // This rule closes successfully when nothing else runs, so the refusal can only come from the
    // operation already begun.
    auto busy = cleanup::close_applications(coordinator, *quillfern::core::filesystem::file_system(), environment, platform, {{"dev.visual-studio-cache"}, ApplicationCloseMode::Force});
    ASSERT_FALSE(busy);
    EXPECT_EQ(busy.error().code, CoreErrorCode::OperationBusy);
    EXPECT_TRUE(platform.calls.empty());
}

namespace {

// Answers the elevated estimate with a given error; everything else as the real platform.
class ElevatedEstimate final : public quillfern::core::cleanup::DiskCleanupPort {
public:
    // Takes a whole result, so the same class serves the failure cases through std::unexpected and
    // the success case through a plain estimate.
    explicit ElevatedEstimate(shared::PlatformResult<quillfern::core::cleanup::DiskCleanupEstimate> answer) : answer_(std::move(answer)) {}
    // Returns a copy of the stored answer, so repeated scans see the same result and differ only
    // in the count.
    quillfern::core::shared::PlatformResult<quillfern::core::cleanup::DiskCleanupEstimate> estimate_disk_cleanup_privileged() const override {
        ++calls;
        return answer_;
    }
    quillfern::core::shared::PlatformResult<std::vector<quillfern::core::cleanup::DiskCleanupEstimate>> scan_disk_cleanup_handlers_full(
        const std::vector<quillfern::core::cleanup::DiskCleanupKind>& kinds, const quillfern::core::cleanup::DiskCleanupContext& context) const override {
        return real_.scan_disk_cleanup_handlers_full(kinds, context);
    }
    quillfern::core::shared::PlatformResult<std::vector<quillfern::core::cleanup::DiskCleanupEstimate>> scan_disk_cleanup_handlers(
        const std::vector<quillfern::core::cleanup::DiskCleanupKind>& kinds, const quillfern::core::cleanup::DiskCleanupContext& context) const override {
        return real_.scan_disk_cleanup_handlers(kinds, context);
    }
    quillfern::core::shared::PlatformResult<quillfern::core::cleanup::DiskCleanupExecutionResult> execute_disk_cleanup(
        const quillfern::core::cleanup::DiskCleanupKind& kind, const quillfern::core::cleanup::DiskCleanupExecutionRequest& request) const override {
        return real_.execute_disk_cleanup(kind, request);
    }
    // Forwarded like the scans and not counted: a test that executed a clean-up through this class
    // would reach the real adapter.
    quillfern::core::shared::PlatformResult<quillfern::core::cleanup::DiskCleanupExecutionResult> execute_disk_cleanup_privileged(
        const quillfern::core::cleanup::DiskCleanupExecutionRequest& request) const override {
        return real_.execute_disk_cleanup_privileged(request);
    }
    // Mutable because the port's methods are const. It counts elevated estimates only.
    mutable int calls = 0;

private:
    shared::PlatformResult<quillfern::core::cleanup::DiskCleanupEstimate> answer_;
    quillfern::platform::windows::WindowsDiskCleanupAdapter real_;
};

}  // namespace

// Each platform error kind goes in with the same message, so a different diagnostic coming out is
// the work of the mapping.
TEST(PreviousInstallationsRescan, EstimateFailuresAsCoreErrors) {
    using shared::PlatformError;
    using shared::PlatformErrorKind;
    struct Case {
        PlatformErrorKind kind;
        CoreErrorCode code;
        std::string diagnostic;
        // Empty means the core error must carry no reason at all, not that the reason goes
        // unchecked.
        std::optional<shared::CoreErrorReason> reason;
    };
    // A cancelled prompt loses the helper's text for a fixed one; the other kinds keep it.
    // ItemChanged becomes the general OperationFailed, so only its reason still tells what
    // happened.
    const std::vector<Case> cases{
        {PlatformErrorKind::UserCancelled, CoreErrorCode::OperationCancelled, "operation cancelled", std::nullopt},
        {PlatformErrorKind::AccessDenied, CoreErrorCode::PermissionDenied, "helper failed", std::nullopt},
        {PlatformErrorKind::ItemChanged, CoreErrorCode::OperationFailed, "helper failed", shared::CoreErrorReason::ItemChanged},
        {PlatformErrorKind::Io, CoreErrorCode::Platform, "helper failed", std::nullopt},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so the call count starts from zero.
        ElevatedEstimate platform(std::unexpected(PlatformError::make(c.kind, "helper failed")));
        for (int run = 1; run <= 2; ++run) {  // every rescan asks anew
            auto result = cleanup::scan::scan_previous_installations_with_privileges(platform);
            ASSERT_FALSE(result);
            EXPECT_EQ(result.error().code, c.code);
            EXPECT_EQ(result.error().diagnostic, c.diagnostic);
            EXPECT_EQ(result.error().reason, c.reason);
            // Expects 1, then 2; a remembered failure would leave the count at 1 on the second
            // run.
            EXPECT_EQ(platform.calls, run);
        }
    }
}

TEST(PreviousInstallationsRescan, TheElevatedEstimateBecomesTheItemsCandidate) {
    using quillfern::core::cleanup::DiskCleanupAvailability;
    using quillfern::core::cleanup::DiskCleanupKind;
    // The values are positional: 4096 bytes, 1 file and 12 milliseconds, which the checks below
    // find again in the candidate.
    ElevatedEstimate platform(quillfern::core::cleanup::DiskCleanupEstimate{4096, 1, 12, DiskCleanupKind::PreviousInstallations,
                                                                             DiskCleanupAvailability::Ready});
    auto candidate = cleanup::scan::scan_previous_installations_with_privileges(platform);
    ASSERT_TRUE(candidate) << candidate.error().debug();
    EXPECT_EQ(platform.calls, 1);
    // The estimate holds only a kind, so the rule id has to be supplied by the scan.
    EXPECT_EQ(candidate->rule_id, "special.windows-previous-installations");
    EXPECT_EQ(candidate->bytes, 4096u);
    EXPECT_EQ(candidate->file_count, 1u);
    EXPECT_EQ(candidate->scan_elapsed_ms, 12u);
    EXPECT_EQ(candidate->status, quillfern::core::cleanup::CleanupCandidateStatus::Found);
    EXPECT_TRUE(candidate->selectable);
    EXPECT_TRUE(candidate->available);
    // The item can be chosen but is not preselected, so removing previous installations stays an
    // explicit choice.
    EXPECT_FALSE(candidate->recommended_selected);
}

}  // namespace application_close_test
