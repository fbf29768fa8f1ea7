/*
 * Runs the Windows adapters over a sandbox machine and compares their answers with values worked
 * out from the files, folders and links each test lays down. A test that needs the machine creates
 * it before the adapter and fills it before asking. Injected faults and cancel callbacks drive the
 * failure paths, where the error text or kind is checked as well as the failure itself. The path
 * rules are pure text and need no machine.
 */
#include "core/filesystem/path_identity.hpp"
#include "platform/windows/applications_adapter.hpp"
#include "platform/windows/disk_cleanup_adapter.hpp"
#include "platform/windows/files_adapter.hpp"
#include "platform/windows/startup_adapter.hpp"
#include "platform/windows/storage_scan_adapter.hpp"

#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace adapters_test {

using namespace quillfern::platform::windows;
using quillfern::core::storage::AggregateProgress;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

TEST(WindowsAdapters, PathTextRulesAreTheCores) {
    // The adapter has no path text operations of its own: callers use the core's rules.
    namespace path_identity = quillfern::core::filesystem::path_identity;
    EXPECT_EQ(path_identity::display_path(R"(\\?\C:\x)"), R"(C:\x)");
    // The key turns slashes into backslashes, lowers the letters and drops the closing separator,
    // so two spellings of one folder compare equal.
    EXPECT_EQ(path_identity::comparison_key(R"(C:/Users/Ann/)"), R"(c:\users\ann)");
    EXPECT_TRUE(path_identity::paths_equal(R"(C:\Data)", R"(c:\data\)"));
    EXPECT_TRUE(path_identity::path_is_within(R"(C:\Data\Sub)", R"(C:\Data)"));
    EXPECT_FALSE(path_identity::relative_path_within(R"(C:\Other)", R"(C:\Data)"));
    // The base matches in another letter case, yet the remainder keeps the spelling of the full
    // path.
    EXPECT_EQ(path_identity::relative_path_within(R"(C:\Data\Sub\F.txt)", R"(C:\data)")->text(), R"(Sub\F.txt)");
}

TEST(WindowsAdapters, FilesVolumesAndFolders) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\a.bin)", std::string(10000, 'x'));
    const WindowsFilesAdapter platform;
    EXPECT_EQ(platform.system_drive_root().text(), R"(C:\)");
    auto volume = platform.system_volume();
    ASSERT_TRUE(volume);
    EXPECT_EQ(volume->mount_point, R"(C:\)");
    EXPECT_EQ(volume->name, "Local Disk (C:)");
    EXPECT_EQ(platform.known_folders()->user_profile.text(), R"(C:\Users\alice)");
    // Only a lower bound, because the space taken depends on the host's block size: with blocks of
    // 4,096 bytes, 10,000 bytes take 12,288.
    EXPECT_GE(platform.allocated_size(R"(C:\Users\alice\a.bin)", {0, 0, 10000, 0}), 10000u);
    // The file does not exist, so the size passed in with the call, 1,234, is the answer.
    EXPECT_EQ(platform.allocated_size(R"(C:\Users\alice\gone.bin)", {0, 0, 1234, 0}), 1234u);
    EXPECT_EQ(platform.resolve_directory_entry(R"(C:\Users\alice)")->text(), R"(\\?\C:\Users\alice)");

    // Failure texts of the Windows functions reach the core as operationFailed.
    machine.faults().add(FaultRule::fail("disk_free_space", std::nullopt, 21));
    auto failed = platform.list_local_volumes();
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().kind, PlatformErrorKind::OperationFailed);
    // The same injected error 21 surfaces in two ways: the volume list answers with a fixed key,
    // the system volume with the system's own message and number.
    EXPECT_EQ(failed.error().message, "windows_local_volume_unavailable");
    EXPECT_EQ(platform.system_volume().error().message, "The device is not ready. (os error 21)");
    EXPECT_EQ(platform.system_volume().error().kind, PlatformErrorKind::OperationFailed);
}

TEST(WindowsAdapters, DirectoryAggregatesForwardToTheDirectoryWalk) {
    SandboxMachine machine;
    machine.write_file(R"(C:\root\top.txt)", "12");
    machine.write_file(R"(C:\root\cache\a.bin)", "1234");
    machine.write_file(R"(C:\root\cache\deep\b.bin)", "123456");
    machine.make_directory(R"(C:\root\empty)");
    machine.make_symlink(R"(C:\root\link)", machine.host_path(R"(C:\root\cache)").string());
    const WindowsStorageScanAdapter platform;
    const auto never = [] { return false; };

    std::vector<AggregateProgress> reports;
    auto cleanup = platform.aggregate_directory(R"(C:\root)", never,
                                                [&](const AggregateProgress& p) { reports.push_back(p); }, {});
    ASSERT_TRUE(cleanup) << cleanup.error();
    // 2 + 4 + 6 bytes in three files. Entering the link would count the two files under cache
    // again and give 22 bytes in five files.
    EXPECT_EQ(cleanup->bytes, 12u);
    EXPECT_EQ(cleanup->file_count, 3u);
    EXPECT_EQ(cleanup->skipped_count, 0u);  // the link, never entered, is left by design: not skipped
    // A tree this small brings a single report, holding the same totals as the result.
    ASSERT_EQ(reports.size(), 1u);
    EXPECT_EQ(reports[0], (AggregateProgress{R"(C:\root)", 3, 12}));
    auto project = platform.aggregate_project_directory(R"(C:\root)", never, {});
    ASSERT_TRUE(project) << project.error();
    EXPECT_EQ(project->skipped_count, 0u);  // the link counts as a file of its own size
    EXPECT_EQ(project->file_count, 4u);

    auto children = platform.enumerate_physical_directories(R"(C:\root)", 4096, never);
    ASSERT_TRUE(children) << children.error();
    // Sorted first, so the comparison does not depend on the order in which the folder lists its
    // entries.
    std::ranges::sort(children->directories);
    EXPECT_EQ(children->directories, (std::vector<std::string>{R"(C:\root\cache)", R"(C:\root\empty)"}));
    // Counts the direct entries only: top.txt, cache, empty and the link. The file and the link
    // are examined but are not listed as directories, and nothing below cache is counted.
    EXPECT_EQ(children->examined_count, 4u);

    const auto always = [] { return true; };
    // Cancellation is an error with its own text, so a caller cannot mistake a partial total for a
    // complete one.
    EXPECT_EQ(platform.aggregate_directory(R"(C:\root)", always, {}, {}).error(), "directory aggregate cancelled");
    EXPECT_EQ(platform.enumerate_physical_directories(R"(C:\root)", 4096, always).error(), "directory aggregate cancelled");
    EXPECT_EQ(platform.aggregate_directory(R"(C:\root\top.txt)", never, {}, {}).error(),
              "directory aggregate root is not a physical directory");

    // Names left out, a folder or a file in any letter case, are neither counted nor entered.
    machine.write_file(R"(C:\root\cache\.GIT\objects\p.pack)", "12345");
    machine.write_file(R"(C:\root\repo\.hg)", "123");
    const std::string_view left_out[] = {".git", ".hg"};
    auto without = platform.aggregate_directory(R"(C:\root)", never, {}, left_out);
    ASSERT_TRUE(without) << without.error();
    // Both additions are left out, the folder with the pack inside it and the plain file, so the
    // totals stay at the 12 bytes and three files counted before.
    EXPECT_EQ(std::pair(without->bytes, without->file_count), std::pair(std::uint64_t{12}, std::uint64_t{3}));
    auto with = platform.aggregate_directory(R"(C:\root)", never, {}, {});
    ASSERT_TRUE(with) << with.error();
    // With no names left out the same tree gains 5 + 3 bytes and two files: 12 + 8 = 20 bytes, 3 +
    // 2 = 5 files.
    EXPECT_EQ(std::pair(with->bytes, with->file_count), std::pair(std::uint64_t{20}, std::uint64_t{5}));
}

TEST(WindowsAdapters, ProcessSnapshotForwardsToTheProcessIndex) {
    SandboxMachine machine;
    const WindowsApplicationsAdapter platform;
    auto snapshot = platform.capture_process_snapshot([] { return false; });
    ASSERT_TRUE(snapshot) << snapshot.error().message;
    EXPECT_FALSE(snapshot->empty());  // at least the system's first process is running
    // A cancelled capture gives an error, not an empty or shortened list.
    EXPECT_EQ(platform.capture_process_snapshot([] { return true; }).has_value(), false);
}

}  // namespace adapters_test
