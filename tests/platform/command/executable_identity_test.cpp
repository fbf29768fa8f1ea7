/*
 * Pins a program file with capture_executable_identity, then checks that verify_executable and run
 * accept it just as long as the file at that path is still the pinned one. Tests that touch files
 * work on their own SandboxMachine, whose host_path turns a Windows path into a real file that can
 * be swapped, edited or removed behind the pin. Capture is the lenient step: it records what a
 * path leads to, even a file that could not be started. Verification is the strict one, and run
 * repeats it, so a change made after pinning gives the same error from both.
 */
#include "platform/command/controlled.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/processes.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace executable_identity_test {

using namespace quillfern;
using namespace quillfern::platform::command::controlled;
using quillfern::tests::SandboxMachine;
namespace qlog = quillfern::core::log;

namespace {

constexpr std::string_view program = R"(C:\Tools\emit.exe)";

// Copies a built test tool to the host file behind windows_path, creating parent folders first
// because copy_file does not. The copy takes the tool's permissions with it, which matters since
// verification looks at the execute bit. An existing file is overwritten.
void install(const SandboxMachine& machine, std::string_view tool, std::string_view windows_path) {
    auto host = machine.host_path(windows_path);
    std::filesystem::create_directories(host.parent_path());
    std::filesystem::copy_file(std::filesystem::path(QUILLFERN_TEST_TOOLS_DIR) / tool, host,
                               std::filesystem::copy_options::overwrite_existing);
}

}  // namespace

TEST(ExecutableRule, WindowsProgramsEndInExe) {
    using platform::win32::has_exe_extension;
    // Letter case is ignored and just the end of the last path component counts: C:\Tools.exe\app
    // fails although a folder ends in .exe. A bare .exe fails too, because nothing stands before
    // the dot.
    const std::vector<std::pair<std::string_view, bool>> cases{
        {R"(C:\Tools\app.exe)", true},
        {R"(\\?\C:\Tools\APP.EXE)", true},
        {R"(C:\Tools\App.ExE)", true},
        {R"(C:\Tools\setup.cmd)", false},
        {R"(C:\Tools\setup.bat)", false},
        {R"(C:\Tools\app)", false},
        {R"(C:\Tools\.exe)", false},
        {R"(C:\Tools\app.exe.bak)", false},
        {R"(C:\Tools\app.exee)", false},
        {R"(C:\Tools\app.ex)", false},
        {R"(C:\Tools.exe\app)", false},
    };
    for (const auto& [path, expected] : cases) EXPECT_EQ(has_exe_extension(WindowsPath(path)), expected) << path;
}

TEST(ExecutableIdentity, CapturesTheCanonicalFileWithItsIdentity) {
    SandboxMachine machine;
    install(machine, "qf_cmd_emit", program);
    auto identity = capture_executable_identity(WindowsPath(R"(c:\tools\EMIT.exe)"));
    ASSERT_TRUE(identity);
    EXPECT_EQ(identity->path.text(), R"(\\?\C:\Tools\emit.exe)");
    EXPECT_EQ(identity->size, std::filesystem::file_size(machine.host_path(program)));
    EXPECT_NE(identity->file_index, 0u);
    EXPECT_EQ(identity->volume_serial_number, 0x12345678u);
    EXPECT_TRUE(identity->modified.has_value());
    EXPECT_TRUE(identity->created.has_value());
    // On success verification hands back the path to start, which has to equal the pinned
    // canonical path.
    auto verified = verify_executable(*identity);
    ASSERT_TRUE(verified);
    EXPECT_EQ(*verified, identity->path);

    // Reached through a link, the program pinned is the file the link leads to.
    machine.make_symlink(R"(C:\Tools\link.exe)", machine.host_path(program).string());
    auto linked = capture_executable_identity(WindowsPath(R"(C:\Tools\link.exe)"));
    ASSERT_TRUE(linked);
    EXPECT_EQ(linked->path.text(), R"(\\?\C:\Tools\emit.exe)");
    EXPECT_EQ(linked->file_index, identity->file_index);

    machine.make_directory(R"(C:\Tools\folder)");
    // The link made next points to a real file placed directly in the sandbox root instead of at a
    // host path derived from a Windows path. Following it must fail even though the target exists.
    std::filesystem::copy_file(machine.host_path(program), machine.root() / "outside.exe");
    machine.make_symlink(R"(C:\Tools\outside.exe)", (machine.root() / "outside.exe").string());
    // Four separate reasons to refuse a capture: a relative path, a missing file, a folder, and a
    // link whose target lies outside the drives.
    for (std::string_view path : {R"(Tools\emit.exe)", R"(C:\Tools\missing.exe)", R"(C:\Tools\folder)", R"(C:\Tools\outside.exe)"})
        EXPECT_FALSE(capture_executable_identity(WindowsPath(path))) << path;
}

TEST(ExecutableIdentity, AProgramMustBeNamedExe) {
    SandboxMachine machine;
    install(machine, "qf_cmd_emit", R"(C:\Tools\setup.cmd)");
    // Capture does not look at the name, so pinning a .cmd file succeeds and the refusal comes
    // from verification.
    auto pinned = capture_executable_identity(WindowsPath(R"(C:\Tools\setup.cmd)"));
    ASSERT_TRUE(pinned);
    EXPECT_EQ(verify_executable(*pinned), std::unexpected(ControlledCommandError::InvalidExecutable));
}

TEST(ExecutableIdentity, ChangesBetweenPinningAndStartAreRefused) {
    // The change runs between pinning and verification; error is what both verify_executable and
    // run must then report.
    struct Case {
        std::string_view name;
        std::function<void(SandboxMachine&)> change;
        ControlledCommandError error;
    };
    const std::vector<Case> cases{
        {"replaced by another program",
         [](SandboxMachine& m) {
             // Same name, a new file: another file index (and here another size).
             install(m, "qf_cmd_report", R"(C:\Tools\next.exe)");
             // The new file exists beside the old one before the rename, so the two cannot share a
             // file index, and renaming keeps the index of the file moved in.
             std::filesystem::rename(m.host_path(R"(C:\Tools\next.exe)"), m.host_path(program));
         },
         ControlledCommandError::ExecutableChanged},
        {"replaced by a copy of itself",
         [](SandboxMachine& m) {
             // Same bytes and size: only the file index (and times) tell.
             std::filesystem::copy_file(m.host_path(program), m.host_path(R"(C:\Tools\copy.exe)"));
             // Gives the copy the original's write time, so size and modification time both match
             // and neither can reveal the swap.
             std::filesystem::last_write_time(m.host_path(R"(C:\Tools\copy.exe)"), std::filesystem::last_write_time(m.host_path(program)));
             std::filesystem::rename(m.host_path(R"(C:\Tools\copy.exe)"), m.host_path(program));
         },
         ControlledCommandError::ExecutableChanged},
        {"modified in place",
         [](SandboxMachine& m) { std::ofstream(m.host_path(program), std::ios::app) << "x"; },
         ControlledCommandError::ExecutableChanged},
        {"removed", [](SandboxMachine& m) { std::filesystem::remove(m.host_path(program)); }, ControlledCommandError::InvalidExecutable},
        {"replaced by a link",
         [](SandboxMachine& m) {
             install(m, "qf_cmd_emit", R"(C:\Tools\real.exe)");
             std::filesystem::remove(m.host_path(program));
             // The link leads to a working copy of the same program, yet the result is
             // InvalidExecutable. Capture follows links, but a pinned path is already canonical,
             // so a link found there later is refused.
             m.make_symlink(program, m.host_path(R"(C:\Tools\real.exe)").string());
         },
         ControlledCommandError::InvalidExecutable},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A new machine for each case keeps one change from leaking into the next.
        SandboxMachine machine;
        install(machine, "qf_cmd_emit", program);
        auto pinned = capture_executable_identity(WindowsPath(program));
        ASSERT_TRUE(pinned);
        c.change(machine);
        auto verified = verify_executable(*pinned);
        ASSERT_FALSE(verified);
        EXPECT_EQ(verified.error(), c.error);
        // Capturing starts after the direct verification, so the records checked below can come
        // from run alone.
        qlog::ScopedCapture capture;
        // run gets the identity pinned before the change and has to detect the mismatch itself,
        // without relying on the caller having verified it.
        auto result = run("test.changed", *pinned, {}, EnvironmentPolicy::Inherit, {1024, 1024, std::chrono::seconds(60)}, {});
        ASSERT_FALSE(result);
        EXPECT_EQ(result.error(), c.error);
        EXPECT_TRUE(capture.sink().records().empty());  // refused before anything starts: no log line
    }
}

TEST(ExecutableIdentity, AFileWithoutAnExecuteBitIsNoProgramHere) {
    SandboxMachine machine;
    // The name passes the .exe rule, which leaves the missing execute bit as the reason for the
    // refusal below.
    machine.write_file(R"(C:\Tools\notes.exe)", "text");  // written as 0644: no execute bit
    auto pinned = capture_executable_identity(WindowsPath(R"(C:\Tools\notes.exe)"));
    ASSERT_TRUE(pinned);
    auto verified = verify_executable(*pinned);
    ASSERT_FALSE(verified);
    EXPECT_EQ(verified.error(), ControlledCommandError::InvalidExecutable);
}

}  // namespace executable_identity_test
