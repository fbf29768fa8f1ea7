/*
 * Checks how a cleanup request, given as a list of mount points, is turned into the volumes to
 * work on. An emulated machine with three drives supplies the inventory, which resolve reads
 * through the Windows files adapter. The result is flattened to one string, so accepted and
 * refused requests share a table. The log is captured alongside, since the requested and matched
 * counts appear there and not in the error text.
 */
#include "core/cleanup/volume_scope.hpp"

#include "core/shared/log.hpp"
#include "tests/support/windows_ports.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace quillfern::core::cleanup::volume_scope::volume_scope_test {
namespace {

using platform::win32::emulated::FaultRule;
using tests::SandboxDrive;
using tests::SandboxMachine;
using Strings = std::vector<std::string>;

// The drives differ in what the resolved log line counts: D, with a seek penalty, goes in as
// rotational and E as removable.
SandboxMachine::Options three_drives() {
    SandboxMachine::Options options;
    options.drives = {
        SandboxDrive{.letter = 'C', .label = "System", .seek_penalty = false},
        SandboxDrive{.letter = 'D', .label = "Data", .seek_penalty = true},
        SandboxDrive{.letter = 'E', .type = "removable", .label = "STICK"},
    };
    return options;
}

// Gives the diagnostic on failure, otherwise the mount points in the order returned, so that both
// the order and the merging of duplicates show in the text.
std::string outcome(const shared::Result<Strings>& resolved) {
    if (!resolved) return resolved.error().diagnostic;
    std::string out;
    for (const auto& mount_point : resolved.value()) out += mount_point + ";";
    return out;
}

TEST(VolumeScope, ResolvesRequestsAgainstTheInventory) {
    SandboxMachine machine(three_drives());
    const platform::windows::WindowsFilesAdapter platform;
    log::ScopedCapture capture;
    const std::string count = "the cleanup scan must select a supported number of volumes";
    const std::string empty = "the cleanup scan contains an empty volume mount point";
    const std::string gone = "a selected cleanup volume is no longer available";
    struct Case {
        Strings requested;
        std::string expected;
    };
    // The limit of 32 applies to the requests before duplicates are merged: 33 copies of one drive
    // are refused, 32 give a single entry. Slashes, case and outer spaces are evened out before
    // comparing, and the first mention of a drive sets its place.
    const Case cases[] = {
        {{}, count},
        {Strings(33, "C:\\"), count},
        {Strings(32, "C:\\"), "C:\\;"},
        {{"e:/", "C:\\", " E:\\ ", "c:/"}, "E:\\;C:\\;"},
        {{"D:\\", "  "}, empty},
        {{"C:\\", "Q:\\"}, gone},
    };
    for (const auto& c : cases) {
        auto resolved = resolve(c.requested, VolumeScopeOperation::Scan, platform);
        EXPECT_EQ(outcome(resolved), c.expected) << c.requested.size();
        if (!resolved) {
            EXPECT_EQ(resolved.error().code, shared::CoreErrorCode::InvalidInput);
        }
    }
    // In the last two lines matched_count is 1 because the valid first entry was matched before
    // the second was refused.
    EXPECT_EQ(capture->matching("cleanup_selected_volume_scope_rejected"),
              (Strings{"cleanup_selected_volume_scope_rejected operation=scan reason=invalidCount requested_count=0 maximum_count=32",
                       "cleanup_selected_volume_scope_rejected operation=scan reason=invalidCount requested_count=33 maximum_count=32",
                       "cleanup_selected_volume_scope_rejected operation=scan reason=emptyMountPoint requested_count=2 matched_count=1",
                       "cleanup_selected_volume_scope_rejected operation=scan reason=unavailable requested_count=2 matched_count=1"}));

    // Emptied so that the exact comparison below sees nothing logged by the table's calls.
    capture.sink().clear();
    ASSERT_TRUE(resolve({"D:\\", "d:/", "E:\\"}, VolumeScopeOperation::Cleanup, platform));
    EXPECT_EQ(capture->matching("cleanup_selected_volume_scope_resolved"),
              Strings{"cleanup_selected_volume_scope_resolved operation=cleanup requested_count=3 selected_count=2 "
                      "solid_state_count=0 rotational_count=1 removable_count=1 network_count=0 unknown_count=0"});
}

TEST(VolumeScope, InventoryFailureIsThePlatformError) {
    SandboxMachine machine(three_drives());
    const platform::windows::WindowsFilesAdapter platform;
    log::ScopedCapture capture;
    machine.faults().add(FaultRule::fail("disk_free_space", std::nullopt, 21));  // a drive not ready
    auto resolved = resolve({"C:\\"}, VolumeScopeOperation::Scan, platform);
    ASSERT_FALSE(resolved);
    EXPECT_EQ(resolved.error().code, shared::CoreErrorCode::Platform);
    auto failed = capture->matching("cleanup_selected_volume_inventory_failed operation=scan requested_count=1 error_digest=");
    ASSERT_EQ(failed.size(), 1u);
    // The line must end 64 characters after the prefix, which leaves room for the digest and no
    // error text beside it.
    EXPECT_EQ(failed[0].size(), std::string_view("cleanup_selected_volume_inventory_failed operation=scan requested_count=1 error_digest=").size() + 64);
}

}  // namespace
}  // namespace quillfern::core::cleanup::volume_scope::volume_scope_test
