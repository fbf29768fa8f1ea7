/*
 * Checks three questions about files on an emulated Windows drive: how much space a file occupies,
 * what the final path of an open handle is, and which byte ranges hold data. Sparse files are laid
 * out with POSIX calls on the backing host path and then read back through the emulated file
 * system, so the holes seen are the host's own. Checks that need real holes are therefore guarded
 * by host_keeps_holes. Each test creates its SandboxMachine before opening or querying files.
 */
#include "platform/windows/native_io.hpp"

#include "core/filesystem/file_system.hpp"
#include "platform/win32/allocated_ranges.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/file_layout_ranges.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

namespace native_io_test {

using namespace quillfern;
using namespace quillfern::core::filesystem;
using quillfern::platform::windows::file_layout::AllocatedRangeState;
using quillfern::platform::windows::file_layout::query_allocated_ranges;
using quillfern::tests::SandboxMachine;
namespace native_io = quillfern::platform::windows::native_io;

namespace {

constexpr std::int64_t mib = 1 << 20;

// A host file of `length` bytes with data written only at the given offsets (4 KiB each).
void write_sparse(const SandboxMachine& machine, std::string_view windows_path, std::int64_t length,
                  std::initializer_list<std::int64_t> data_offsets) {
    // The open below passes no O_CREAT, so the file has to exist first.
    machine.write_file(windows_path);
    int fd = ::open(machine.host_path(windows_path).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    // Growing the file writes no data, so whatever is not written afterwards stays a hole where
    // the host supports it. An empty offset list leaves the whole length unwritten.
    ASSERT_EQ(::ftruncate(fd, length), 0);
    const std::string block(4096, 'd');
    for (auto offset : data_offsets) ASSERT_EQ(::pwrite(fd, block.data(), block.size(), offset), 4096);
    ::close(fd);
}

// Whether the host file system keeps holes (it reports fewer blocks than the logical size).
bool host_keeps_holes(const SandboxMachine& machine, std::string_view windows_path) {
    struct stat st{};
    // st_blocks counts 512-byte units whatever the block size. Two 4 KiB blocks in an 8 MiB file
    // give 16 * 512 = 8192, well below 8388608. A failed stat counts as "no holes", which skips
    // the guarded checks.
    return ::stat(machine.host_path(windows_path).c_str(), &st) == 0 && st.st_blocks * 512 < st.st_size;
}

// ASSERT macros need a void function, so a failed open is recorded with EXPECT and the test goes
// on with an empty handle.
FileHandle open_for_reading(std::string_view path) {
    auto handle = file_system()->create_file(WindowsPath(path), OpenRequest::read_data());
    EXPECT_TRUE(handle) << path;
    return handle ? std::move(*handle) : FileHandle();
}

}  // namespace

TEST(NativeIo, AllocatedSizeIsWhatTheFileOccupiesElseItsLogicalSize) {
    SandboxMachine machine;
    write_sparse(machine, R"(C:\Data\sparse.bin)", 10 * mib, {0, 2 * mib, 5 * mib});
    machine.write_file(R"(C:\Data\dense.bin)", std::string(100'000, 'x'));

    if (host_keeps_holes(machine, R"(C:\Data\sparse.bin)")) {
        // The metadata carries the logical 10 MiB, so a result below 1 MiB cannot be the fallback
        // value. The three 4 KiB blocks set the lower bound.
        auto occupied = native_io::compressed_file_size(WindowsPath(R"(C:\Data\sparse.bin)"), EntryMetadata{0, 0, 10 * mib, 0});
        EXPECT_GE(occupied, 3u * 4096);
        EXPECT_LT(occupied, static_cast<std::uint64_t>(mib));
    }
    EXPECT_GE(native_io::compressed_file_size(WindowsPath(R"(C:\Data\dense.bin)"), EntryMetadata{0, 0, 100'000, 0}), 100'000u);
    // The file vanished (or cannot be asked): the size from the metadata read before.
    EXPECT_EQ(native_io::compressed_file_size(WindowsPath(R"(C:\Data\gone.bin)"), EntryMetadata{0, 0, 4'294'967'295ULL, 0}),
              4'294'967'295ULL);
}

TEST(NativeIo, FinalPathNameOfAnOpenHandle) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\Report.TXT)", "x");
    // Opened in another letter case than the file was created with, to show that the result takes
    // the stored spelling and not the requested one.
    auto handle = open_for_reading(R"(c:\users\ALICE\report.txt)");
    auto final_path = native_io::final_path_name(handle);
    ASSERT_TRUE(final_path);
    EXPECT_EQ(final_path->text(), R"(\\?\C:\Users\alice\Report.TXT)");
    EXPECT_FALSE(native_io::final_path_name(FileHandle()));
}

TEST(AllocatedRanges, StateOfTheFile) {
    SandboxMachine::Options options;
    tests::SandboxDrive stick;
    stick.letter = 'D';
    // FAT32 has no sparse files, which is why the file on D: is expected to be Unsupported
    // although it holds data.
    stick.file_system = "FAT32";
    stick.label = "Stick";
    options.drives.push_back(stick);
    SandboxMachine machine(options);
    machine.write_file(R"(C:\Data\dense.bin)", std::string(10'000, 'x'));
    machine.write_file(R"(C:\Data\empty.bin)");
    write_sparse(machine, R"(C:\Data\hole.bin)", 8 * mib, {});
    write_sparse(machine, R"(C:\Data\two.bin)", 8 * mib, {0, 4 * mib});
    machine.write_file(R"(D:\stick.bin)", "data");

    // Length 0 and negative lengths are answered without asking the file (an invalid handle would fail).
    EXPECT_EQ(query_allocated_ranges(FileHandle(), 0), AllocatedRangeState::Empty);
    EXPECT_EQ(query_allocated_ranges(FileHandle(), -1), AllocatedRangeState::Unsupported);

    EXPECT_EQ(query_allocated_ranges(open_for_reading(R"(C:\Data\dense.bin)"), 10'000), AllocatedRangeState::Allocated);
    // The file is empty, but length 1 is passed on purpose: 0 would be answered early, while 1
    // makes the query reach the file and find no ranges.
    EXPECT_EQ(query_allocated_ranges(open_for_reading(R"(C:\Data\empty.bin)"), 1), AllocatedRangeState::Empty);
    // One range with data is enough for Allocated, even though most of this file is a hole.
    EXPECT_EQ(query_allocated_ranges(open_for_reading(R"(C:\Data\two.bin)"), 8 * mib), AllocatedRangeState::Allocated);
    EXPECT_EQ(query_allocated_ranges(open_for_reading(R"(D:\stick.bin)"), 4), AllocatedRangeState::Unsupported);
    if (host_keeps_holes(machine, R"(C:\Data\hole.bin)")) {
        EXPECT_EQ(query_allocated_ranges(open_for_reading(R"(C:\Data\hole.bin)"), 8 * mib), AllocatedRangeState::Empty);
    }

    auto failed = query_allocated_ranges(FileHandle(), 10);
    ASSERT_FALSE(failed);
    EXPECT_TRUE(failed.error().message.starts_with("query allocated file ranges: ")) << failed.error().message;
}

TEST(AllocatedRanges, TheFacilityListsDataRangesAndAnswersMoreDataWhenTheyDoNotFit) {
    SandboxMachine machine;
    write_sparse(machine, R"(C:\Data\two.bin)", 8 * mib, {0, 4 * mib});
    if (!host_keeps_holes(machine, R"(C:\Data\two.bin)")) GTEST_SKIP() << "the host file system keeps no holes";
    auto handle = open_for_reading(R"(C:\Data\two.bin)");
    auto& files = *file_system();

    auto all = platform::win32::query_allocated_ranges(files, handle, {0, 8 * mib}, 4);
    ASSERT_TRUE(all);
    ASSERT_EQ(all->size(), 2u);
    EXPECT_EQ((*all)[0].file_offset, 0);
    EXPECT_GE((*all)[0].length, 4096);
    EXPECT_EQ((*all)[1].file_offset, 4 * mib);
    EXPECT_EQ((*all)[1].file_offset + (*all)[1].length, 4 * mib + 4096);

    // Room for one range where two exist: the call fails with 234, ERROR_MORE_DATA, and hands back
    // no shortened list.
    auto first_only = platform::win32::query_allocated_ranges(files, handle, {0, 8 * mib}, 1);
    ASSERT_FALSE(first_only);
    EXPECT_EQ(first_only.error().windows_code, 234u);

    // The window starts at 1 MiB and ends before the data at 4 MiB, so it lies wholly in the hole.
    // That is a success with an empty list, not an error.
    auto window = platform::win32::query_allocated_ranges(files, handle, {mib, 2 * mib}, 4);
    ASSERT_TRUE(window);
    EXPECT_TRUE(window->empty());
}

}  // namespace native_io_test
