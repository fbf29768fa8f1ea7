// The file-manager commands and the shared open body over a sandbox machine: what would be opened
// is read back from the emulated shell's record, never launched.
#include "app/bridge/command_bridge.hpp"
#include "app/commands/file_manager.hpp"
#include "app/commands/registry.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/storage/large_files/session.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/app/bridge/bridge_harness.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace file_manager_test {

namespace {

using quillfern::app::bridge::BridgeResponse;
using quillfern::app::bridge::CommandBridge;
using quillfern::core::filesystem::metadata::path_log_label;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::test::call;
using quillfern::tests::SandboxMachine;
namespace file_manager = quillfern::app::commands::file_manager;
namespace qlog = quillfern::core::log;

// Where the log folder command looks on the sandbox machine, spelled out by hand. The folder does
// not exist until a test makes it, which the test of the missing folder depends on.
constexpr const char* log_folder = R"(C:\Users\alice\AppData\Local\app.quillfern.desktop\logs)";

// Doubled braces are how fmt writes one literal brace. The text must match the bridge's answer
// byte for byte, and the operation is inserted without JSON escaping, so only plain command names
// fit.
std::string operation_failed(std::string_view operation) {
    return fmt::format(R"({{"code":"operationFailed","details":{{"operation":"{}"}},"retryable":true}})", operation);
}

// A request that can never succeed: invalid input with its reason, not retryable.
std::string refused(std::string_view operation, std::string_view reason) {
    return fmt::format(R"({{"code":"invalidInput","details":{{"operation":"{}","reason":"{}"}},"retryable":false}})", operation, reason);
}

// The message an opener failure with this Windows error code becomes.
std::string failure(std::string_view prefix, std::uint32_t code) {
    // The expected digest is computed with the same io_error_text and error_digest that the
    // logging side offers, so no digest is written out in the tests. A changed error text
    // therefore moves both sides together, while a wrong error code still shows as a different
    // digest.
    return fmt::format("{} error_digest={}", prefix,
                       qlog::error_digest(quillfern::core::shared::io_error_text(
                                              quillfern::core::shared::IoError::from_windows(code)),
                                          12));
}

// Log lines carry a path in the form path_log_label gives it, so expected lines are built with the
// same function instead of the bare path.
std::string label(const char* path) { return path_log_label(WindowsPath(path)); }

// GoogleTest builds this fixture anew for each test, so files, faults and recorded shell requests
// do not leak from one test to the next. The machine is declared before the bridge, so it is set
// up first and destroyed last, and commands never run without it.
struct FileManager : ::testing::Test {
    SandboxMachine machine;
    CommandBridge bridge{quillfern::app::commands::standard_registry(), std::make_shared<quillfern::test::RecordingControl>(),
                         std::make_shared<quillfern::app::events::EventHub>()};

    // Reads the shell's record from the machine's document. Where nothing has been recorded the
    // keys may be absent, and an empty array is returned, so tests can compare with an empty array
    // to show that no request reached the shell.
    nlohmann::json requests() const {
        auto document = machine.document();
        return document.contains("shell") ? document["shell"].value("requests", nlohmann::json::array())
                                          : nlohmann::json::array();
    }
};

TEST_F(FileManager, RevealShowsAnyExistingPathInItsFolder) {
    machine.write_file(R"(C:\Users\alice\Documents\report.txt)", "x");
    qlog::ScopedCapture capture;
    auto answer = call(bridge, "reveal_in_file_manager", R"({"path":"C:\\Users\\alice\\Documents\\report.txt"})");
    EXPECT_EQ(answer.response.kind, BridgeResponse::Kind::Ok);
    EXPECT_EQ(answer.response.body, "null");
    // The shell gets both the file to select and its parent folder. hostPath is where the sandbox
    // really keeps the file, so it differs from run to run and has to be asked from the machine.
    // JSON objects compare by key, so the order of the fields here does not matter.
    EXPECT_EQ(requests(), nlohmann::json::array({{{"operation", "open_folder_and_select_item"},
                                                  {"path", R"(C:\Users\alice\Documents\report.txt)"},
                                                  {"hostPath", machine.host_path(R"(C:\Users\alice\Documents\report.txt)").string()},
                                                  {"folderHostPath", machine.host_path(R"(C:\Users\alice\Documents)").string()}}}));
    const auto path = label(R"(C:\Users\alice\Documents\report.txt)");
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{"file_manager_reveal_requested path=" + path,
                                                             "file_manager_reveal_finished path=" + path}));
}

// A path that names nothing is refused for good with its reason; a shell that fails may be asked
// again. Either way only a digest of the opener's text is logged.
TEST_F(FileManager, RevealFailuresCarryOnlyADigestOfTheOpenersText) {
    machine.write_file(R"(C:\Users\alice\a.txt)", "x");
    // The fault is tied to a.txt, a file that exists, so its reveal gets as far as the shell and
    // fails there with Windows error 5. missing.txt needs no fault: it fails with error 2 because
    // nothing is there.
    machine.faults().add(FaultRule::fail("open_folder_and_select_item", R"(C:\Users\alice\a.txt)", 5));
    const struct {
        const char* path;
        std::uint32_t code;
        std::string answer;
    } cases[] = {
        {R"(C:\Users\alice\missing.txt)", 2,
         R"({"code":"invalidInput","details":{"operation":"reveal_in_file_manager","reason":"itemNotFound"},"retryable":false})"},
        {R"(C:\Users\alice\a.txt)", 5, operation_failed("reveal_in_file_manager")},
    };
    for (const auto& [path, code, expected] : cases) {
        qlog::ScopedCapture capture;
        auto answer = call(bridge, "reveal_in_file_manager", nlohmann::json{{"path", path}}.dump());
        EXPECT_EQ(answer.response.body, expected);
        const auto message = failure("opener_reveal_failed", code);
        // Both failures log the same three steps, and only the digest and the path differ. That
        // the first is refused for good and the second may be retried is visible in the answer,
        // not in the log.
        EXPECT_EQ(capture->messages(),
                  (std::vector<std::string>{"file_manager_reveal_requested path=" + label(path),
                                            "file_manager_reveal_failed path=" + label(path) + " " + message,
                                            "command_failed operation=reveal_in_file_manager error=" + message}));
    }
    // Neither attempt is in the shell's record, so a call that the fault rule fails is not
    // recorded as a request.
    EXPECT_EQ(requests(), nlohmann::json::array());
}

TEST_F(FileManager, OpenPathOpensFilesAndFoldersAndReportsVanishedEntries) {
    machine.write_file(R"(C:\Data\clip.mp4)", "x");
    qlog::ScopedCapture capture;
    // open_path is called directly here, without the bridge and without a session. The numbers 7,
    // 8 and 9 belong to no published scan; they come back as scan_id in the log lines, which is
    // how the three calls are told apart.
    EXPECT_TRUE(file_manager::open_path(WindowsPath(R"(C:\Data\clip.mp4)"), file_manager::domain::large_files, 7));
    EXPECT_TRUE(file_manager::open_path(WindowsPath(R"(C:\Data)"), file_manager::domain::analysis, 8));
    auto vanished = file_manager::open_path(WindowsPath(R"(C:\Data\gone.bin)"), file_manager::domain::duplicate_files, 9);
    ASSERT_FALSE(vanished);
    // The folder C:\Data exists and only the name is missing, hence Windows error 2. The log
    // folder test below, where the parent is missing as well, expects 3.
    EXPECT_EQ(vanished.error(), failure("opener_open_failed", 2));

    // The verb depends on what the path is: a file is opened, a folder is explored. The vanished
    // file adds no third request.
    EXPECT_EQ(requests(), nlohmann::json::array({{{"operation", "shell_execute"}, {"verb", "open"}, {"path", R"(C:\Data\clip.mp4)"},
                                                  {"hostPath", machine.host_path(R"(C:\Data\clip.mp4)").string()}},
                                                 {{"operation", "shell_execute"}, {"verb", "explore"}, {"path", R"(C:\Data)"},
                                                  {"hostPath", machine.host_path(R"(C:\Data)").string()}}}));
    const auto clip = label(R"(C:\Data\clip.mp4)"), data = label(R"(C:\Data)"), gone = label(R"(C:\Data\gone.bin)");
    // No command_failed line follows the failed open, because open_path returns its text as an
    // error and leaves the conversion to a command error to its caller.
    EXPECT_EQ(capture->messages(),
              (std::vector<std::string>{
                  "storage_entry_open_requested domain=large_files scan_id=7 path=" + clip,
                  "storage_entry_open_dispatched domain=large_files scan_id=7 path=" + clip,
                  "storage_entry_open_requested domain=analysis scan_id=8 path=" + data,
                  "storage_entry_open_dispatched domain=analysis scan_id=8 path=" + data,
                  "storage_entry_open_requested domain=duplicate_files scan_id=9 path=" + gone,
                  "storage_entry_open_failed domain=duplicate_files scan_id=9 path=" + gone + " " + vanished.error(),
              }));
}

TEST_F(FileManager, OpenApplicationLogDirectory) {
    {
        // Not there yet (nor the folder above it): the opener fails and nothing is created.
        qlog::ScopedCapture capture;
        // This first run sits in a scope of its own, so its capture ends before the second run
        // starts and the later list holds the lines of that run alone.
        auto answer = call(bridge, "open_application_log_directory");
        EXPECT_TRUE(answer.before_return);
        EXPECT_EQ(answer.response.body, operation_failed("open_application_log_directory"));
        EXPECT_EQ(capture->messages(),
                  (std::vector<std::string>{"application_log_directory_open_requested",
                                            "command_failed operation=open_application_log_directory error=" +
                                                failure("application_log_directory_open_failed", 3)}));
        EXPECT_FALSE(machine.exists(log_folder));
    }
    // The same command works once the folder is there; nothing else has changed. The request list
    // below has exactly one entry, which also shows that the first attempt left none behind.
    machine.make_directory(log_folder);
    qlog::ScopedCapture capture;
    auto answer = call(bridge, "open_application_log_directory");
    EXPECT_TRUE(answer.before_return);
    EXPECT_EQ(answer.response.body, "null");
    EXPECT_EQ(requests(), nlohmann::json::array({{{"operation", "shell_execute"}, {"verb", "explore"}, {"path", log_folder},
                                                  {"hostPath", machine.host_path(log_folder).string()}}}));
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{"application_log_directory_open_requested",
                                                             "application_log_directory_open_finished"}));
}

TEST_F(FileManager, UnresolvableLogDirectoryFailsBeforeAnyRequest) {
    // With this value the command cannot settle on a log folder at all, a different failure from a
    // folder that is known but missing.
    machine.set_environment("LOCALAPPDATA", R"(C:\Users\alice\AppData\Elsewhere)");
    qlog::ScopedCapture capture;
    auto answer = call(bridge, "open_application_log_directory");
    EXPECT_EQ(answer.response.body, operation_failed("open_application_log_directory"));
    auto messages = capture->messages();
    // The single message is the command_failed line. The usual
    // application_log_directory_open_requested line is absent, which shows that the command gave
    // up before it asked for anything to be opened.
    ASSERT_EQ(messages.size(), 1u);
    // Only the part before the digest is compared, so the test does not depend on the exact text
    // of the cause.
    EXPECT_TRUE(messages[0].starts_with(
        "command_failed operation=open_application_log_directory error=application_log_directory_open_failed error_digest="))
        << messages[0];
    EXPECT_EQ(requests(), nlohmann::json::array());
}

}  // namespace

// The bridge command looks scans up in process_sessions(), a store shared by the whole process and
// not renewed with the fixture. The scan is therefore published there, and the test uses the id it
// gets back instead of a fixed number.
TEST_F(FileManager, OpenLargeFileEntryOpensOnlyFilesItsSessionLists) {
    machine.write_file(R"(C:\Data\clip.mp4)", "x");
    machine.write_file(R"(C:\Data\other.mp4)", "x");
    quillfern::core::storage::index::LargeFileScanResult listing;
    listing.root = R"(C:\Data)";
    // Only clip.mp4 is listed, although both files exist on the disk. other.mp4 can therefore be
    // refused only because the scan does not list it, and lying under the scan's root is not
    // enough.
    listing.entries.push_back({"clip.mp4", R"(C:\Data\clip.mp4)", R"(C:\Data)", 1, std::nullopt, 1});
    const auto scan_id = quillfern::core::storage::large_files::process_sessions().publish(listing)->scan_id;

    const std::pair<nlohmann::json, std::string> cases[] = {
        {{{"scanId", scan_id}, {"selectedPath", R"(C:\Data\clip.mp4)"}}, "null"},
        {{{"scanId", scan_id}, {"selectedPath", R"(C:\Data\other.mp4)"}}, refused("open_large_file_entry", "notInScan")},  // not listed
        {{{"scanId", scan_id + 1000}, {"selectedPath", R"(C:\Data\clip.mp4)"}},
         refused("open_large_file_entry", "scanExpired")},  // no such session
    };
    for (const auto& [args, expected] : cases) {
        auto answer = call(bridge, "open_large_file_entry", args.dump());
        EXPECT_EQ(answer.response.body, expected) << args;
    }
    // Three calls but one request: the two refused ones never reached the shell. ASSERT guards the
    // read of the first element.
    ASSERT_EQ(requests().size(), 1u);
    EXPECT_EQ(requests()[0]["path"], R"(C:\Data\clip.mp4)");
}

}  // namespace file_manager_test
