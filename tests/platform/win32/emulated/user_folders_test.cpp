// The user's own folders wherever the host keeps them: a profile below a system folder of the
// drive root is the user's to change, and a file system mounted in a folder (with a drive of its
// own) is entered as Windows enters a volume mounted in a folder, each file keeping one identity
// under every name.
#include "platform/win32/emulated/drive_map.hpp"
#include "platform/win32/emulated/emulated_files.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/storage/deletion_guard.hpp"
#include "platform/win32/host_paths.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <sys/mount.h>

#include <algorithm>
#include <fstream>
#include <filesystem>
#include <functional>
#include <string>

namespace user_folders_test {

using namespace quillfern;
using namespace quillfern::core::filesystem;
using quillfern::tests::SandboxMachine;

namespace {

std::uint32_t code_of(const IoStatus& status) { return status ? 0u : status.error().windows_code.value_or(0); }

// A tmpfs mounted at a host folder for the test's life; none where mounting is not allowed.
struct Mounted {
    std::string path;
    bool active = false;
    explicit Mounted(std::string at) : path(std::move(at)) {
        active = ::mount("quillfern-test", path.c_str(), "tmpfs", 0, "size=1m") == 0;
    }
    ~Mounted() {
        if (active) ::umount2(path.c_str(), MNT_DETACH);
    }
};

OpenRequest create_new() { return OpenRequest{access_right::generic_write, share_mode::all, CreationDisposition::CreateNew, 0}; }

TEST(EmulatedUserFolders, AProfileBelowASystemFolderIsTheUsers) {
    SandboxMachine machine;
    const std::string profile = R"(C:\var\home\alice)";
    machine.make_directory(profile + R"(\AppData\Local\Temp)");
    machine.write_file(profile + R"(\notes.txt)", "mine");
    machine.write_file(profile + R"(\AppData\Local\Temp\old.tmp)", "old");
    machine.write_file(R"(C:\var\home\bob.txt)", "beside");
    machine.write_file(R"(C:\var\homely\x.txt)", "system");
    machine.write_file(R"(C:\var\lib\state)", "system");
    machine.make_symlink(profile + R"(\lib-link)", machine.host_path(R"(C:\var\lib)").string());
    machine.set_environment("USERPROFILE", profile);
    machine.set_environment("TEMP", profile + R"(\AppData\Local\Temp)");
    machine.set_environment("TMP", profile + R"(\AppData\Local\Temp)");
    machine.reload();
    auto& files = *platform::win32::files();

    const struct {
        const char* what;
        std::function<IoStatus()> change;
        std::uint32_t code;
    } cases[] = {
        {"a file in the profile", [&] { return files.delete_file(profile + R"(\notes.txt)"); }, 0},
        {"a file in the temp folder", [&] { return files.delete_file(profile + R"(\AppData\Local\Temp\old.tmp)"); }, 0},
        {"a new folder in the profile", [&] { return files.create_directory(profile + R"(\.quillfern-staging)"); }, 0},
        {"a new file in the profile",
         [&]() -> IoStatus {
             auto created = files.create_file(profile + R"(\new.txt)", create_new());
             if (!created) return std::unexpected(created.error());
             return {};
         },
         0},
        {"a move within the profile", [&] { return files.move_file(profile + R"(\.quillfern-staging)", profile + R"(\moved)", 0); }, 0},
        {"a folder made in the profile", [&] { return files.remove_directory(profile + R"(\moved)"); }, 0},
        {"a file beside the profile", [&] { return files.delete_file(R"(C:\var\home\bob.txt)"); }, 5},
        {"a folder whose name begins like the profile's parent", [&] { return files.delete_file(R"(C:\var\homely\x.txt)"); }, 5},
        {"a system file reached through a link in the profile", [&] { return files.delete_file(profile + R"(\lib-link\state)"); }, 5},
        {"a move out of the profile into the system's folder",
         [&] { return files.move_file(profile + R"(\AppData\Local\Temp)", R"(C:\var\Temp)", 0); }, 5},
        {"the folder above the profile", [&] { return files.create_directory(R"(C:\var\home\carol)"); }, 5},
    };
    for (const auto& c : cases) EXPECT_EQ(code_of(c.change()), c.code) << c.what;
    EXPECT_FALSE(machine.exists(profile + R"(\notes.txt)"));
    EXPECT_EQ(machine.read_file(R"(C:\var\home\bob.txt)"), "beside");
    EXPECT_EQ(machine.read_file(R"(C:\var\lib\state)"), "system");

    // A profile that is a system folder itself gives the user nothing of the system's.
    machine.set_environment("USERPROFILE", R"(C:\var)");
    machine.reload();
    EXPECT_EQ(code_of(platform::win32::files()->delete_file(R"(C:\var\home\bob.txt)")), 5u);
    EXPECT_EQ(machine.read_file(R"(C:\var\home\bob.txt)"), "beside");
}

// A file system mounted below one of the system's folders gets a drive of its own when it holds
// a folder of the user's (the default machine letters it): the private temp folder on /dev/shm, a
// home on /var. Every folder of the system there stays the system's under that letter as under
// C:, and the user's own folder in it stays the user's under both.
TEST(EmulatedUserFolders, TheSystemsFoldersStayTheSystemsUnderTheLetterOfAMountBelowThem) {
    struct Layout {
        const char* mount;  // the folder on C: the extra drive D: stands for
        const char* variable;
        const char* own;  // the user's folder, below the mount
    };
    const struct {
        Layout layout;
        const char* folder;  // below the mount
        std::uint32_t code;  // of every change there, under either name
    } cases[] = {
        {{R"(dev\shm)", "TEMP", "bob-tmp"}, "other-svc", 5},
        {{R"(dev\shm)", "TEMP", "bob-tmp"}, "pulse-shm-1234", 5},
        {{R"(dev\shm)", "TEMP", "bob-tmp"}, "bob-tmp", 0},
        {{R"(dev\shm)", "TEMP", "bob-tmp"}, R"(bob-tmp\cache)", 0},
        {{R"(dev\shm)", "TEMP", "bob-tmp"}, "bob-tmp-other", 5},
        {{"var", "USERPROFILE", R"(home\bob)"}, R"(cache\sysdata)", 5},
        {{"var", "USERPROFILE", R"(home\bob)"}, "log", 5},
        {{"var", "USERPROFILE", R"(home\bob)"}, R"(home\carol)", 5},
        {{"var", "USERPROFILE", R"(home\bob)"}, R"(home\bob)", 0},
        {{"var", "USERPROFILE", R"(home\bob)"}, R"(home\bob\.cache)", 0},
    };
    for (const auto& c : cases) {
        SandboxMachine machine;
        const std::string mount = std::string(R"(C:\)") + c.layout.mount;
        const std::string folder = mount + "\\" + c.folder;
        machine.make_directory(folder + R"(\sub)");
        machine.write_file(folder + R"(\listed.db)", "x");
        machine.set_environment(c.layout.variable, std::string(R"(D:\)") + c.layout.own);
        const std::string host_mount = machine.host_path(mount).string();
        machine.make_directory(mount + "\\" + c.layout.own);
        machine.update_document([&](nlohmann::json& document) {
            document["drives"]["D"] = {{"root", host_mount}, {"fileSystem", "NTFS"}, {"type", "fixed"}, {"serial", 0x0D0D0D0D}};
        });
        auto& files = *platform::win32::files();

        for (const std::string& named : {folder, std::string(R"(D:\)") + c.folder}) {
            const std::string what = named + " (" + c.folder + ")";
            machine.write_file(folder + R"(\data.bin)", "theirs");
            EXPECT_EQ(code_of(files.delete_file(named + R"(\data.bin)")), c.code) << what << ": delete";
            EXPECT_EQ(machine.exists(folder + R"(\data.bin)"), c.code != 0) << what;
            {
                auto created = files.create_file(named + R"(\new.txt)", create_new());
                EXPECT_EQ(created ? 0u : created.error().windows_code.value_or(0), c.code) << what << ": create";
            }
            std::filesystem::remove(machine.host_path(folder + R"(\new.txt)"));
            EXPECT_EQ(code_of(files.remove_directory(named + R"(\sub)")), c.code) << what << ": remove a folder";
            machine.make_directory(folder + R"(\sub)");
            EXPECT_EQ(code_of(files.move_file(named + R"(\listed.db)", named + R"(\moved.db)", 0)), c.code) << what << ": move";
            if (c.code == 0) ASSERT_EQ(code_of(files.move_file(named + R"(\moved.db)", named + R"(\listed.db)", 0)), 0u) << what;

            // Through a handle of the folder and its listing, as a tree deletion removes entries.
            auto directory = files.create_file(WindowsPath(named), OpenRequest::read_data());
            ASSERT_TRUE(directory) << what;
            auto listing = files.list_directory(*directory);
            ASSERT_TRUE(listing) << what;
            const auto listed = std::find_if(listing->begin(), listing->end(), [](const FindData& entry) { return entry.name == "listed.db"; });
            ASSERT_NE(listed, listing->end()) << what;
            auto removed = files.delete_file_at(*directory, "listed.db", *listed);
            EXPECT_EQ(removed ? 0u : removed.error().windows_code.value_or(0), c.code) << what << ": delete through the folder";
            EXPECT_EQ(machine.exists(folder + R"(\listed.db)"), c.code != 0) << what;
            machine.write_file(folder + R"(\listed.db)", "x");
        }
    }
}

TEST(EmulatedUserFolders, AVolumeMountedInAFolderIsEnteredAndKeepsOneIdentity) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\x\mnt)");
    machine.make_directory(R"(C:\x\chosen\disk)");
    const Mounted home_volume(machine.host_path(R"(C:\x\mnt)").string());
    const Mounted inner_volume(machine.host_path(R"(C:\x\chosen\disk)").string());
    if (!home_volume.active || !inner_volume.active) GTEST_SKIP() << "cannot mount here";
    std::filesystem::create_directories(home_volume.path + "/bob/.ssh");
    std::ofstream(home_volume.path + "/bob/.ssh/id_rsa") << "key";
    std::ofstream(inner_volume.path + "/inside.txt") << "x";
    // The mounted file system is drive D: as well, as the default machine gives it a letter.
    machine.update_document([&](nlohmann::json& document) {
        document["drives"]["D"] = {{"root", home_volume.path}, {"fileSystem", "NTFS"}, {"type", "fixed"}, {"serial", 0x0D0D0D0D}};
    });
    auto& files = *platform::win32::files();

    // The host translation enters the mounted volume on the way; a link on the way stays refused.
    for (const char* name : {R"(C:\x\mnt\bob\.ssh\id_rsa)", R"(C:\x\mnt\bob\missing\later.txt)", R"(D:\bob\.ssh\id_rsa)"}) {
        auto host = platform::win32::host_paths()->host_path(WindowsPath(name));
        ASSERT_TRUE(host) << name << ": " << host.error().windows_code.value_or(0);
        EXPECT_TRUE(host->native().starts_with(home_volume.path + "/bob/")) << name;
    }
    machine.make_symlink(R"(C:\x\link)", machine.host_path(R"(C:\x\mnt)").string());
    auto linked = platform::win32::host_paths()->host_path(WindowsPath(R"(C:\x\link\bob)"));
    ASSERT_FALSE(linked);
    EXPECT_EQ(linked.error().windows_code.value_or(0), 1920u);

    // One identity under both names: the volume's serial and its file index.
    auto information = [&](const char* name) {
        auto handle = files.create_file(WindowsPath(name), OpenRequest::following_links());
        EXPECT_TRUE(handle) << name;
        if (!handle) return FileInformation{};
        auto info = files.file_information(*handle);
        EXPECT_TRUE(info) << name;
        return info.value_or(FileInformation{});
    };
    const auto through_c = information(R"(C:\x\mnt\bob\.ssh)");
    const auto on_d = information(R"(D:\bob\.ssh)");
    EXPECT_EQ(through_c.volume_serial, 0x0D0D0D0Du);
    EXPECT_EQ(through_c.volume_serial, on_d.volume_serial);
    EXPECT_EQ(through_c.file_index, on_d.file_index);
    EXPECT_EQ(information(R"(C:\x\mnt\bob)").file_index, information(R"(D:\bob)").file_index);
    // And one final name, through the volume's own drive.
    auto opened = files.create_file(WindowsPath(R"(C:\x\mnt\bob\.ssh)"), OpenRequest::following_links());
    ASSERT_TRUE(opened);
    auto final_name = files.final_path_name(*opened);
    ASSERT_TRUE(final_name);
    EXPECT_EQ(final_name->text(), R"(\\?\D:\bob\.ssh)");

    // A guard that knows the folder by one name keeps it under the other.
    core::storage::DeletionGuard::Folders folders;
    folders.personal = {WindowsPath(R"(D:\bob\.ssh)")};
    folders.guarded = {WindowsPath(R"(C:\x\mnt\bob)")};
    const auto guard = core::storage::DeletionGuard::take(files, folders);
    EXPECT_TRUE(guard.holds(through_c.volume_serial, through_c.file_index, true));
    const auto profile_on_d = information(R"(D:\bob)");
    EXPECT_TRUE(guard.holds(profile_on_d.volume_serial, profile_on_d.file_index));

    // Below a chosen folder, another file system mounted inside it is still a mount point that
    // no listing enters and no change removes.
    auto mount_point = link_metadata(files, WindowsPath(R"(C:\x\chosen\disk)"));
    ASSERT_TRUE(mount_point);
    EXPECT_EQ(mount_point->reparse_tag, reparse_tag::mount_point);
    EXPECT_EQ(code_of(files.remove_directory(R"(C:\x\chosen\disk)")), 5u);
}

TEST(EmulatedUserFolders, TheDefaultDrivesGiveTheVolumeOfAUserFolderALetter) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\mnt)");
    const Mounted volume(machine.host_path(R"(C:\mnt)").string());
    if (!volume.active) GTEST_SKIP() << "cannot mount here";
    std::filesystem::create_directories(volume.path + "/bob/.local");
    const auto has_root = [&](const std::vector<platform::win32::emulated::DriveConfig>& drives) {
        return std::count_if(drives.begin(), drives.end(), [&](const auto& d) { return d.root == volume.path; });
    };
    EXPECT_EQ(has_root(platform::win32::emulated::default_drives()), 0) << "a tmpfs is no drive of its own";
    const std::vector<std::filesystem::path> user_folders{volume.path + "/bob", volume.path + "/bob/.local", "/"};
    const auto drives = platform::win32::emulated::default_drives(user_folders);
    EXPECT_EQ(has_root(drives), 1);
    EXPECT_EQ(drives.front().letter, 'C');
    EXPECT_EQ(drives.front().root.string(), "/");
}

}  // namespace

}  // namespace user_folders_test
