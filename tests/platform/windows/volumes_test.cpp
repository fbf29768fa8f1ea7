/*
 * Checks how the volume queries turn drive facts into names, sizes, device classes and worker
 * hints, on an emulated machine. Each test sets up a SandboxMachine and then calls the query
 * functions, which take no machine argument and reach the one in place. Fault rules added to that
 * machine make chosen calls fail, and its call counts show how often a device was asked. Rules
 * added early in a test still hold for its later steps, so the order of steps matters.
 */
#include "platform/windows/volumes.hpp"

#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <sys/statvfs.h>

namespace volumes_test {

using namespace quillfern::platform::windows::volumes;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxDrive;
using quillfern::tests::SandboxMachine;

namespace {

// Q has less available than free space, so a test can tell the two figures apart. C and Q name no
// type and are listed as local drives.
SandboxMachine::Options several_drives() {
    SandboxMachine::Options options;
    options.drives = {
        SandboxDrive{.letter = 'C', .label = "System", .seek_penalty = false},
        SandboxDrive{.letter = 'D', .label = "", .seek_penalty = true},
        SandboxDrive{.letter = 'E', .type = "removable", .label = "STICK"},
        SandboxDrive{.letter = 'F', .type = "optical", .label = "DVD"},
        SandboxDrive{.letter = 'Q', .label = "Quota", .total_bytes = 1000, .free_bytes = 600, .available_bytes = 200},
        SandboxDrive{.letter = 'Z', .type = "network", .label = "Share"},
    };
    return options;
}

}  // namespace

TEST(Volumes, DescribesSizesNamesAndDeviceClasses) {
    SandboxMachine machine(several_drives());
    auto c = describe_volume(R"(C:\)");
    ASSERT_TRUE(c) << c.error();
    EXPECT_EQ(c->name, "System (C:)");
    EXPECT_EQ(c->mount_point, R"(C:\)");
    EXPECT_EQ(c->device_class, StorageDeviceClass::SolidState);
    EXPECT_EQ(c->worker_hint, 4u);
    // C sets no sizes of its own, so the expected total comes from the host file system that holds
    // its folder, where blocks are counted in units of f_frsize. Used space is compared with the
    // volume's own figures, since the host's free space can change between two calls.
    struct statvfs st {};
    ASSERT_EQ(::statvfs(machine.drive_root('C').c_str(), &st), 0);
    EXPECT_EQ(c->total_bytes, st.f_blocks * st.f_frsize);
    EXPECT_EQ(c->used_bytes, c->total_bytes - c->available_bytes);

    struct Case {
        const char* root;
        StorageDeviceClass device_class;
        std::uint64_t hint;
        const char* name;
    };
    // The seek penalty decides between the two disk classes: D has one and gets 2 workers, C above
    // has none and gets 4. The other classes get 1.
    const Case cases[] = {
        {R"(D:\)", StorageDeviceClass::Rotational, 2, "Local Disk (D:)"},
        {R"(E:\)", StorageDeviceClass::Removable, 1, "STICK (E:)"},
        {R"(F:\)", StorageDeviceClass::Unknown, 1, "DVD (F:)"},
        {R"(Z:\)", StorageDeviceClass::Network, 1, "Share (Z:)"},
    };
    for (const auto& k : cases) {
        auto volume = describe_volume(k.root);
        ASSERT_TRUE(volume) << k.root;
        EXPECT_EQ(volume->device_class, k.device_class) << k.root;
        EXPECT_EQ(volume->worker_hint, k.hint) << k.root;
        EXPECT_EQ(volume->name, k.name) << k.root;
    }

    // A quota smaller than the free space.
    auto q = describe_volume(R"(Q:\)");
    ASSERT_TRUE(q);
    EXPECT_EQ(q->total_bytes, 1000u);
    EXPECT_EQ(q->available_bytes, 200u);
    // Used space is what the caller cannot have: 1000 - 200 = 800, not 1000 - 600 = 400.
    EXPECT_EQ(q->used_bytes, 800u);
}

TEST(Volumes, NamesFallBackAndFailuresDegrade) {
    SandboxMachine machine(several_drives());
    // Without a path the rule meets every drive. C can still build its name from the label, while
    // D drops from "Local Disk (D:)" to the bare letter.
    machine.faults().add(FaultRule::fail("shell_display_name", std::nullopt, 2));
    EXPECT_EQ(describe_volume(R"(C:\)")->name, "System (C:)");
    EXPECT_EQ(describe_volume(R"(D:\)")->name, "D:");

    // A drive that is not ready fails in the size query; a device that cannot be asked is unknown.
    machine.faults().add(FaultRule::fail("disk_free_space", R"(E:\)", 21));
    auto e = describe_volume(R"(E:\)");
    ASSERT_FALSE(e);
    EXPECT_EQ(e.error(), "The device is not ready. (os error 21)");
    // The seek penalty is asked of the device path, which has no trailing backslash, so the rule
    // must name that form and not the root. Q is not described earlier in this test, as a class
    // already kept for it would hide the fault.
    machine.faults().add(FaultRule::fail("query_seek_penalty", R"(\\.\Q:)", 1));
    EXPECT_EQ(describe_volume(R"(Q:\)")->device_class, StorageDeviceClass::Unknown);
    machine.faults().add(FaultRule::fail("drive_type", R"(Z:\)", 31));
    EXPECT_EQ(describe_volume(R"(Z:\)")->device_class, StorageDeviceClass::Unknown);
}

TEST(Volumes, DeviceQueryRunsOncePerRoot) {
    SandboxMachine machine(several_drives());
    ASSERT_TRUE(describe_volume(R"(C:\)"));
    ASSERT_TRUE(describe_volume(R"(C:\)"));
    ASSERT_TRUE(describe_volume(R"(D:\)"));
    // Three descriptions make two queries: the second one of C reuses the first answer.
    EXPECT_EQ(machine.faults().calls("query_seek_penalty"), 2u);
    // A failed classification is kept as well.
    machine.faults().add(FaultRule::fail("query_seek_penalty", R"(\\.\Q:)", 1).only(1));
    EXPECT_EQ(describe_volume(R"(Q:\)")->device_class, StorageDeviceClass::Unknown);
    EXPECT_EQ(describe_volume(R"(Q:\)")->device_class, StorageDeviceClass::Unknown);
    // Two descriptions of Q raise the count by one, from 2 to 3, so the second Unknown is the kept
    // answer and not a new query.
    EXPECT_EQ(machine.faults().calls("query_seek_penalty"), 3u);
}

TEST(Volumes, ListsLocalFixedAndRemovableDrives) {
    SandboxMachine machine(several_drives());
    auto volumes = list_local_volumes();
    ASSERT_TRUE(volumes);
    std::vector<std::string> roots;
    for (const auto& v : *volumes) roots.push_back(v.mount_point);
    // The comparison covers order as well as content: the optical F and the network Z are left
    // out, the rest come by letter.
    EXPECT_EQ(roots, (std::vector<std::string>{R"(C:\)", R"(D:\)", R"(E:\)", R"(Q:\)"}));

    // With each size query failing no drive is left to list, and the error is the listing's own
    // code instead of the text for error 21.
    machine.faults().add(FaultRule::fail("disk_free_space", std::nullopt, 21));
    EXPECT_EQ(list_local_volumes().error(), "windows_local_volume_unavailable");
    // The type is answered for a root only: a folder on C gives 1 where C itself gives 3.
    EXPECT_EQ(drive_type(R"(C:\Windows\)").value(), 1u);
    EXPECT_EQ(drive_type(R"(C:\)").value(), 3u);
}

TEST(Volumes, ListingFailsWhenNoLocalDriveRemains) {
    {
        SandboxMachine::Options options;
        options.drives = {SandboxDrive{.letter = 'C', .type = "network"}, SandboxDrive{.letter = 'Z', .type = "network"}};
        SandboxMachine machine(options);
        EXPECT_EQ(list_local_volumes().error(), "windows_local_volume_unavailable");
    }
    // The block above has ended the network-only machine before this one is set up.
    SandboxMachine machine;
    // When the drive letters themselves cannot be read, the system's error text is passed on,
    // unlike the fixed code for an empty list.
    machine.faults().add(FaultRule::fail("logical_drives", std::nullopt, 5));
    EXPECT_EQ(list_local_volumes().error(), "Access is denied. (os error 5)");
}

}  // namespace volumes_test
