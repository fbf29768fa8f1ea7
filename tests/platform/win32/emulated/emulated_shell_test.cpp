// The emulated shell and host-path translation: what would be opened is recorded, never launched.
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace emulated_shell_test {

using namespace quillfern::platform::win32;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

namespace {

// A missing "shell" section and a missing "requests" list both read as an empty array, so a test
// can state "nothing was recorded" without caring which of the two is absent.
nlohmann::json shell_requests(const SandboxMachine& machine) {
    auto document = machine.document();
    if (!document.contains("shell")) return nlohmann::json::array();
    return document["shell"].value("requests", nlohmann::json::array());
}

}  // namespace

TEST(EmulatedHostPaths, ResolveExistingNamesAndAppendMissingOnes) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\Documents\Report.txt)", "x");
    // The link leads to the host's root, so following it would make link\etc a real host
    // directory; the test can thus tell a refusal from a name that is merely missing.
    machine.make_symlink(R"(C:\Users\alice\link)", "/");
    const std::filesystem::path documents = machine.host_path(R"(C:\Users\alice\Documents)");

    struct Case {
        const char* path;
        // Either host is set and the call must give that path, or it is empty and the call must
        // fail with code.
        std::optional<std::filesystem::path> host;
        std::uint32_t code = 0;
    };
    // Missing names are appended as they were written, but just below a directory: New\Deeper
    // under Documents resolves, while x under Report.txt fails with 3. Existing names take their
    // spelling from the disk, whatever case was asked for.
    const Case cases[] = {
        {R"(C:\Users\alice\Documents\Report.txt)", documents / "Report.txt"},
        {R"(c:\USERS\Alice\documents\report.TXT)", documents / "Report.txt"},  // the names as they are on disk
        {R"(\\?\C:\Users\alice\Documents)", documents},
        {R"(C:\Users\alice\Documents\New\Deeper)", documents / "New" / "Deeper"},
        {R"(C:\)", machine.drive_root('C')},
        {R"(C:\Users\alice\link\etc)", std::nullopt, 1920},          // never through a link
        {R"(C:\Users\alice\Documents\Report.txt\x)", std::nullopt, 3},  // below a file
        {R"(Q:\x)", std::nullopt, 3},                                 // no such drive
        {R"(Users\alice)", std::nullopt, 161},                        // not absolute
        {R"(C:Users)", std::nullopt, 161},
    };
    for (const auto& c : cases) {
        auto host = host_paths()->host_path(WindowsPath(c.path));
        if (c.host) {
            ASSERT_TRUE(host) << c.path;
            EXPECT_EQ(*host, *c.host) << c.path;
        } else {
            ASSERT_FALSE(host) << c.path;
            EXPECT_EQ(host.error().windows_code, c.code) << c.path;
        }
    }
}

TEST(EmulatedShell, RecordsWhatWouldBeOpenedAndRevealed) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\Documents\a.txt)", "x");
    machine.make_symlink(R"(C:\Users\alice\Documents\outside)", "/etc");

    // The record keeps both spellings: path as the caller wrote it, and hostPath with the name on
    // disk, a.txt.
    ASSERT_TRUE(shell()->shell_execute(shell_verb::open, WindowsPath(R"(C:\users\alice\documents\A.TXT)")));
    ASSERT_TRUE(shell()->shell_execute(shell_verb::explore, WindowsPath(R"(C:\Users\alice\Documents)")));
    // Revealing selects the link itself in its folder, so hostPath ends in /outside and not in the
    // link's target. Opening such a link with shell_execute is refused in the next test.
    ASSERT_TRUE(shell()->open_folder_and_select_item(WindowsPath(R"(C:\Users\alice\Documents\outside)")));
    // A drive root has no parent to show, so it serves as its own folder and both host paths are
    // equal.
    ASSERT_TRUE(shell()->open_folder_and_select_item(WindowsPath(R"(C:\)")));

    const auto documents = machine.host_path(R"(C:\Users\alice\Documents)").string();
    const auto root = machine.drive_root('C').string();
    // JSON arrays compare in order, so this also checks that requests are appended in the order of
    // the calls.
    EXPECT_EQ(shell_requests(machine),
              nlohmann::json::array({
                  {{"operation", "shell_execute"}, {"verb", "open"}, {"path", R"(C:\users\alice\documents\A.TXT)"},
                   {"hostPath", documents + "/a.txt"}},
                  {{"operation", "shell_execute"}, {"verb", "explore"}, {"path", R"(C:\Users\alice\Documents)"},
                   {"hostPath", documents}},
                  {{"operation", "open_folder_and_select_item"}, {"path", R"(C:\Users\alice\Documents\outside)"},
                   {"hostPath", documents + "/outside"}, {"folderHostPath", documents}},
                  {{"operation", "open_folder_and_select_item"}, {"path", R"(C:\)"}, {"hostPath", root},
                   {"folderHostPath", root}},
              }));
}

TEST(EmulatedShell, RefusesWhatCannotBeOpenedAndRecordsNothing) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\a.txt)", "x");
    machine.make_symlink(R"(C:\Users\alice\outside)", "/etc");
    // only(1) lets the rule hit a single call, which is the first explore row for a.txt. The
    // second, identical row then gets 1155 from the shell itself, so moving these rows or adding a
    // shell_execute of a.txt before them changes what they test.
    machine.faults().add(FaultRule::fail("shell_execute", R"(C:\Users\alice\a.txt)", 1155).only(1));

    struct Case {
        bool reveal;
        std::string_view verb;
        const char* path;
        std::uint32_t code;
    };
    // A missing file in an existing folder gives 2, a missing folder on the way gives 3. For rows
    // with reveal set the verb is unused and left empty.
    const Case cases[] = {
        {false, shell_verb::open, R"(C:\Users\alice\missing.txt)", 2},
        {false, shell_verb::open, R"(C:\Users\nobody\a.txt)", 3},
        {false, shell_verb::open, R"(C:\Users\alice\outside)", 3},  // a link out of the machine's drives
        {false, shell_verb::explore, R"(C:\Users\alice\a.txt)", 1155},  // injected
        {false, shell_verb::explore, R"(C:\Users\alice\a.txt)", 1155},  // a file has no folder window
        {false, "print", R"(C:\Users\alice\a.txt)", 1155},
        {true, {}, R"(C:\Users\alice\missing.txt)", 2},
        {true, {}, R"(\\server\share\a.txt)", 53},
    };
    for (const auto& c : cases) {
        WindowsPath path(c.path);
        auto status = c.reveal ? shell()->open_folder_and_select_item(path) : shell()->shell_execute(c.verb, path);
        ASSERT_FALSE(status) << c.path;
        EXPECT_EQ(status.error().windows_code, c.code) << c.path << " " << c.verb;
    }
    // Failed calls leave no trace, the injected failure included.
    EXPECT_EQ(shell_requests(machine), nlohmann::json::array());
}

TEST(EmulatedShell, RecordsAnInstallerHandOffAndRefusesWhatIsNoInstallerFile) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\setup.exe)", "installer");
    // The link's target is a launchable file right beside it, so the 193 below is due to the link
    // and not to what it points to.
    machine.make_symlink(R"(C:\Users\alice\link.exe)", "setup.exe");
    machine.faults().add(FaultRule::fail("launch_installer", R"(C:\Users\alice\setup.exe)", 5).only(1));

    struct Case {
        const char* path;
        std::uint32_t code;
    };
    // The injected row uses up the single-use rule, which is why the same launch of setup.exe can
    // succeed after the loop.
    const Case refused[] = {
        {R"(C:\Users\alice\setup.exe)", 5},  // injected
        {R"(C:\Users\alice\missing.exe)", 2},
        {R"(C:\Users\alice)", 193},
        {R"(C:\Users\alice\link.exe)", 193},  // a link is never run in its target's place
    };
    for (const auto& c : refused) {
        auto status = shell()->launch_installer(WindowsPath(c.path), "/passive");
        ASSERT_FALSE(status) << c.path;
        EXPECT_EQ(status.error().windows_code, c.code) << c.path;
    }
    // Checked before the successful launch, so that the one record expected below must come from
    // that launch.
    EXPECT_EQ(shell_requests(machine), nlohmann::json::array());

    ASSERT_TRUE(shell()->launch_installer(WindowsPath(R"(C:\Users\alice\setup.exe)"), "/passive"));
    EXPECT_EQ(shell_requests(machine),
              nlohmann::json::array({{{"operation", "launch_installer"},
                                      {"path", R"(C:\Users\alice\setup.exe)"},
                                      {"hostPath", machine.host_path(R"(C:\Users\alice\setup.exe)").string()},
                                      {"parameters", "/passive"}}}));
}

}  // namespace emulated_shell_test
