// The disk commands over sandbox drives, through the real command table.
#include "app/bridge/command_bridge.hpp"
#include "app/commands/registry.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/app/bridge/bridge_harness.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace disk_test {

namespace {

using quillfern::app::bridge::BridgeResponse;
using quillfern::app::bridge::CommandBridge;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::test::call;
using quillfern::tests::SandboxDrive;
using quillfern::tests::SandboxMachine;
namespace qlog = quillfern::core::log;

// The bridge is shared by a test's calls, while each test builds its own machine, because the
// drives differ from case to case.
struct DiskCommands : ::testing::Test {
    CommandBridge bridge{quillfern::app::commands::standard_registry(), std::make_shared<quillfern::test::RecordingControl>(),
                         std::make_shared<quillfern::app::events::EventHub>()};

    static SandboxMachine::Options drives() {
        SandboxMachine::Options options;
        // One drive of each type the listing has to tell apart. C names no type and is listed with
        // 1000 - 400 = 600 bytes used; the optical, RAM and network drives must be missing from
        // the list.
        options.drives = {
            SandboxDrive{.letter = 'C', .label = "System", .total_bytes = 1000, .free_bytes = 400},
            SandboxDrive{.letter = 'D', .type = "optical", .label = "DVD", .total_bytes = 700, .free_bytes = 0},
            // More free space reported than the drive holds: nothing is used.
            SandboxDrive{.letter = 'E', .type = "removable", .label = "", .total_bytes = 100, .free_bytes = 150},
            SandboxDrive{.letter = 'R', .type = "ramdisk", .label = "RAM", .total_bytes = 64, .free_bytes = 64},
            SandboxDrive{.letter = 'Z', .type = "network", .label = "Share", .total_bytes = 5000, .free_bytes = 10},
        };
        return options;
    }
};

TEST_F(DiskCommands, ListDisksAnswersTheLocalFixedAndRemovableDrives) {
    SandboxMachine machine(drives());
    auto answer = call(bridge, "list_disks");
    EXPECT_EQ(answer.response.kind, BridgeResponse::Kind::Ok);
    // E has an empty label, so its name falls back to "USB Drive". Its used bytes would be 100 -
    // 150, which wraps round in unsigned arithmetic, so the expected 0 depends on the subtraction
    // stopping at zero.
    EXPECT_EQ(answer.response.body,
              R"j([{"name":"System (C:)","mountPoint":"C:\\","totalBytes":1000,"availableBytes":400,"usedBytes":600},)j"
              R"j({"name":"USB Drive (E:)","mountPoint":"E:\\","totalBytes":100,"availableBytes":150,"usedBytes":0}])j");

    // A drive whose free space cannot be read is left out.
    machine.faults().add(FaultRule::fail("disk_free_space", R"(E:\)", 21));
    // The same bridge answers differently once the fault is in place, so the list has to be read
    // anew on each call.
    EXPECT_EQ(call(bridge, "list_disks").response.body,
              R"j([{"name":"System (C:)","mountPoint":"C:\\","totalBytes":1000,"availableBytes":400,"usedBytes":600}])j");
}

TEST_F(DiskCommands, GetSystemDiskAnswersTheSystemDriveWhateverItsType) {
    SandboxMachine machine(drives());
    EXPECT_EQ(call(bridge, "get_system_disk").response.body,
              R"j({"name":"System (C:)","mountPoint":"C:\\","totalBytes":1000,"availableBytes":400,"usedBytes":600})j");
    // E is removable and still answers as the system disk: the drive comes from the environment
    // variable, looked up at the time of the call.
    machine.set_environment("SystemDrive", "E:");
    EXPECT_EQ(call(bridge, "get_system_disk").response.body,
              R"j({"name":"USB Drive (E:)","mountPoint":"E:\\","totalBytes":100,"availableBytes":150,"usedBytes":0})j");
}

TEST_F(DiskCommands, FailuresAnswerOperationFailed) {
    struct Case {
        const char* command;
        std::vector<SandboxDrive> drives;
        std::optional<FaultRule> fault;
        const char* logged;
    };
    // An empty list counts as a failure. It makes no difference whether no drive has a suitable
    // type or the one suitable drive cannot be read: both log the same error. The system disk has
    // no other drive to fall back on, so there the operating system's error 21 itself reaches the
    // log.
    const Case cases[] = {
        {"list_disks", {SandboxDrive{.letter = 'C', .type = "network"}, SandboxDrive{.letter = 'D', .type = "optical"}},
         std::nullopt, "command_failed operation=list_disks error=windows_local_volume_unavailable"},
        {"list_disks", {SandboxDrive{}}, FaultRule::fail("disk_free_space", std::nullopt, 21),
         "command_failed operation=list_disks error=windows_local_volume_unavailable"},
        {"get_system_disk", {SandboxDrive{}}, FaultRule::fail("disk_free_space", R"(C:\)", 21),
         "command_failed operation=get_system_disk error=The device is not ready. (os error 21)"},
    };
    for (const auto& c : cases) {
        SandboxMachine::Options options;
        options.drives = c.drives;
        SandboxMachine machine(options);
        if (c.fault) machine.faults().add(*c.fault);
        // Capturing starts after the machine and its fault are set up, because the messages are
        // compared as a complete list and an extra line would fail the case.
        qlog::ScopedCapture capture;
        auto answer = call(bridge, c.command);
        EXPECT_EQ(answer.response.kind, BridgeResponse::Kind::CommandError) << c.command;
        EXPECT_EQ(answer.response.body,
                  fmt::format(R"({{"code":"operationFailed","details":{{"operation":"{}"}},"retryable":true}})", c.command));
        // The answer names just the operation; the cause is found in the log alone.
        EXPECT_EQ(capture->messages(), std::vector<std::string>{c.logged});
    }
}

}  // namespace

}  // namespace disk_test
