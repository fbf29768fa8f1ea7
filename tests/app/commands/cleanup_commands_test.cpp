// The clean-up commands that close blocking applications and rescan the previous Windows
// installations, through the real command table over a sandbox machine.
#include "app/bridge/command_bridge.hpp"
#include "app/commands/operation_link.hpp"
#include "app/commands/registry.hpp"
#include "app/events_hub.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/app/bridge/bridge_harness.hpp"
#include "tests/support/child_process.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <signal.h>
#include <unistd.h>

#include <filesystem>

namespace cleanup_commands_test {

namespace {

using quillfern::app::bridge::BridgeResponse;
using quillfern::app::bridge::CommandBridge;
using quillfern::test::call;
using quillfern::tests::SandboxMachine;
namespace storage_paths = quillfern::core::shared::storage_paths;

SandboxMachine::Options windowed_devenv() {
    SandboxMachine::Options options;
    options.extra_sections["processes"] = {{"windowedExecutables", {"devenv.exe"}}};
    return options;
}

struct CleanupCommands : ::testing::Test {
    quillfern::test::TempDir runtime;
    SandboxMachine machine{windowed_devenv()};
    CommandBridge bridge{quillfern::app::commands::standard_registry(), quillfern::app::commands::operations::coordinator_control(),
                         std::make_shared<quillfern::app::events::EventHub>()};

    void SetUp() override {
        (void)storage_paths::configure(*storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path()));
    }
};

}  // namespace

TEST_F(CleanupCommands, CloseEndsTheApplicationThatBlocksARule) {
    // A stand-in for the Visual Studio process the rule waits for: a copy of sleep named devenv.exe.
    const auto image = machine.host_path(R"(C:\Program Files\Microsoft Visual Studio\devenv.exe)");
    std::filesystem::create_directories(image.parent_path());
    std::filesystem::copy_file("/usr/bin/sleep", image);
    quillfern::test::ChildProcess devenv(image.string(), {"30"});
    for (int i = 0; i < 200; ++i) {
        std::error_code ec;
        if (std::filesystem::read_symlink("/proc/" + std::to_string(devenv.pid()) + "/exe", ec) == image) break;
        ::usleep(5000);
    }

    auto answer = call(bridge, "close_cleanup_applications", R"({"request":{"ruleIds":["dev.visual-studio-cache"],"mode":"graceful"}})");
    ASSERT_EQ(answer.response.kind, BridgeResponse::Kind::Ok) << answer.response.body;
    auto result = nlohmann::ordered_json::parse(answer.response.body);
    ASSERT_TRUE(result["elapsedMs"].is_number_unsigned());
    result["elapsedMs"] = 0;
    EXPECT_EQ(result.dump(),
              R"({"mode":"graceful","matchedProcessCount":1,"requestedProcessCount":1,"remainingProcessCount":0,"failedTargetCount":0,)"
              R"("targets":[{"targetId":"dev.visual-studio-cache","status":"completed","matchedProcessCount":1,)"
              R"("requestedProcessCount":1,"remainingProcesses":[]}],"elapsedMs":0})");
    EXPECT_EQ(devenv.wait(), 128 + SIGTERM);
}

TEST_F(CleanupCommands, CloseRefusalsAreInvalidInput) {
    // Each refusal says why: one rule twice, a rule the catalogue does not hold (a special cleaner's), no rule.
    const auto refused = [](std::string_view reason) {
        return fmt::format(R"({{"code":"invalidInput","details":{{"operation":"close_cleanup_applications","reason":"{}"}},"retryable":false}})",
                           reason);
    };
    for (const auto& [body, expected] :
         {std::pair{R"({"request":{"ruleIds":["dev.visual-studio-cache","dev.visual-studio-cache"],"mode":"force"}})", refused("repeatedSelection")},
          std::pair{R"({"request":{"ruleIds":["special.dropbox-cache"],"mode":"force"}})", refused("notInScan")},
          std::pair{R"({"request":{"ruleIds":[],"mode":"graceful"}})", refused("emptySelection")}}) {
        auto answer = call(bridge, "close_cleanup_applications", body);
        EXPECT_EQ(answer.response.kind, BridgeResponse::Kind::CommandError) << body;
        EXPECT_EQ(answer.response.body, expected) << body;
    }
    // A mode outside the two is refused by decoding, before anything runs.
    auto undecodable = call(bridge, "close_cleanup_applications", R"({"request":{"ruleIds":["x"],"mode":"kill"}})");
    EXPECT_EQ(undecodable.response.kind, BridgeResponse::Kind::Rejected);
}

TEST_F(CleanupCommands, PreviousInstallationsRescanAnswersTheEstimateFailure) {
    // The elevated helper is this process's own program, which lies outside the sandbox's drives:
    // the launch fails before any prompt ("resolve disk cleanup helper executable: NotFound", an I/O
    // failure), and that platform error becomes the answer. The end-to-end tests run the real helper.
    auto answer = call(bridge, "scan_windows_previous_installations_with_privileges", "{}");
    EXPECT_EQ(answer.response.kind, BridgeResponse::Kind::CommandError);
    EXPECT_EQ(answer.response.body,
              R"({"code":"operationFailed","details":{"operation":"scan_windows_previous_installations_with_privileges"},"retryable":true})");
}

}  // namespace cleanup_commands_test
