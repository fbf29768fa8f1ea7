// The storage-scan operations of the Windows layer on a volume this process cannot open (an
// unelevated process): they answer the "unavailable" forms that callers fall back from, and say
// so in the log.
#include "tests/support/windows_ports.hpp"
#include "platform/windows/file_layout.hpp"

#include "core/shared/log.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace storage_scan_test {

namespace qlog = quillfern::core::log;
using namespace quillfern;
using core::filesystem::WindowsPath;
using core::storage::FileLayoutAnalysisError;
using core::storage::FileLayoutAnalysisRequest;
using core::storage::FilesystemChangeStatus;
using tests::SandboxMachine;

namespace {

// Runs a layout analysis with neutral callbacks: no path matches the predicate, progress is
// ignored and each candidate is accepted. Results therefore depend on the root, the cancelled flag
// and the machine. The size passed, 52,428,800, is 50 times 1024 times 1024.
core::storage::FileLayoutOutcome analyze(const WindowsPath& root, bool cancelled = false) {
    FileLayoutAnalysisRequest request{root, [](const WindowsPath&) { return false; }, 52'428'800,
                                      core::filesystem::SystemProtectionLevel::Essential};
    return quillfern::tests::windows_ports().scans.analyze_file_layout(
        request, [cancelled] { return cancelled; }, [](const WindowsPath&, std::uint64_t, std::uint64_t) {},
        [](core::storage::FileLayoutCandidate) -> std::expected<void, std::string> { return {}; });
}

}  // namespace

TEST(FileLayout, WholeVolumePaths) {
    // A null device marks a root that must be refused; drive_root is then not read.
    struct Case {
        const char* root;
        const char* device;  // nullptr: not a whole volume
        const char* drive_root;
    };
    for (const Case& c : {Case{R"(C:\)", R"(\\.\C:)", R"(C:\)"}, Case{R"(\\?\d:\)", R"(\\.\D:)", R"(D:\)"},
                          Case{R"(C:\Users)", nullptr, nullptr}, Case{"C:", nullptr, nullptr},
                          Case{R"(\\server\share\)", nullptr, nullptr}, Case{R"(\\.\C:\)", nullptr, nullptr}}) {
        auto paths = platform::windows::file_layout::whole_volume_paths(WindowsPath(c.root));
        ASSERT_EQ(paths.has_value(), c.device != nullptr) << c.root;
        // Refused roots have no paths to compare, and dereferencing the empty result would be
        // undefined.
        if (!paths) continue;
        // The device path has no closing backslash. With one, Windows would open the root
        // directory instead of the volume.
        EXPECT_EQ(paths->device_path.text(), c.device);
        EXPECT_EQ(paths->drive_root.text(), c.drive_root);
    }
}

TEST(FileLayout, DeclinesFoldersAndTheSwitchAndIsUnavailableOnVolumesThatDoNotOpen) {
    SandboxMachine machine;
    // A folder is declined without an error: the call succeeds with an empty result, which differs
    // from the failure for a volume that does not open.
    auto folder = analyze(WindowsPath(R"(C:\Users)"));
    ASSERT_TRUE(folder);
    EXPECT_FALSE(folder->has_value());

    auto volume = analyze(WindowsPath(R"(C:\)"));
    ASSERT_FALSE(volume);
    EXPECT_EQ(volume.error().kind, FileLayoutAnalysisError::Kind::Unavailable);
    // The text starts with the stage that failed, followed by the system's message and its code.
    EXPECT_EQ(volume.error().text, "open_volume:Access is denied. (os error 5)");
    // The volume is refused before anything could be cancelled.
    EXPECT_EQ(analyze(WindowsPath(R"(C:\)"), true).error().kind, FileLayoutAnalysisError::Kind::Unavailable);

    machine.set_environment("QUILLFERN_DISABLE_WINDOWS_FILE_LAYOUT", "");  // present, whatever its value
    // The same root failed a moment ago and now gives an empty success, so the switch is looked at
    // before the volume is opened.
    auto switched_off = analyze(WindowsPath(R"(C:\)"));
    ASSERT_TRUE(switched_off);
    EXPECT_FALSE(switched_off->has_value());
}

TEST(ChangeTracking, UnavailableWhereTheVolumeDoesNotOpen) {
    SandboxMachine machine;
    // Set up before both calls, so the single record expected below is counted across the two of
    // them.
    qlog::ScopedCapture capture;
    auto token = quillfern::tests::windows_ports().scans.capture_change_token(WindowsPath(R"(C:\Users)"));
    ASSERT_TRUE(token);
    // No token is an ordinary answer, not an error, so the caller has to check both layers before
    // using it.
    EXPECT_FALSE(token->has_value());

    auto read = quillfern::tests::windows_ports().scans.read_changes_since(WindowsPath(R"(C:\Users)"), {}, [] { return false; });
    ASSERT_TRUE(read);
    // A volume that does not open is reported through the status of a successful read; is_reusable
    // then says that earlier results must not be carried over.
    EXPECT_EQ(read->status(), FilesystemChangeStatus::HistoryUnavailable);
    EXPECT_FALSE(read->is_reusable());
    EXPECT_EQ(capture.sink().matching("windows_change_journal_unavailable stage=open_volume error_code=5").size(), 1u);

    // Cancellation wins here even though the volume cannot be opened, and it is an error, not a
    // status. The layout analysis above behaves the other way round and reports the volume first.
    auto cancelled = quillfern::tests::windows_ports().scans.read_changes_since(WindowsPath(R"(C:\Users)"), {}, [] { return true; });
    ASSERT_FALSE(cancelled);
    EXPECT_EQ(cancelled.error().message, "scan cancelled");
}

TEST(WindowsFilesAdapter, ProtectedNamesForward) {
    const auto& platform = quillfern::tests::windows_ports().files;
    using Level = core::filesystem::SystemProtectionLevel;
    // The second path is the root against which the name is judged. WinSxS is already protected at
    // the Essential level, while Program Files becomes protected at Standard, so the level must be
    // passed on unchanged for these three answers to hold.
    EXPECT_TRUE(platform.is_protected_system_name(WindowsPath(R"(C:\Windows\WinSxS)"), WindowsPath(R"(C:\)"), Level::Essential));
    EXPECT_FALSE(platform.is_protected_system_name(WindowsPath(R"(C:\Program Files)"), WindowsPath(R"(C:\)"), Level::Essential));
    EXPECT_TRUE(platform.is_protected_system_name(WindowsPath(R"(C:\Program Files)"), WindowsPath(R"(C:\)"), Level::Standard));
}

}  // namespace storage_scan_test
