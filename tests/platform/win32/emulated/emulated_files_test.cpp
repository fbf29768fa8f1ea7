#include "platform/win32/emulated/emulated_files.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/emulated/drive_map.hpp"
#include "platform/win32/emulated/identity_registry.hpp"
#include "platform/win32/emulated/mount_table.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <variant>

#include <fcntl.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>
#include <sys/mount.h>
#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <thread>

namespace emulated_files_test {

using namespace quillfern;
using namespace quillfern::core::filesystem;
using quillfern::tests::SandboxMachine;
namespace qlog = quillfern::core::log;

namespace {

std::uint32_t code_of(const IoError& error) { return error.windows_code.value_or(0); }

template <typename T>
std::uint32_t error_code(const IoResult<T>& result) {
    return result ? 0 : code_of(result.error());
}

std::vector<std::string> names_of(const std::vector<FindData>& entries) {
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.name);
    std::sort(names.begin(), names.end());
    return names;
}

std::string read_all(FileSystem& files, const FileHandle& handle) {
    std::string out;
    std::array<std::byte, 256> buffer{};
    for (;;) {
        auto n = files.read_file(handle, buffer);
        if (!n || *n == 0) break;
        out.append(reinterpret_cast<const char*>(buffer.data()), *n);
    }
    return out;
}

}  // namespace

TEST(EmulatedFiles, NamesResolveWithoutRegardToCase) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\Docs\Report.TXT)", "quarterly");
    auto files = file_system();

    auto handle = files->create_file(R"(c:\USERS\Alice\docs\report.txt)", OpenRequest::read_data());
    ASSERT_TRUE(handle) << error_code(handle);
    EXPECT_EQ(read_all(*files, *handle), "quarterly");
    auto final_path = files->final_path_name(*handle);
    ASSERT_TRUE(final_path);
    EXPECT_EQ(final_path->text(), R"(\\?\C:\Users\alice\Docs\Report.TXT)");

    // Forward slashes, "." and ".." and a trailing dot are normalised as Windows does, except in
    // extended-length paths.
    EXPECT_TRUE(files->create_file(R"(C:/Users/alice/./x/../Docs/Report.TXT.)", OpenRequest::read_data()));
    EXPECT_EQ(error_code(files->create_file(R"(\\?\C:\Users\alice\x\..\Docs\Report.TXT)", OpenRequest::read_data())), 123u);
    EXPECT_EQ(error_code(files->create_file(R"(C:\Users\alice\Docs\missing.txt)", OpenRequest::read_data())), 2u);
    EXPECT_EQ(error_code(files->create_file(R"(C:\Users\alice\Nope\missing.txt)", OpenRequest::read_data())), 3u);
    EXPECT_EQ(error_code(files->create_file(R"(C:\Users\alice\Docs\Report.TXT\x)", OpenRequest::read_data())), 3u);
    EXPECT_EQ(error_code(files->create_file(R"(Q:\x)", OpenRequest::read_data())), 3u);
    EXPECT_EQ(error_code(files->create_file(R"(\\server\share\x)", OpenRequest::read_data())), 53u);
    EXPECT_EQ(error_code(files->create_file(R"(C:\Users\alice\a?b)", OpenRequest::read_data())), 123u);

    // A directory opens only with backup semantics.
    OpenRequest plain{access_right::generic_read, share_mode::all, CreationDisposition::OpenExisting, 0};
    EXPECT_EQ(error_code(files->create_file(R"(C:\Users\alice\Docs)", plain)), 5u);
    EXPECT_TRUE(files->create_file(R"(C:\Users\alice\Docs)", OpenRequest::read_data()));
}

TEST(EmulatedFiles, CaseCollisionsAndUnspellableNamesAreHiddenAndLogged) {
    SandboxMachine machine;
    machine.write_file(R"(C:\data\Foo)", "upper");
    machine.write_file(R"(C:\data\foo)", "lower");
    machine.write_file(R"(C:\data\FOO.txt)", "only");
    machine.write_file(R"(C:\data\a:b)", "colon");
    std::ofstream(machine.host_path(R"(C:\data)") / "bad\xff", std::ios::binary) << "latin1";
    auto files = file_system();

    qlog::ScopedCapture capture;
    auto listing = list_directory(*files, R"(C:\data)");
    ASSERT_TRUE(listing);
    EXPECT_EQ(names_of(*listing), (std::vector<std::string>{"FOO.txt", "Foo"}));
    auto logged = capture->matching("emulated_directory_names_skipped");
    ASSERT_EQ(logged.size(), 1u);
    EXPECT_NE(logged[0].find("case_collisions=1 invalid_utf8=1 unrepresentable=1"), std::string::npos);
    EXPECT_NE(logged[0].find("directory=data#"), std::string::npos);

    // A spelling of no entry of its own reaches the visible one; the hidden one is reached only
    // by its exact name, as NTFS resolves a name.
    for (const char* spelling : {R"(C:\data\FOO)", R"(C:\data\Foo)", R"(C:\data\fOO)"}) {
        auto handle = files->create_file(spelling, OpenRequest::read_data());
        ASSERT_TRUE(handle) << spelling;
        EXPECT_EQ(read_all(*files, *handle), "upper") << spelling;
    }
    auto hidden = files->create_file(R"(C:\data\foo)", OpenRequest::read_data());
    ASSERT_TRUE(hidden);
    EXPECT_EQ(read_all(*files, *hidden), "lower");
}

// Every way a name reaches the file system resolves it alike: to the entry of exactly that name
// where there is one, shown or hidden behind a namesake first in byte order, else to the one shown.
TEST(EmulatedFiles, ANameResolvesToTheEntryOfExactlyThatNameFirst) {
    struct Way {
        const char* name;
        // Which of the folders `spelling` (below C:\data) reached, by the file inside it.
        std::function<std::string(FileSystem&, SandboxMachine&, const std::string& spelling)> reach;
    };
    const auto content_of = [](FileSystem& files, const FileHandle& folder) -> std::string {
        auto inside = files.create_file_at(folder, "x.txt", OpenRequest::read_data());
        return inside ? read_all(files, *inside) : "error " + std::to_string(code_of(inside.error()));
    };
    const auto below_held = [content_of](FileSystem& files, const std::string& spelling, bool listed) -> std::string {
        auto held = files.create_file(R"(C:\data)", OpenRequest::entry_itself());
        if (!held) return "held folder not opened";
        if (listed && !files.list_directory(*held)) return "held folder not listed";
        auto folder = files.create_file_at(*held, spelling, OpenRequest::entry_itself());
        return folder ? content_of(files, *folder) : "error " + std::to_string(code_of(folder.error()));
    };
    const std::vector<Way> ways{
        {"create_file by path",
         [](FileSystem& files, SandboxMachine&, const std::string& spelling) -> std::string {
             auto handle = files.create_file(R"(C:\data\)" + spelling + R"(\x.txt)", OpenRequest::read_data());
             return handle ? read_all(files, *handle) : "error " + std::to_string(code_of(handle.error()));
         }},
        {"find_first_file",
         [](FileSystem& files, SandboxMachine&, const std::string& spelling) -> std::string {
             auto found = files.find_first_file(WindowsPath(R"(C:\data\)" + spelling));
             return found ? found->name : "error " + std::to_string(code_of(found.error()));
         }},
        {"create_file_at below a held folder",
         [below_held](FileSystem& files, SandboxMachine&, const std::string& spelling) {
             return below_held(files, spelling, false);
         }},
        {"create_file_at in one step beneath the drive root",
         [below_held](FileSystem& files, SandboxMachine&, const std::string& spelling) {
             OperationScope operation(files);
             return below_held(files, spelling, true);
         }},
        {"delete_file by path",
         [](FileSystem& files, SandboxMachine& machine, const std::string& spelling) -> std::string {
             if (auto deleted = files.delete_file(WindowsPath(R"(C:\data\)" + spelling + R"(\x.txt)")); !deleted)
                 return "error " + std::to_string(code_of(deleted.error()));
             std::string gone;
             for (const char* folder : {"READ", "Read", "rEAD"})
                 if (!std::filesystem::exists(machine.host_path(R"(C:\data)") / folder / "x.txt")) gone += folder;
             return gone;
         }},
    };
    // "READ" is first in byte order: listings show it and hide the two others.
    const std::vector<std::pair<std::string, std::string>> spellings{
        {"READ", "READ"}, {"Read", "Read"}, {"rEAD", "rEAD"}, {"read", "READ"}, {"ReAd", "READ"}};
    for (const auto& way : ways) {
        for (const auto& [spelling, reached] : spellings) {
            SCOPED_TRACE(std::string(way.name) + ": " + spelling);
            SandboxMachine machine;
            for (const char* folder : {"READ", "Read", "rEAD"})
                machine.write_file(std::string(R"(C:\data\)") + folder + R"(\x.txt)", folder);
            auto files = file_system();
            auto listing = list_directory(*files, R"(C:\data)");
            ASSERT_TRUE(listing);
            ASSERT_EQ(names_of(*listing), (std::vector<std::string>{"READ"}));
            EXPECT_EQ(way.reach(*files, machine, spelling), reached);
        }
    }
}

TEST(EmulatedFiles, LinksAreReparsePointsFollowedOnlyWithinTheDrives) {
    SandboxMachine machine;
    machine.write_file(R"(C:\data\real\inner.txt)", "x");
    machine.write_file(R"(C:\data\file.txt)", "y");
    machine.make_symlink(R"(C:\data\dirlink)", "real");
    machine.make_symlink(R"(C:\data\filelink)", "file.txt");
    machine.make_symlink(R"(C:\data\abslink)", machine.host_path(R"(C:\data\real)").string());
    machine.make_symlink(R"(C:\data\uplink)", "../data/real/../file.txt");
    machine.make_symlink(R"(C:\data\chain)", "dirlink");
    machine.make_symlink(R"(C:\data\dangling)", "missing.txt");
    machine.make_symlink(R"(C:\data\loop)", "loop");
    const std::filesystem::path outside = machine.root() / "outside";
    std::filesystem::create_directories(outside);
    std::ofstream(outside / "secret.txt") << "secret";
    machine.make_symlink(R"(C:\data\out)", outside.string());
    machine.make_symlink(R"(C:\data\outfile)", (outside / "secret.txt").string());
    machine.make_symlink(R"(C:\data\escape)", std::filesystem::relative(outside, machine.host_path(R"(C:\data)")).string());
    ASSERT_EQ(::mkfifo(machine.host_path(R"(C:\data\pipe)").c_str(), 0600), 0);
    auto files = file_system();

    auto listing = list_directory(*files, R"(C:\data)");
    ASSERT_TRUE(listing);
    auto entry = [&](std::string_view name) {
        return *std::find_if(listing->begin(), listing->end(), [&](const FindData& e) { return e.name == name; });
    };
    EXPECT_EQ(entry("dirlink").attributes, file_attribute::reparse_point | file_attribute::directory);
    EXPECT_EQ(entry("dirlink").reparse_tag, reparse_tag::symlink);
    EXPECT_EQ(entry("filelink").attributes, file_attribute::reparse_point | file_attribute::archive);
    EXPECT_EQ(entry("pipe").reparse_tag, reparse_tag::lx_fifo);
    EXPECT_FALSE(reparse_tag::is_name_surrogate(entry("pipe").reparse_tag));
    EXPECT_EQ(entry("real").attributes, file_attribute::directory);

    // An ordinary open follows a link to where it leads inside the drives; an open of the entry
    // itself gets the link. Outside every drive there is nothing (3).
    struct Case {
        const char* path;
        std::variant<const char*, std::uint32_t> followed;  // content read, or the error
        bool entry_is_link;
    };
    const std::vector<Case> cases{
        {R"(C:\data\filelink)", "y", true},
        {R"(C:\data\dirlink\inner.txt)", "x", false},
        {R"(C:\data\abslink\inner.txt)", "x", false},
        {R"(C:\data\chain\inner.txt)", "x", false},
        {R"(C:\data\uplink)", "y", true},
        {R"(C:\data\dangling)", 2u, true},
        {R"(C:\data\loop)", 1921u, true},
        {R"(C:\data\outfile)", 3u, true},
        {R"(C:\data\out\secret.txt)", 3u, false},
        {R"(C:\data\escape\secret.txt)", 3u, false},
        {R"(C:\data\out)", 3u, true},
        {R"(C:\data\pipe)", 1920u, false},
    };
    for (const auto& c : cases) {
        auto opened = files->create_file(c.path, OpenRequest::read_data());
        if (auto* content = std::get_if<const char*>(&c.followed)) {
            ASSERT_TRUE(opened) << c.path;
            EXPECT_EQ(read_all(*files, *opened), *content) << c.path;
        } else {
            EXPECT_EQ(error_code(std::move(opened)), std::get<std::uint32_t>(c.followed)) << c.path;
        }
        auto itself = files->create_file(c.path, OpenRequest::entry_itself());
        if (c.entry_is_link) {
            ASSERT_TRUE(itself) << c.path;
            auto info = files->file_information(*itself);
            ASSERT_TRUE(info) << c.path;
            EXPECT_EQ(info->reparse_tag, reparse_tag::symlink) << c.path;
        }
    }
    EXPECT_EQ(std::filesystem::file_size(outside / "secret.txt"), 6u);

    // A followed directory link is the folder it leads to.
    auto folder = files->create_file(R"(C:\data\dirlink)", OpenRequest::following_links());
    ASSERT_TRUE(folder);
    EXPECT_EQ(files->final_path_name(*folder)->text(), R"(\\?\C:\data\real)");
    EXPECT_EQ(files->file_information(*folder)->attributes, file_attribute::directory);
    auto relative = files->create_file_at(*files->create_file(R"(C:\data)", OpenRequest::following_links()), "dirlink",
                                          OpenRequest::following_links());
    ASSERT_TRUE(relative);
    EXPECT_EQ(files->final_path_name(*relative)->text(), R"(\\?\C:\data\real)");

    auto link = files->create_file(R"(C:\data\dirlink)", OpenRequest::entry_itself());
    ASSERT_TRUE(link);
    auto info = files->file_information(*link);
    ASSERT_TRUE(info);
    EXPECT_EQ(info->attributes, file_attribute::reparse_point | file_attribute::directory);
    auto target = files->reparse_target(*link);
    ASSERT_TRUE(target);
    EXPECT_TRUE(target->relative);
    EXPECT_EQ(target->print_name.text(), "real");
    auto absolute = files->create_file(R"(C:\data\abslink)", OpenRequest::entry_itself());
    EXPECT_EQ(files->reparse_target(*absolute)->print_name.text(), R"(C:\data\real)");
    auto plain = files->create_file(R"(C:\data\real)", OpenRequest::entry_itself());
    EXPECT_EQ(error_code(files->reparse_target(*plain)), 4390u);

    // Removing a link removes the link, never what it leads to.
    EXPECT_TRUE(files->remove_directory(R"(C:\data\dirlink)"));
    EXPECT_TRUE(files->delete_file(R"(C:\data\filelink)"));
    EXPECT_EQ(machine.read_file(R"(C:\data\real\inner.txt)"), "x");
    EXPECT_EQ(machine.read_file(R"(C:\data\file.txt)"), "y");
}

TEST(EmulatedFiles, MountPointsBelowADriveRootAreEnteredLikeJunctions) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\mnt\disk)");
    std::string host = machine.host_path(R"(C:\mnt\disk)").string();
    if (::mount("quillfern-test", host.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "cannot mount here";
    struct Unmount {
        std::string path;
        ~Unmount() { ::umount2(path.c_str(), MNT_DETACH); }
    } unmount{host};
    std::ofstream(host + "/inside.txt") << "x";
    auto files = file_system();

    auto info = link_metadata(*files, R"(C:\mnt\disk)");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->attributes, file_attribute::directory | file_attribute::reparse_point);
    EXPECT_EQ(info->reparse_tag, reparse_tag::mount_point);
    auto inside = files->create_file(R"(C:\mnt\disk\inside.txt)", OpenRequest::read_data());
    ASSERT_TRUE(inside);
    EXPECT_EQ(read_all(*files, *inside), "x");
    auto entered = list_directory(*files, R"(C:\mnt\disk)");
    ASSERT_TRUE(entered);
    EXPECT_EQ(entered->size(), 1u);
    EXPECT_EQ(error_code(files->remove_directory(R"(C:\mnt\disk)")), 5u);
}

TEST(EmulatedFiles, SystemFoldersAtADriveRootRefuseEveryChange) {
    SandboxMachine machine;
    machine.write_file(R"(C:\usr\share\doc\readme)", "system");
    machine.write_file(R"(C:\lib64\ld.so)", "loader");
    auto files = file_system();

    EXPECT_TRUE(files->create_file(R"(C:\usr\share\doc\readme)", OpenRequest::read_data()));
    OpenRequest write{access_right::generic_write, share_mode::all, CreationDisposition::OpenExisting, 0};
    OpenRequest create{access_right::generic_write, share_mode::all, CreationDisposition::CreateNew, 0};
    EXPECT_EQ(error_code(files->create_file(R"(C:\usr\share\doc\readme)", write)), 5u);
    EXPECT_EQ(error_code(files->create_file(R"(C:\USR\share\new.txt)", create)), 5u);
    EXPECT_EQ(error_code(files->create_file(R"(C:\usr)", OpenRequest{access_right::delete_access})), 5u);
    EXPECT_EQ(files->delete_file(R"(C:\usr\share\doc\readme)").error().windows_code, 5u);
    EXPECT_EQ(files->delete_file(R"(C:\lib64\ld.so)").error().windows_code, 5u);
    EXPECT_EQ(files->create_directory(R"(C:\usr\share\new)").error().windows_code, 5u);
    EXPECT_EQ(files->create_directory(R"(C:\var)").error().windows_code, 5u);
    EXPECT_EQ(files->remove_directory(R"(C:\usr\share\doc)").error().windows_code, 5u);
    EXPECT_EQ(files->move_file(R"(C:\usr\share\doc\readme)", R"(C:\readme)", 0).error().windows_code, 5u);
    EXPECT_EQ(files->set_file_attributes(R"(C:\usr\share\doc\readme)", file_attribute::hidden).error().windows_code, 5u);
    machine.write_file(R"(C:\Users\alice\x.txt)");
    EXPECT_EQ(files->move_file(R"(C:\Users\alice\x.txt)", R"(C:\etc\x.txt)", 0).error().windows_code, 3u);
    machine.make_directory(R"(C:\etc)");
    EXPECT_EQ(files->move_file(R"(C:\Users\alice\x.txt)", R"(C:\etc\x.txt)", 0).error().windows_code, 5u);
    EXPECT_EQ(machine.read_file(R"(C:\usr\share\doc\readme)"), "system");

    // The same names below the root are ordinary folders.
    machine.write_file(R"(C:\Users\alice\usr\x)", "mine");
    EXPECT_TRUE(files->delete_file(R"(C:\Users\alice\usr\x)"));
}

// Runs `steps` in a child process in a private mount namespace (as root): what it mounts goes with
// it, and the host's folders it binds there are bound read-only, so the host is never touched.
// Answers the child's exit code; none where such a namespace cannot be made here.
constexpr int cannot_mount = 100;
std::optional<int> in_private_mounts(const std::function<int()>& steps) {
    const pid_t child = ::fork();
    if (child < 0) return cannot_mount;
    if (child == 0) {
        if (::unshare(CLONE_NEWNS) != 0 || ::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0) ::_exit(cannot_mount);
        ::_exit(steps());
    }
    int status = 0;
    if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return cannot_mount + 1;
    if (WEXITSTATUS(status) == cannot_mount) return std::nullopt;
    return WEXITSTATUS(status);
}

// Binds the host's folder `from` read-only at `at`; false when it cannot.
bool bind_read_only(const char* from, const std::string& at) {
    return ::mount(from, at.c_str(), nullptr, MS_BIND, nullptr) == 0 &&
           ::mount(nullptr, at.c_str(), nullptr, MS_REMOUNT | MS_BIND | MS_RDONLY, nullptr) == 0;
}

const OpenRequest create_new{access_right::generic_write, share_mode::all, CreationDisposition::CreateNew, 0};

// One of the host's system folders mounted over a folder whose entries were changed a moment ago:
// what was known of that folder is not taken for what now stands at its path.
TEST(EmulatedFiles, ASystemFolderMountedOverAFolderAlreadyJudgedIsJudgedAgain) {
    SandboxMachine machine;
    machine.write_file(R"(C:\swap\a.txt)", "mine");
    const std::string folder = machine.host_path(R"(C:\swap)").string();
    enum : int { judged_again = 0, first_delete_failed = 1, created_in_system_folder = 2 };
    const auto ended = in_private_mounts([&] {
        auto files = file_system();
        // An entry of the folder changes while it is the user's: what the folder is gets known.
        if (!files->delete_file(R"(C:\swap\a.txt)")) return int(first_delete_failed);
        if (!bind_read_only("/etc", folder)) return cannot_mount;
        auto created = files->create_file(R"(C:\swap\quillfern-never.txt)", create_new);
        return !created && code_of(created.error()) == 5u ? int(judged_again) : int(created_in_system_folder);
    });
    if (!ended) GTEST_SKIP() << "cannot mount in a private namespace here";
    EXPECT_EQ(*ended, judged_again);
}

// A link to one of the host's system folders is an entry of its own: it may go, while nothing may
// be changed through it in the folder it leads to.
TEST(EmulatedFiles, ALinkToASystemFolderGoesWhileWhatItLeadsToStays) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\bound)");
    machine.make_directory(R"(C:\data)");
    const std::string system_folder = machine.host_path(R"(C:\bound)").string();
    std::filesystem::create_directory_symlink(system_folder, machine.host_path(R"(C:\data\tobound)"));
    enum : int { as_it_should = 0, changed_through_link = 1, link_kept = 2 };
    const auto ended = in_private_mounts([&] {
        if (!bind_read_only("/etc", system_folder)) return cannot_mount;
        auto files = file_system();
        auto created = files->create_file(R"(C:\data\tobound\quillfern-never.txt)", create_new);
        if (created || code_of(created.error()) != 5u) return int(changed_through_link);
        return files->remove_directory(R"(C:\data\tobound)") ? int(as_it_should) : int(link_kept);
    });
    if (!ended) GTEST_SKIP() << "cannot mount in a private namespace here";
    EXPECT_EQ(*ended, as_it_should);
}

// A drive whose root is a bind mount of a folder of another drive's volume: what it shows are
// that volume's files, with that volume's serial and the same identities under both letters (as
// `subst` keeps them), whether or not the document gives the drive a serial of its own; and what
// lies below a system folder there stays the system's under the second letter.
TEST(EmulatedFiles, ABindMountedDriveShowsTheVolumeItStandsOn) {
    SandboxMachine::Options options;
    options.drives.push_back({.letter = 'D'});
    options.drives.push_back({.letter = 'E'});
    SandboxMachine machine(options);
    machine.update_document([](nlohmann::json& document) { document["drives"]["D"].erase("serial"); });
    machine.write_file(R"(C:\Users\alice\thesis.docx)", "mine");
    machine.write_file(R"(C:\var\log\app\app.log)", "theirs");
    const std::string users = machine.host_path(R"(C:\Users)").string();
    const std::string log = machine.host_path(R"(C:\var\log)").string();
    enum : int { as_it_should = 0, another_serial = 1, another_identity = 2, system_file_deleted = 3, unreadable = 4 };
    const auto ended = in_private_mounts([&] {
        if (::mount(users.c_str(), machine.drive_root('D').c_str(), nullptr, MS_BIND, nullptr) != 0 ||
            ::mount(log.c_str(), machine.drive_root('E').c_str(), nullptr, MS_BIND, nullptr) != 0)
            return cannot_mount;
        machine.reload();  // the machine learns its mounts when it is made
        auto volumes = platform::win32::volumes();
        auto c = volumes->volume_information(WindowsPath(R"(C:\)"));
        auto d = volumes->volume_information(WindowsPath(R"(D:\)"));
        if (!c || !d) return int(unreadable);
        if (c->serial != d->serial) return int(another_serial);
        auto files = file_system();
        const auto identity = [&](const char* path) -> std::optional<std::pair<std::uint32_t, std::uint64_t>> {
            auto handle = files->create_file(path, OpenRequest::following_links());
            if (!handle) return std::nullopt;
            auto information = files->file_information(*handle);
            if (!information) return std::nullopt;
            return std::pair{information->volume_serial, information->file_index};
        };
        const auto through_c = identity(R"(C:\Users\alice\thesis.docx)");
        if (!through_c || through_c != identity(R"(D:\alice\thesis.docx)")) return int(another_identity);
        auto deleted = files->delete_file(R"(E:\app\app.log)");
        if (deleted || code_of(deleted.error()) != 5u) return int(system_file_deleted);
        return int(as_it_should);
    });
    if (!ended) GTEST_SKIP() << "cannot mount in a private namespace here";
    EXPECT_EQ(*ended, as_it_should);
    EXPECT_EQ(machine.read_file(R"(C:\var\log\app\app.log)"), "theirs");
}

// The mount table read as the host writes it, and the name the first mount of a file system
// gives what a later mount of it shows.
TEST(EmulatedFiles, ABindMountIsJudgedUnderTheFirstMountsName) {
    using platform::win32::emulated::DriveConfig;
    const auto mounts = platform::win32::emulated::parse_mount_table(
        "27 1 254:0 / / rw,relatime - ext4 /dev/vda rw\n"
        "40 27 254:0 /var/log /home/bob/mnt rw,relatime - ext4 /dev/vda rw\n"
        "41 40 0:70 / /home/bob/mnt/sub rw - tmpfs tmpfs rw\n"
        "45 27 0:60 / /srv rw - tmpfs srv rw\n"
        "46 27 0:60 /data /home/bob/srv\\040two rw shared:5 - tmpfs srv rw\n"
        "47 27 254:0 /usr/local/share /home/bob/my\\040share rw - ext4 /dev/vda rw\n"
        "broken line\n");
    ASSERT_EQ(mounts.size(), 6u);
    EXPECT_EQ(mounts[4].mount_point, "/home/bob/srv two");
    const std::vector<DriveConfig> drives{{.letter = 'C', .root = "/"}, {.letter = 'E', .root = "/home/bob/mnt"}};
    struct Case {
        const char* path;
        std::optional<std::string> first_name;
        bool system;
    };
    const Case cases[] = {
        {"/home/bob/mnt/app/a.log", "/var/log/app/a.log", true},
        {"/home/bob/mnt", "/var/log", true},
        {"/home/bob/mnt/sub/x", std::nullopt, false},  // another file system mounted below the bind
        {"/home/bob/my share/fonts/f.ttf", "/usr/local/share/fonts/f.ttf", true},
        {"/home/bob/srv two/x", "/srv/data/x", false},
        {"/home/bob/notes.txt", std::nullopt, false},
        {"/var/log/app/a.log", std::nullopt, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(platform::win32::emulated::first_mounted_name(mounts, c.path), c.first_name);
        EXPECT_EQ(platform::win32::emulated::in_system_folder(drives, c.path, {}, mounts), c.system);
    }
}

// A folder of the system's bound inside the user's profile, where the user's temporary folder on
// it gives the bind a drive letter of its own: what the bind shows is judged by its source, so the
// system's files there stay the system's under that letter, while the temporary folder, which lies
// on the bind, stays the user's. The sources: a folder, one with blanks in its name (the mount
// table escapes them), a bind of a bind, a system folder bound inside a bind of another, and a bind
// over the parent of an earlier one, which hides it.
TEST(EmulatedFiles, ASystemFolderBoundInsideTheProfileIsJudgedByItsSource) {
    struct Bind {
        const char* source;
        const char* target;
    };
    struct Case {
        const char* name;
        std::vector<Bind> binds;  // in the order they are mounted
        const char* system_file;  // below F:
        const char* temp;         // the user's temporary folder, below F:
    };
    const std::string m = R"(C:\Users\alice\m)";
    const Case cases[] = {
        {"a folder", {{R"(C:\var\log)", R"(C:\Users\alice\m)"}}, R"(app\fake.log)", "bobtmp"},
        {"a folder with blanks in its name", {{R"(C:\var\lib\my app)", R"(C:\Users\alice\m)"}}, R"(app\fake.log)", "bobtmp"},
        {"a bind of a bind", {{R"(C:\var\log)", R"(C:\Users\alice\a)"}, {R"(C:\Users\alice\a)", R"(C:\Users\alice\m)"}}, R"(app\fake.log)",
         "bobtmp"},
        {"a system folder bound inside a bind of another",
         {{R"(C:\var\lib)", R"(C:\Users\alice\m)"}, {R"(C:\var\log)", R"(C:\Users\alice\m\sub)"}}, R"(sub\app\fake.log)", "bobtmp"},
        {"a bind over the parent of an earlier one",
         {{R"(C:\Data\plain)", R"(C:\Users\alice\m\y)"}, {R"(C:\var\log)", R"(C:\Users\alice\m)"}}, R"(y\app\fake.log)", "bobtmp"},
    };
    enum : int { as_it_should = 0, system_file_deleted = 1, temp_refused = 2 };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        for (const char* folder : {R"(C:\Users\alice\m\y)", R"(C:\Users\alice\a)", R"(C:\Data\plain\y)", R"(C:\var\log\y)",
                                   R"(C:\var\log\bobtmp)", R"(C:\var\lib\sub)", R"(C:\var\lib\bobtmp)", R"(C:\var\lib\my app\bobtmp)"})
            machine.make_directory(folder);
        // What the file below F: is on each source.
        for (const char* file : {R"(C:\var\log\app\fake.log)", R"(C:\var\log\y\app\fake.log)", R"(C:\var\lib\my app\app\fake.log)",
                                 R"(C:\Data\plain\y\app\fake.log)"})
            machine.write_file(file, "theirs");
        machine.update_document([&](nlohmann::json& document) { document["drives"]["F"] = {{"root", machine.host_path(m).string()}}; });
        const std::string temp = fmt::format(R"(F:\{})", c.temp);
        machine.set_environment("TEMP", temp);
        machine.set_environment("TMP", temp);
        const auto ended = in_private_mounts([&] {
            for (const auto& bind : c.binds)
                if (::mount(machine.host_path(bind.source).c_str(), machine.host_path(bind.target).c_str(), nullptr, MS_BIND, nullptr) != 0)
                    return cannot_mount;
            machine.reload();  // the machine learns its mounts when it is made
            auto files = file_system();
            const std::string system_file = fmt::format(R"(F:\{})", c.system_file);
            auto deleted = files->delete_file(system_file);
            if (deleted || code_of(deleted.error()) != 5u) return int(system_file_deleted);
            const std::string mine = temp + R"(\old.tmp)";
            const OpenRequest create{access_right::generic_write, share_mode::all, CreationDisposition::CreateNew, 0};
            if (!files->create_file(mine, create)) return int(temp_refused);
            return files->delete_file(mine) ? int(as_it_should) : int(temp_refused);
        });
        if (!ended) GTEST_SKIP() << "cannot mount in a private namespace here";
        EXPECT_EQ(*ended, as_it_should);
        for (const char* file : {R"(C:\var\log\app\fake.log)", R"(C:\var\log\y\app\fake.log)", R"(C:\var\lib\my app\app\fake.log)"})
            EXPECT_EQ(machine.read_file(file), "theirs") << file;
    }
}

// The mount that shows a path is the last one mounted over it: a later mount over a folder hides
// whatever was mounted at or below it before.
TEST(EmulatedFiles, TheLastMountOverAPathIsTheOneThatShowsIt) {
    using platform::win32::emulated::DriveConfig;
    namespace emulated = platform::win32::emulated;
    const auto mounts = emulated::parse_mount_table(
        "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "40 27 0:70 /data /mnt/x/y rw - tmpfs srv rw\n"       // A
        "41 27 254:0 /var/log /mnt/x rw - ext4 /dev/vda rw\n"  // B hides A
        "42 41 0:71 / /mnt/x/z rw - tmpfs other rw\n"          // C on B
        "43 27 0:72 / /mnt/s rw - tmpfs first rw\n"            // D
        "44 43 0:73 / /mnt/s rw - tmpfs second rw\n");         // E over D
    ASSERT_EQ(mounts.size(), 6u);
    const std::vector<DriveConfig> drives{{.letter = 'C', .root = "/"}};
    struct Case {
        const char* path;
        const char* source;  // of the mount that shows it
        const char* on_file_system;
        bool system;
    };
    const Case cases[] = {
        {"/mnt/x/y/f", "/dev/vda", "/var/log/y/f", true},
        {"/mnt/x/y", "/dev/vda", "/var/log/y", true},
        {"/mnt/x/z/f", "other", "/f", false},
        {"/mnt/s/f", "second", "/f", false},
        {"/mnt/xy", "/dev/vda", "/mnt/xy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto place = emulated::place_of(mounts, c.path);
        ASSERT_TRUE(place);
        EXPECT_EQ(place->mount->source, c.source);
        EXPECT_EQ(place->on_file_system, c.on_file_system);
        EXPECT_EQ(emulated::in_system_folder(drives, c.path, {}, mounts), c.system);
    }
}

// The table lists mounts in the order they were made, whatever was moved since: a bind of
// /var/log made first and moved (mount --move) onto a newer bind is the one that shows the path,
// as the mounts each was mounted on tell; where the caller has the entry's own mount (statx's
// STATX_MNT_ID), that mount answers.
TEST(EmulatedFiles, TheMountThatShowsAPathIsFoundFromWhatEachWasMountedOn) {
    using platform::win32::emulated::DriveConfig;
    namespace emulated = platform::win32::emulated;
    const auto mounts = emulated::parse_mount_table(
        "27 1 254:0 / / rw - ext4 /dev/vda rw\n"
        "40 50 254:0 /var/log /mnt/x rw - ext4 /dev/vda rw\n"  // made first, moved onto 50
        "41 27 0:72 / /mnt/s/deep rw - tmpfs below rw\n"       // covered by 51, made after it
        "50 27 0:70 /decoy /mnt/x rw - tmpfs decoy rw\n"
        "51 27 0:71 / /mnt/s rw - tmpfs over rw\n"
        "52 40 0:73 / /mnt/x/z rw - tmpfs on-the-bind rw\n");
    ASSERT_EQ(mounts.size(), 6u);
    EXPECT_EQ(mounts[1].id, 40u);
    EXPECT_EQ(mounts[1].parent, 50u);
    const std::vector<DriveConfig> drives{{.letter = 'C', .root = "/"}};
    struct Case {
        const char* path;
        std::optional<std::uint64_t> mount_id;  // the entry's, where the caller has it
        const char* source;                     // of the mount that shows it
        const char* on_file_system;
        bool system;
    };
    const Case cases[] = {
        {"/mnt/x/y/app/fake.log", std::nullopt, "/dev/vda", "/var/log/y/app/fake.log", true},
        {"/mnt/x", std::nullopt, "/dev/vda", "/var/log", true},
        {"/mnt/x/z/f", std::nullopt, "on-the-bind", "/f", false},
        {"/mnt/s/deep/f", std::nullopt, "over", "/deep/f", false},
        {"/mnt/x/y/app/fake.log", 40, "/dev/vda", "/var/log/y/app/fake.log", true},
        {"/mnt/x/y/app/fake.log", 50, "decoy", "/decoy/y/app/fake.log", false},  // the entry says so
        {"/mnt/x/y/app/fake.log", 41, "/dev/vda", "/var/log/y/app/fake.log", true},  // not a mount over it
        {"/mnt/xy", std::nullopt, "/dev/vda", "/mnt/xy", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.path, c.mount_id.value_or(0)));
        const auto place = emulated::place_of(mounts, c.path, c.mount_id);
        ASSERT_TRUE(place);
        EXPECT_EQ(place->mount->source, c.source);
        EXPECT_EQ(place->on_file_system, c.on_file_system);
        emulated::KnownIdentities known;
        known.entry_mount = c.mount_id;
        EXPECT_EQ(emulated::in_system_folder(drives, c.path, known, mounts), c.system);
    }
}

// Whether a folder is in a system folder is kept folder by folder as a walk goes down, and stays
// right wherever the next folder asked is: 1,300 levels down (past the folders kept at once, so
// all but the way of the folder asked go), over to a side branch and back, on two drives one
// inside the other, and after a system folder was swapped in for a folder on the way (a link to
// /usr) and swapped out again.
TEST(EmulatedFiles, AnswersOfDeepFoldersStayRightAcrossSwapsOnTheirWay) {
    using platform::win32::emulated::DriveConfig;
    namespace emulated = platform::win32::emulated;
    constexpr std::size_t levels = 1'300, fork = 300, swapped = 600, inner = 10;
    SandboxMachine machine;
    machine.make_directory(R"(C:\chain)");
    const std::string chain = std::filesystem::canonical(machine.host_path(R"(C:\chain)")).native();
    std::vector<std::string> paths{chain};  // by level
    for (std::size_t level = 1; level <= levels; ++level) {
        paths.push_back(paths.back() + "/d");
        ASSERT_EQ(::mkdir(paths.back().c_str(), 0755), 0) << level;
    }
    ASSERT_EQ(::mkdir((paths[fork] + "/e").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((paths[fork] + "/e/f").c_str(), 0755), 0);
    const std::string side = paths[fork] + "/e/f";
    const std::vector<DriveConfig> drives{{.letter = 'C', .root = std::filesystem::path(chain).parent_path()},
                                          {.letter = 'D', .root = paths[inner]}};
    std::string wrong;
    const auto expect = [&](const std::string& path, bool system, std::string_view what) {
        if (emulated::in_system_folder(drives, path) != system) wrong += fmt::format("{} ", what);
    };
    for (std::size_t level = 1; level <= levels; ++level) {
        expect(paths[level], false, fmt::format("down{}", level));
        if (level == fork + 1) expect(side, false, "side");
    }
    expect(side, false, "side after the walk");
    expect(paths[levels], false, "deepest after the side");
    const std::string away = paths[swapped - 1] + "/away";
    ASSERT_EQ(::rename(paths[swapped].c_str(), away.c_str()), 0);
    ASSERT_EQ(::symlink("/usr", paths[swapped].c_str()), 0);
    expect(paths[levels], true, "deepest swapped");
    expect(paths[swapped + 1], true, "below the swap");
    expect(paths[swapped - 1], false, "above the swap");
    expect(side, false, "side beside the swap");
    ASSERT_EQ(::unlink(paths[swapped].c_str()), 0);
    ASSERT_EQ(::rename(away.c_str(), paths[swapped].c_str()), 0);
    expect(paths[levels], false, "deepest swapped back");
    expect(paths[swapped], false, "swapped back");
    expect(paths[levels - 1], false, "above the deepest");
    EXPECT_EQ(wrong, "");
}

// The paths the journal's references were last seen at are bounded by their bytes as well as by
// their number: a deep tree's paths (tens of kilobytes each) never hold more than the bound, the
// path just remembered is always found, and a reference seen again replaces what it had.
TEST(EmulatedFiles, TheReferencesPathsAreBoundedByTheirBytes) {
    namespace emulated = platform::win32::emulated;
    struct Case {
        const char* name;
        std::size_t path_bytes;
        std::size_t references;
        std::uint64_t reference_step;  // 0: one reference seen again and again
    };
    const Case cases[] = {
        {"deep paths", 17 * 1024, 2'000, 1},
        {"the longest paths", 128 * 1024, 300, 1},
        {"one reference seen again", 128 * 1024, 300, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        emulated::IdentityRegistry registry;
        registry.remember('C', 999'999, "/kept");
        for (std::size_t i = 0; i < c.references; ++i)
            registry.remember('C', 1 + i * c.reference_step, fmt::format("/{}/{}", i, std::string(c.path_bytes, 'n')));
        std::size_t held = 0;
        for (std::size_t i = 0; i < (c.reference_step == 0 ? 1 : c.references); ++i)
            if (auto path = registry.host_path('C', 1 + i * c.reference_step)) held += path->size();
        EXPECT_LE(held, emulated::IdentityRegistry::bytes_limit);
        const std::size_t last = c.references - 1;
        EXPECT_EQ(registry.host_path('C', 1 + last * c.reference_step), fmt::format("/{}/{}", last, std::string(c.path_bytes, 'n')));
        if (c.reference_step == 0) EXPECT_EQ(registry.host_path('C', 999'999), "/kept");
    }
}

// The host's own folders show as the system's (the system attribute) on a drive rooted at the
// host's root, and a pseudo file system mounted there as the mount point it is; folders of the
// same names on a drive of the user's are plain folders.
TEST(EmulatedFiles, TheHostsOwnFoldersShowAsTheSystemsWhateverTheirNames) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\dev)");
    machine.make_directory(R"(C:\usr)");
    machine.update_document([](nlohmann::json& document) { document["drives"]["H"] = {{"root", "/"}}; });
    machine.reload();
    auto files = file_system();
    const auto attributes_of = [&](const char* directory, std::string_view name) -> std::uint32_t {
        auto listed = list_directory(*files, WindowsPath(directory));
        EXPECT_TRUE(listed) << directory;
        if (!listed) return 0;
        const auto found = std::ranges::find(*listed, name, &FindData::name);
        return found == listed->end() ? 0 : found->attributes;
    };
    EXPECT_NE(attributes_of(R"(H:\)", "usr") & file_attribute::system, 0u);
    EXPECT_NE(attributes_of(R"(H:\)", "etc") & file_attribute::system, 0u);
    struct stat root{}, dev{};
    if (::stat("/", &root) == 0 && ::stat("/dev", &dev) == 0 && root.st_dev != dev.st_dev)
        EXPECT_NE(attributes_of(R"(H:\)", "dev") & file_attribute::reparse_point, 0u);
    for (std::string_view name : {"dev", "usr"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(attributes_of(R"(C:\)", name) & (file_attribute::system | file_attribute::reparse_point), 0u);
    }
}

TEST(EmulatedFiles, ChangesAndHandles) {
    SandboxMachine machine;
    auto files = file_system();
    ASSERT_TRUE(files->create_directory(R"(C:\work)"));
    EXPECT_EQ(files->create_directory(R"(C:\work)").error().windows_code, 183u);
    EXPECT_EQ(files->create_directory(R"(C:\nope\work)").error().windows_code, 3u);

    OpenRequest create{access_right::generic_write, share_mode::all, CreationDisposition::CreateNew, 0};
    auto handle = files->create_file(R"(C:\work\New.txt)", create);
    ASSERT_TRUE(handle);
    std::string text = "hello";
    ASSERT_EQ(*files->write_file(*handle, std::as_bytes(std::span(text))), 5u);
    EXPECT_EQ(error_code(files->read_file(*handle, std::span<std::byte>())), 5u);
    handle->close();
    EXPECT_EQ(machine.read_file(R"(C:\work\New.txt)"), "hello");
    EXPECT_EQ(error_code(files->create_file(R"(C:\work\new.TXT)", create)), 80u);

    // Moves: no silent replacement, a change of letter case only, and no moves across drives.
    machine.write_file(R"(C:\work\other.txt)", "other");
    EXPECT_EQ(files->move_file(R"(C:\work\new.txt)", R"(C:\work\OTHER.txt)", 0).error().windows_code, 183u);
    EXPECT_TRUE(files->move_file(R"(C:\work\new.txt)", R"(C:\work\NEW.txt)", 0));
    EXPECT_TRUE(machine.exists(R"(C:\work\NEW.txt)"));
    EXPECT_FALSE(machine.exists(R"(C:\work\New.txt)"));
    EXPECT_TRUE(files->move_file(R"(C:\work\NEW.txt)", R"(C:\work\other.txt)", move_flag::replace_existing));
    EXPECT_EQ(machine.read_file(R"(C:\work\other.txt)"), "hello");

    // Read-only files cannot be written or deleted until the attribute is cleared.
    ASSERT_TRUE(files->set_file_attributes(R"(C:\work\other.txt)", file_attribute::readonly));
    EXPECT_EQ(link_metadata(*files, R"(C:\work\other.txt)")->attributes, file_attribute::archive | file_attribute::readonly);
    EXPECT_EQ(files->delete_file(R"(C:\work\other.txt)").error().windows_code, 5u);
    EXPECT_EQ(error_code(files->create_file(R"(C:\work\other.txt)", OpenRequest{access_right::generic_write})), 5u);
    ASSERT_TRUE(files->set_file_attributes(R"(C:\work\other.txt)", file_attribute::normal));
    EXPECT_TRUE(files->delete_file(R"(C:\work\other.txt)"));

    // Removing folders.
    machine.write_file(R"(C:\work\sub\x)");
    EXPECT_EQ(files->remove_directory(R"(C:\work\sub)").error().windows_code, 145u);
    EXPECT_EQ(files->delete_file(R"(C:\work\sub)").error().windows_code, 5u);
    EXPECT_EQ(files->remove_directory(R"(C:\work\sub\x)").error().windows_code, 267u);

    // Renames and deletes through a handle need delete access and follow the entry, not the name.
    auto entry = files->create_file(R"(C:\work\sub\x)", OpenRequest{access_right::delete_access});
    ASSERT_TRUE(entry);
    auto read_only = files->create_file(R"(C:\work\sub\x)", OpenRequest{access_right::generic_read});
    EXPECT_EQ(files->delete_by_handle(*read_only).error().windows_code, 5u);
    ASSERT_TRUE(files->rename_by_handle(*entry, R"(C:\work\staged)", false));
    EXPECT_EQ(files->final_path_name(*entry)->text(), R"(\\?\C:\work\staged)");
    ASSERT_TRUE(files->delete_by_handle(*entry));
    EXPECT_FALSE(machine.exists(R"(C:\work\staged)"));
    EXPECT_TRUE(files->remove_directory(R"(C:\work\sub)"));

    // Relative opens below a directory handle.
    machine.write_file(R"(C:\work\deep\leaf.txt)", "leaf");
    auto dir = files->create_file(R"(C:\work\deep)", OpenRequest::following_links());
    ASSERT_TRUE(dir);
    auto leaf = files->create_file_at(*dir, "LEAF.TXT", OpenRequest::read_data());
    ASSERT_TRUE(leaf);
    EXPECT_EQ(read_all(*files, *leaf), "leaf");
    EXPECT_EQ(leaf->opened_path().text(), R"(C:\work\deep\LEAF.TXT)");
    EXPECT_EQ(error_code(files->create_file_at(*dir, "a\\b", OpenRequest::read_data())), 123u);
}

// Host times after 2262-04-11 (nanoseconds since 1970 past 64 bits) come through as the file times
// of those moments, after the present, in the metadata and in listings alike; one before 1970
// comes through as itself too. The host file system may keep a time less far out than asked
// (ext4 stops in 2446): the time it keeps is the one expected.
TEST(EmulatedFiles, TimesLongAfterTheEpochStayInTheFuture) {
    SandboxMachine machine;
    const std::int64_t seconds[] = {-315'619'200, 9'223'372'037, 9'246'182'400, 13'569'465'600, 32'503'680'000, 884'541'340'800};
    const std::uint64_t now = metadata::file_time_of_unix_ns(
        std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch()).count());
    auto files = file_system();
    for (std::size_t i = 0; i < std::size(seconds); ++i) {
        SCOPED_TRACE(seconds[i]);
        const std::string path = fmt::format(R"(C:\when\f{})", i);
        machine.write_file(path, "x");
        const struct timespec times[2] = {{seconds[i], 500}, {seconds[i], 123'456'789}};
        ASSERT_EQ(::utimensat(AT_FDCWD, machine.host_path(path).c_str(), times, 0), 0);
        struct stat st {};
        ASSERT_EQ(::stat(machine.host_path(path).c_str(), &st), 0);
        const auto expected = static_cast<std::uint64_t>(static_cast<__int128>(st.st_mtim.tv_sec) * 10'000'000 +
                                                         st.st_mtim.tv_nsec / 100 + file_time_unix_epoch);
        auto info = link_metadata(*files, path);
        ASSERT_TRUE(info);
        EXPECT_EQ(info->last_write_time, expected);
        EXPECT_EQ(info->last_write_time > now, seconds[i] > 0);
        auto found = files->find_first_file(path);
        ASSERT_TRUE(found);
        EXPECT_EQ(found->last_write_time, expected);
    }
}

TEST(EmulatedFiles, IdentityComesFromTheHostAndTheDocument) {
    SandboxMachine machine;
    machine.write_file(R"(C:\id\a.txt)", "12345");
    auto files = file_system();
    auto info = link_metadata(*files, R"(C:\id\a.txt)");
    ASSERT_TRUE(info);
    struct stat st {};
    ASSERT_EQ(::stat(machine.host_path(R"(C:\id\a.txt)").c_str(), &st), 0);
    EXPECT_EQ(info->volume_serial, 0x12345678u);
    // The record number is past the records NTFS reserves for itself; the sequence number above it.
    EXPECT_EQ(info->file_index & ((1ull << 48) - 1), st.st_ino + 24);
    EXPECT_EQ(info->size, 5u);
    EXPECT_EQ(info->last_write_time, metadata::file_time_of_unix_ns(st.st_mtim.tv_sec * 1'000'000'000LL + st.st_mtim.tv_nsec));
    EXPECT_EQ(link_metadata(*files, R"(C:\id)")->size, 0u);
    EXPECT_EQ(info->allocation_size, static_cast<std::uint64_t>(st.st_blocks) * 512);
    // An ordinary file occupies its logical size; a compressed one what the host allocated.
    EXPECT_EQ(*files->compressed_file_size(R"(C:\id\a.txt)"), 5u);
    ASSERT_TRUE(machine.emulated().files().mark_attributes(R"(C:\id\a.txt)", 0x800, 0x800));
    EXPECT_EQ(*files->compressed_file_size(R"(C:\id\a.txt)"), static_cast<std::uint64_t>(st.st_blocks) * 512);
}

// A folder made after another was removed, that took its inode number, is another entry: its file
// index differs (as a reused NTFS record's sequence number does), whether read through a handle or a
// listing, while each entry keeps one file index however it is reached.
TEST(EmulatedFiles, AnEntryThatTookAFreedInodeNumberHasAnotherFileIndex) {
    SandboxMachine machine;
    machine.make_directory(R"(C:\reuse\gone)");
    auto files = file_system();
    const auto gone = link_metadata(*files, R"(C:\reuse\gone)");
    ASSERT_TRUE(gone);
    struct stat before {};
    ASSERT_EQ(::stat(machine.host_path(R"(C:\reuse\gone)").c_str(), &before), 0);
    // Later than the coarse clock that stamps birth times.
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    std::filesystem::remove(machine.host_path(R"(C:\reuse\gone)"));
    std::optional<std::string> taker;
    for (int i = 0; i < 200 && !taker; ++i) {
        const std::string name = fmt::format(R"(C:\reuse\new{})", i);
        machine.make_directory(name);
        struct stat st {};
        ASSERT_EQ(::stat(machine.host_path(name).c_str(), &st), 0);
        if (st.st_ino == before.st_ino) taker = name;
    }
    if (!taker) GTEST_SKIP() << "the host file system handed out no freed inode number again";
    const auto now = link_metadata(*files, *taker);
    ASSERT_TRUE(now);
    EXPECT_NE(now->file_index, gone->file_index);
    EXPECT_EQ(now->file_index & ((1ull << 48) - 1), gone->file_index & ((1ull << 48) - 1));
    auto listed = files->find_first_file(*taker);
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->file_index, now->file_index);
    auto folder = files->create_file(WindowsPath(R"(C:\reuse)"), OpenRequest::entry_itself());
    ASSERT_TRUE(folder);
    auto entries = files->list_directory(*folder);
    ASSERT_TRUE(entries);
    const auto name = WindowsPath(*taker).file_name();
    const auto entry = std::ranges::find_if(*entries, [&](const FindData& each) { return each.name == *name; });
    ASSERT_NE(entry, entries->end());
    EXPECT_EQ(entry->file_index, now->file_index);
}

TEST(EmulatedFiles, CurrentDirectoryCompletesRelativePaths) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\reports\old.log)", "log");
    auto files = file_system();
    ASSERT_TRUE(files->set_current_directory(R"(c:\users\alice)"));
    EXPECT_EQ(files->current_directory()->text(), R"(C:\users\alice)");
    EXPECT_TRUE(files->create_file(R"(reports\old.log)", OpenRequest::read_data()));
    EXPECT_TRUE(files->create_file(R"(C:reports\old.log)", OpenRequest::read_data()));
    EXPECT_TRUE(files->create_file(R"(\Users\alice\reports\old.log)", OpenRequest::read_data()));
    EXPECT_EQ(files->set_current_directory(R"(C:\Users\alice\reports\old.log)").error().windows_code, 267u);
}

TEST(EmulatedFiles, FaultsFailChosenCalls) {
    SandboxMachine machine;
    machine.write_file(R"(C:\f\a.txt)", "a");
    machine.write_file(R"(C:\f\sub\b.txt)", "b");
    auto files = file_system();
    using platform::win32::emulated::FaultRule;

    // The second open of one path fails once with a sharing violation.
    machine.faults().add(FaultRule::fail("create_file", R"(c:\F\A.TXT)", 32).after(1).only(1));
    EXPECT_TRUE(files->create_file(R"(C:\f\a.txt)", OpenRequest::read_data()));
    EXPECT_EQ(error_code(files->create_file(R"(C:\f\a.txt)", OpenRequest::read_data())), 32u);
    EXPECT_TRUE(files->create_file(R"(C:\f\a.txt)", OpenRequest::read_data()));
    // The entry's own directory record still answers while it is held (link_metadata falls back).
    machine.faults().add(FaultRule::fail("create_file", R"(C:\f\a.txt)", 32));
    auto held = link_metadata(*files, R"(C:\f\a.txt)");
    ASSERT_TRUE(held);
    EXPECT_EQ(held->size, 1u);

    // A subtree rule on every call.
    auto id = machine.faults().add(FaultRule::fail("*", R"(C:\f\sub)", 5).and_below());
    EXPECT_EQ(files->delete_file(R"(C:\f\sub\b.txt)").error().windows_code, 5u);
    EXPECT_EQ(error_code(list_directory(*files, R"(C:\f\sub)")), 5u);
    machine.faults().remove(id);
    EXPECT_TRUE(files->delete_file(R"(C:\f\sub\b.txt)"));
    EXPECT_GE(machine.faults().calls("create_file"), 4u);

    // Rules from the document.
    machine.update_document([](nlohmann::json& document) {
        document["faults"] = nlohmann::json::array({{{"operation", "find_first_file"}, {"path", R"(C:\f\a.txt)"}, {"code", 21}}});
    });
    EXPECT_EQ(error_code(file_system()->find_first_file(R"(C:\f\a.txt)")), 21u);
}

TEST(EmulatedFiles, NameViewFollowsChangesFromBothSides) {
    SandboxMachine machine;
    for (const char* name : {"a.txt", "b.txt", "c.txt"}) machine.write_file(std::string(R"(C:\busy\)") + name);
    auto files = file_system();
    ASSERT_EQ(list_directory(*files, R"(C:\busy)")->size(), 3u);

    // Changes made through the seam.
    ASSERT_TRUE(files->delete_file(R"(C:\busy\B.TXT)"));
    ASSERT_TRUE(files->move_file(R"(C:\busy\a.txt)", R"(C:\busy\moved.txt)", 0));
    EXPECT_EQ(names_of(*list_directory(*files, R"(C:\busy)")), (std::vector<std::string>{"c.txt", "moved.txt"}));
    EXPECT_EQ(error_code(files->create_file(R"(C:\busy\a.txt)", OpenRequest::entry_itself())), 2u);

    // Changes made on the host behind the seam's back, right after a listing.
    machine.write_file(R"(C:\busy\fresh.txt)", "new");
    EXPECT_TRUE(files->create_file(R"(C:\busy\FRESH.txt)", OpenRequest::read_data()));
    std::filesystem::remove(machine.host_path(R"(C:\busy\c.txt)"));
    machine.write_file(R"(C:\busy\C.txt)", "upper");
    auto swapped = files->create_file(R"(C:\busy\c.txt)", OpenRequest::read_data());
    ASSERT_TRUE(swapped);
    EXPECT_EQ(read_all(*files, *swapped), "upper");
}

}  // namespace emulated_files_test
