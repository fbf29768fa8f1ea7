#include "platform/win32/emulated/host_device_class.hpp"

#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <sys/sysmacros.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace host_device_class_test {

using namespace quillfern::platform::win32::emulated;
namespace stdfs = std::filesystem;

namespace {

void write(const stdfs::path& path, const std::string& text) {
    stdfs::create_directories(path.parent_path());
    std::ofstream(path) << text;
}

// A small /sys/dev/block: sda (8:0) turns, its partition sda1 (8:1) has no queue of its own,
// nvme (259:0) does not turn, dm-0 (253:0) is made of sda1 and reports itself solid state (as
// device-mapper does), dm-1 (253:1) is made of nvme only.
struct FakeHost {
    quillfern::test::TempDir dir;
    HostDeviceFiles files{dir.path() / "dev-block", dir.path() / "mountinfo"};

    FakeHost() {
        const stdfs::path devices = dir.path() / "devices";
        write(devices / "sda/queue/rotational", "1\n");
        write(devices / "sda/sda1/dev", "8:1\n");
        write(devices / "nvme0n1/queue/rotational", "0\n");
        write(devices / "dm-0/queue/rotational", "0\n");
        write(devices / "dm-0/slaves/sda1/dev", "8:1\n");
        write(devices / "dm-1/queue/rotational", "0\n");
        write(devices / "dm-1/slaves/nvme0n1/dev", "259:0\n");
        stdfs::create_directories(files.sys_block);
        stdfs::create_directory_symlink(devices / "sda", files.sys_block / "8:0");
        stdfs::create_directory_symlink(devices / "sda/sda1", files.sys_block / "8:1");
        stdfs::create_directory_symlink(devices / "nvme0n1", files.sys_block / "259:0");
        stdfs::create_directory_symlink(devices / "dm-0", files.sys_block / "253:0");
        stdfs::create_directory_symlink(devices / "dm-1", files.sys_block / "253:1");
    }
};

}  // namespace

TEST(HostDeviceClass, FollowsPartitionsAndMappedDevicesToTheDisksBeneath) {
    FakeHost host;
    struct Case {
        std::uint64_t dev;
        std::optional<bool> rotational;
    };
    for (const Case& c : {Case{makedev(8, 0), true}, Case{makedev(8, 1), true}, Case{makedev(259, 0), false},
                          Case{makedev(253, 0), true}, Case{makedev(253, 1), false}, Case{makedev(7, 3), std::nullopt}}) {
        EXPECT_EQ(host_device_rotational(c.dev, host.files), c.rotational) << major(c.dev) << ":" << minor(c.dev);
    }
}

TEST(HostDeviceClass, AFileSystemWithoutABlockDeviceAnswersForTheDeviceItsMountRestsOn) {
    FakeHost host;
    struct stat here {};
    ASSERT_EQ(::stat(host.dir.path().c_str(), &here), 0);
    if (major(here.st_dev) == 0) GTEST_SKIP() << "the temporary folder has no block device of its own";
    // The folder's own device, described as a turning disk in the fake /sys.
    write(host.dir.path() / "devices/here/queue/rotational", "1\n");
    stdfs::create_directory_symlink(host.dir.path() / "devices/here",
                                    host.files.sys_block / (std::to_string(major(here.st_dev)) + ":" + std::to_string(minor(here.st_dev))));
    const std::string upper = (host.dir.path() / "upper dir").string();
    stdfs::create_directories(upper);
    std::string escaped;
    for (char c : upper) escaped += c == ' ' ? std::string("\\040") : std::string(1, c);
    write(host.files.mountinfo,
          "30 1 0:40 / /merged rw,relatime shared:1 - overlay overlay rw,lowerdir=/l,upperdir=" + escaped + ",workdir=/w\n"
          "31 1 0:41 / /data rw,relatime - btrfs /dev/does-not-exist rw\n"
          "32 1 0:42 / /data2 rw,relatime - btrfs " + escaped + " rw\n");
    EXPECT_EQ(host_device_rotational(makedev(0, 40), host.files), true);   // overlay: its upper folder's device
    EXPECT_EQ(host_device_rotational(makedev(0, 41), host.files), std::nullopt);  // source not there
    EXPECT_EQ(host_device_rotational(makedev(0, 42), host.files), true);   // source path on that device
    EXPECT_EQ(host_device_rotational(makedev(0, 43), host.files), std::nullopt);  // not mounted
}

}  // namespace host_device_class_test
