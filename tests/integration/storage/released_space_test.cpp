// What a deletion frees, on every way the engine deletes: a file frees what it occupies (less than
// its length when sparse) and only with its last name, so a name of a file that keeps another
// name elsewhere frees nothing and two names of one file deleted together free it once; the
// clusters a file shares with another (a copy made by reference on btrfs) stay taken.
#include "core/storage/permanent_delete.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/storage/released_space.hpp"
#include "core/storage/tree_deletion.hpp"
#include "tests/support/loop_volume.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/windows_ports.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>

namespace released_space_test {

namespace pd = quillfern::core::storage::permanent_delete;
namespace stdfs = std::filesystem;
using quillfern::core::filesystem::WindowsPath;
using quillfern::tests::SandboxMachine;

namespace {

quillfern::core::filesystem::FileSystem& files() { return *quillfern::core::filesystem::file_system(); }

constexpr std::uint64_t sparse_length = 8ull << 20;
constexpr std::uint64_t failed = ~std::uint64_t{0};  // a deletion that did not succeed

// A file of `length` bytes with only its first 4 KiB written: the rest is a hole.
void write_sparse(const SandboxMachine& machine, std::string_view path) {
    machine.write_file(path, std::string(4096, 's'));
    stdfs::resize_file(machine.host_path(path), sparse_length);
}

std::uint64_t occupied_on_host(const SandboxMachine& machine, std::string_view path) {
    struct stat st {};
    EXPECT_EQ(::stat(machine.host_path(path).c_str(), &st), 0);
    return std::min<std::uint64_t>(static_cast<std::uint64_t>(st.st_blocks) * 512, static_cast<std::uint64_t>(st.st_size));
}

// C:\Data\rule holds a plain file, a name of a file that also lives in C:\Keep, two names of one
// file and a sparse file; the answer is what deleting all of it frees.
std::uint64_t write_tree(const SandboxMachine& machine) {
    machine.write_file(R"(C:\Data\rule\plain.tmp)", std::string(1000, 'p'));
    machine.write_file(R"(C:\Keep\big.bin)", std::string(60'000, 'b'));
    stdfs::create_hard_link(machine.host_path(R"(C:\Keep\big.bin)"), machine.host_path(R"(C:\Data\rule\big.tmp)"));
    machine.write_file(R"(C:\Data\rule\twins\one.tmp)", std::string(3000, 't'));
    stdfs::create_hard_link(machine.host_path(R"(C:\Data\rule\twins\one.tmp)"), machine.host_path(R"(C:\Data\rule\twins\two.tmp)"));
    write_sparse(machine, R"(C:\Data\rule\cache\sparse.tmp)");
    return 1000 + 3000 + occupied_on_host(machine, R"(C:\Data\rule\cache\sparse.tmp)");
}

pd::DeletionTarget open(const std::string& path) {
    auto target = pd::open_target(files(), WindowsPath(path));
    EXPECT_TRUE(target) << target.error().message;
    return std::move(*target);
}

pd::ScannedFileDeletion scanned(const std::string& path) {
    auto info = quillfern::core::filesystem::link_metadata(files(), WindowsPath(path));
    EXPECT_TRUE(info);
    return pd::ScannedFileDeletion{path, info->size, quillfern::core::filesystem::metadata::modified_at_ms(info->entry_metadata()),
                                   quillfern::core::storage::scanned_identity_of(*info)};
}


// A btrfs file system in an image file, mounted for the life of the object with the mount options
// given ("loop,compress=zstd"; "loop" by default).
struct BtrfsVolume : quillfern::tests::LoopVolume {
    explicit BtrfsVolume(std::string_view options = "loop") : LoopVolume("mkfs.btrfs -q", "btrfs-progs", 256ull << 20, options) {}
};

// A file of `length` bytes that compress to nothing but do not repeat, written to disk.
void write_incompressible(const SandboxMachine& machine, std::string_view path, std::size_t length) {
    std::string content(length, '\0');
    std::uint64_t state = 0x9E37'79B9'7F4A'7C15ull;
    for (auto& c : content) {
        state ^= state << 13;
        state ^= state >> 7;
        state ^= state << 17;
        c = static_cast<char>(state);
    }
    machine.write_file(path, content);
}

// Copies `from` to `to` by reference (FICLONE, as cp --reflink does), then makes both durable so
// the file system reports their extents as they lie on disk.
void clone(const SandboxMachine& machine, std::string_view from, std::string_view to) {
    const int source = ::open(machine.host_path(from).c_str(), O_RDONLY | O_CLOEXEC);
    stdfs::create_directories(machine.host_path(to).parent_path());
    const int target = ::open(machine.host_path(to).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    ASSERT_GE(source, 0);
    ASSERT_GE(target, 0);
    ASSERT_EQ(::ioctl(target, FICLONE, source), 0) << std::strerror(errno);
    ::fsync(target);
    ::close(source);
    ::close(target);
}

// Writes `length` bytes at the start of an existing file, in place, and makes them durable.
void overwrite_start(const SandboxMachine& machine, std::string_view path, std::size_t length) {
    const int fd = ::open(machine.host_path(path).c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0);
    const std::string zeros(length, 'z');
    ASSERT_EQ(::pwrite(fd, zeros.data(), zeros.size(), 0), static_cast<ssize_t>(zeros.size()));
    ::fsync(fd);
    ::close(fd);
}
}  // namespace

TEST(ReleasedSpace, ATreeFreesEachFileOnceWithItsLastNameAndSparseFilesWhatTheyOccupy) {
    struct Case {
        const char* name;
        std::function<std::uint64_t()> released;
    };
    const std::string tree = R"(C:\Data\rule)";
    const std::vector<Case> cases{
        {"whole tree (analysis, duplicates, project artefacts, special cleaners)",
         [&] {
             auto done = pd::require_file_or_directory(open(tree));
             return done ? done->progress.released_bytes : failed;
         }},
        {"cancellable tree (whole-root clean-up)",
         [&] {
             auto done = pd::require_directory_for_tree(open(tree), {});
             return done ? done->progress.released_bytes : failed;
         }},
        {"contents (complete-folder clean-up)",
         [&] {
             auto done = pd::require_directory_for_contents(open(tree), {});
             return done ? done->progress.released_bytes : failed;
         }},
        {"contents in parallel batches",
         [&] {
             auto done = pd::clean_directory_contents(files(), WindowsPath(tree), {}, true);
             return done ? done->progress.released_bytes : failed;
         }},
        {"one file at a time (custom and catalogue rules)",
         [&] {
             std::uint64_t released = 0;
             for (const char* name : {R"(\plain.tmp)", R"(\big.tmp)", R"(\twins\one.tmp)", R"(\twins\two.tmp)", R"(\cache\sparse.tmp)"}) {
                 auto done = pd::require_file_or_directory(open(tree + name));
                 if (!done) return failed;
                 released += done->progress.released_bytes;
             }
             return released;
         }},
        {"scanned files (large files, duplicates)",
         [&] {
             std::uint64_t released = 0;
             for (const char* name : {R"(\plain.tmp)", R"(\big.tmp)", R"(\twins\one.tmp)", R"(\twins\two.tmp)", R"(\cache\sparse.tmp)"}) {
                 auto done = pd::delete_scanned_file(quillfern::tests::windows_ports().files, files(), scanned(tree + name));
                 if (!done) return failed;
                 released += done->released_bytes;
             }
             return released;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        const std::uint64_t expected = write_tree(machine);
        ASSERT_LT(expected, sparse_length);  // the sandbox keeps the hole
        EXPECT_EQ(c.released(), expected);
        EXPECT_EQ(machine.read_file(R"(C:\Keep\big.bin)").size(), 60'000u);
        EXPECT_FALSE(machine.exists(R"(C:\Data\rule\big.tmp)"));
    }
}

TEST(ReleasedSpace, OneMeasureFromTheFactsOfTheFile) {
    SandboxMachine machine;
    machine.write_file(R"(C:\m\plain.bin)", std::string(5000, 'x'));
    write_sparse(machine, R"(C:\m\sparse.bin)");
    auto plain = quillfern::core::filesystem::link_metadata(files(), WindowsPath(R"(C:\m\plain.bin)"));
    auto sparse = quillfern::core::filesystem::link_metadata(files(), WindowsPath(R"(C:\m\sparse.bin)"));
    ASSERT_TRUE(plain && sparse);
    EXPECT_EQ(pd::occupied_bytes(files(), WindowsPath(R"(C:\m\plain.bin)"), *plain), 5000u);
    EXPECT_EQ(pd::occupied_bytes(files(), WindowsPath(R"(C:\m\sparse.bin)"), *sparse), occupied_on_host(machine, R"(C:\m\sparse.bin)"));

    auto linked = *plain;
    linked.number_of_links = 2;
    EXPECT_EQ(pd::freed_by_removal(*plain, {5000}), pd::Releasable{5000});
    EXPECT_EQ(pd::freed_by_removal(linked, {5000, true}), pd::Releasable{});
    EXPECT_EQ(pd::freed_by_removal(*plain, {9000}), pd::Releasable{5000});  // never more than its length
    EXPECT_EQ(pd::freed_by_removal(*plain, {4000, true}), (pd::Releasable{4000, true}));
}

TEST(ReleasedSpace, NamesRemovedOnSeveralThreadsFreeTheirFileOnce) {
    // The link counts each removal read just before it went, in the order the removals ended.
    struct Case {
        const char* name;
        std::vector<std::uint32_t> links_read;
        std::uint64_t freed;
    };
    const std::vector<Case> cases{
        {"one after the other", {2, 1}, 700},
        {"both read before either went", {2, 2}, 700},
        {"three names, two read at once", {3, 2, 2}, 700},
        {"a name outside the deletion stays", {3, 3}, 0},
        {"a name outside the deletion stays, one read late", {3, 2}, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        pd::RemovedNames names;
        std::uint64_t freed = 0;
        for (const std::uint32_t links : c.links_read) {
            quillfern::core::filesystem::FileInformation information;
            information.volume_serial = 7;
            information.file_index = 42;
            information.size = 1000;
            information.number_of_links = links;
            freed += names.freed(information, {700}).bytes;
        }
        EXPECT_EQ(freed, c.freed);
    }

    // Many two-name files in one folder, emptied by the parallel workers: each is freed once.
    SandboxMachine machine;
    constexpr int files_with_two_names = 1500;
    for (int i = 0; i < files_with_two_names; ++i) {
        const std::string name = R"(C:\Data\pairs\f)" + std::to_string(i);
        machine.write_file(name + ".a", std::string(100, 'x'));
        stdfs::create_hard_link(machine.host_path(name + ".a"), machine.host_path(name + ".b"));
    }
    auto done = pd::clean_directory_contents(files(), WindowsPath(R"(C:\Data\pairs)"), {}, true);
    ASSERT_TRUE(done);
    EXPECT_EQ(done->progress.affected_item_count, 2u * files_with_two_names);
    EXPECT_EQ(done->progress.released_bytes, 100u * files_with_two_names);
}

// A file that occupies nothing (a sparse file with no data) frees nothing, however long it is: an
// allocation of 0 that the listing or the handle reports is a figure, not a missing one.
TEST(ReleasedSpace, AFileWithNoDataFreesNothing) {
    struct Case {
        const char* name;
        std::function<std::uint64_t(const std::string& tree)> released;
    };
    const std::vector<Case> cases{
        {"whole tree", [](const std::string& tree) {
             auto done = pd::require_file_or_directory(open(tree));
             return done ? done->progress.released_bytes : failed;
         }},
        {"cancellable tree (whole-root clean-up)", [](const std::string& tree) {
             auto done = pd::require_directory_for_tree(open(tree), {});
             return done ? done->progress.released_bytes : failed;
         }},
        {"contents", [](const std::string& tree) {
             auto done = pd::require_directory_for_contents(open(tree), {});
             return done ? done->progress.released_bytes : failed;
         }},
        {"the file alone", [](const std::string& tree) {
             auto done = pd::require_file_or_directory(open(tree + R"(\hole.img)"));
             return done ? done->progress.released_bytes : failed;
         }},
        {"the file as scanned", [](const std::string& tree) {
             auto done = pd::delete_scanned_file(quillfern::tests::windows_ports().files, files(), scanned(tree + R"(\hole.img)"));
             return done ? done->released_bytes : failed;
         }},
    };
    const std::string tree = R"(C:\Data\rule)";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        machine.write_file(tree + R"(\hole.img)");
        stdfs::resize_file(machine.host_path(tree + R"(\hole.img)"), 1ull << 30);
        ASSERT_EQ(occupied_on_host(machine, tree + R"(\hole.img)"), 0u);  // the sandbox keeps the hole
        auto listed = quillfern::core::filesystem::list_directory(files(), WindowsPath(tree));
        ASSERT_TRUE(listed && listed->size() == 1);
        EXPECT_EQ(pd::listed_occupied_bytes(files(), WindowsPath(tree), listed->front()), 0u);
        EXPECT_EQ(c.released(tree), 0u);
        EXPECT_FALSE(machine.exists(tree + R"(\hole.img)"));
    }

    // A listing that does not report the allocation leaves it unknown: the file is taken at its length.
    quillfern::core::filesystem::FindData unreported;
    unreported.name = "plain.bin";
    unreported.size = 5000;
    SandboxMachine machine;
    EXPECT_EQ(pd::listed_occupied_bytes(files(), WindowsPath(R"(C:\Data)"), unreported), 5000u);
}

// On a file system that shares extents between files, a copy made by reference frees nothing of
// what it shares with a file that stays, a copy partly rewritten frees its own part, and of two
// such copies deleted one after the other the last frees what they shared: on every way the
// engine deletes. Runs on a btrfs image mounted for the test; skipped where none can be made.
TEST(ReleasedSpace, ClustersSharedWithAnotherFileAreNotFreed) {
    BtrfsVolume volume;
    if (!volume.mounted()) GTEST_SKIP() << "no btrfs volume for the shared-extent cases: " << volume.reason();

    constexpr std::size_t length = 1u << 20;
    constexpr std::size_t rewritten = 256u << 10;
    const std::string tree = R"(C:\Data\rule)";
    const std::vector<std::string> names{R"(\copy.bin)", R"(\half.bin)", R"(\own.bin)"};
    // copy.bin shares all of Keep\original.bin, half.bin shares all but its first 256 KiB with
    // Keep\other.bin, own.bin shares nothing.
    auto write_tree = [&](const SandboxMachine& machine) {
        write_incompressible(machine, R"(C:\Keep\original.bin)", length);
        write_incompressible(machine, R"(C:\Keep\other.bin)", length);
        write_incompressible(machine, tree + R"(\own.bin)", length);
        clone(machine, R"(C:\Keep\original.bin)", tree + R"(\copy.bin)");
        clone(machine, R"(C:\Keep\other.bin)", tree + R"(\half.bin)");
        overwrite_start(machine, tree + R"(\half.bin)", rewritten);
        ::sync();
    };
    struct Case {
        const char* name;
        std::function<std::uint64_t()> released;
    };
    const std::vector<Case> cases{
        {"whole tree (analysis, duplicate folders, project artefacts, special cleaners)",
         [&] {
             auto done = pd::require_file_or_directory(open(tree));
             return done ? done->progress.released_bytes : failed;
         }},
        {"cancellable tree (whole-root clean-up)",
         [&] {
             auto done = pd::require_directory_for_tree(open(tree), {});
             return done ? done->progress.released_bytes : failed;
         }},
        {"contents (complete-folder clean-up)",
         [&] {
             auto done = pd::require_directory_for_contents(open(tree), {});
             return done ? done->progress.released_bytes : failed;
         }},
        {"contents in parallel batches",
         [&] {
             auto done = pd::clean_directory_contents(files(), WindowsPath(tree), {}, true);
             return done ? done->progress.released_bytes : failed;
         }},
        {"one file at a time (custom and catalogue rules, analysis delete of a file)",
         [&] {
             std::uint64_t released = 0;
             for (const auto& name : names) {
                 auto done = pd::require_file_or_directory(open(tree + name));
                 if (!done) return failed;
                 released += done->progress.released_bytes;
             }
             return released;
         }},
        {"scanned files (large files, duplicates)",
         [&] {
             std::uint64_t released = 0;
             for (const auto& name : names) {
                 auto done = pd::delete_scanned_file(quillfern::tests::windows_ports().files, files(), scanned(tree + name));
                 if (!done) return failed;
                 released += done->released_bytes;
             }
             return released;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto machine = volume.machine();
        write_tree(*machine);
        EXPECT_EQ(c.released(), length + rewritten);
        EXPECT_FALSE(machine->exists(tree + R"(\copy.bin)"));
        EXPECT_EQ(machine->read_file(R"(C:\Keep\original.bin)").size(), length);
    }

    // Two copies of one file deleted one after the other: the first frees nothing, the last all.
    auto machine = volume.machine();
    write_incompressible(*machine, R"(C:\Data\pair\a.bin)", length);
    clone(*machine, R"(C:\Data\pair\a.bin)", R"(C:\Data\pair\b.bin)");
    ::sync();
    auto first = pd::delete_scanned_file(quillfern::tests::windows_ports().files, files(), scanned(R"(C:\Data\pair\a.bin)"));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->released_bytes, 0u);
    auto last = pd::delete_scanned_file(quillfern::tests::windows_ports().files, files(), scanned(R"(C:\Data\pair\b.bin)"));
    ASSERT_TRUE(last);
    EXPECT_EQ(last->released_bytes, length);
}

// On a btrfs volume that compresses what it writes (compress=zstd, a desktop default) a file
// stored compressed takes less room than its length, and the volume tells its length but not that
// room: what deleting it frees is its length, flagged as an estimate, whichever way it goes. A file
// whose data did not compress is measured exactly.
TEST(ReleasedSpace, WhatACompressedFileFreesIsAnEstimate) {
    BtrfsVolume volume("loop,compress=zstd");
    if (!volume.mounted()) GTEST_SKIP() << "no compressing btrfs volume: " << volume.reason();

    constexpr std::size_t length = 1u << 20;
    const std::string tree = R"(C:\Data\rule)";
    struct Released {
        std::uint64_t bytes = 0;
        bool estimated = false;
    };
    const Released no_answer{failed, false};
    struct Way {
        const char* name;
        std::function<Released()> released;
    };
    const std::vector<Way> ways{
        {"whole tree", [&] {
             auto done = pd::require_file_or_directory(open(tree));
             return done ? Released{done->progress.released_bytes, done->progress.released_bytes_estimated} : no_answer;
         }},
        {"cancellable tree", [&] {
             auto done = pd::require_directory_for_tree(open(tree), {});
             return done ? Released{done->progress.released_bytes, done->progress.released_bytes_estimated} : no_answer;
         }},
        {"contents in parallel batches", [&] {
             auto done = pd::clean_directory_contents(files(), WindowsPath(tree), {}, true);
             return done ? Released{done->progress.released_bytes, done->progress.released_bytes_estimated} : no_answer;
         }},
        {"one file", [&] {
             auto done = pd::require_file_or_directory(open(tree + R"(\f.bin)"));
             return done ? Released{done->progress.released_bytes, done->progress.released_bytes_estimated} : no_answer;
         }},
        {"scanned file", [&] {
             auto done = pd::delete_scanned_file(quillfern::tests::windows_ports().files, files(), scanned(tree + R"(\f.bin)"));
             return done ? Released{done->released_bytes, done->released_bytes_estimated} : no_answer;
         }},
    };
    for (const bool compressible : {true, false}) {
        for (const auto& way : ways) {
            SCOPED_TRACE(fmt::format("{}, {}", compressible ? "compressed" : "did not compress", way.name));
            auto machine = volume.machine();
            if (compressible) machine->write_file(tree + R"(\f.bin)", std::string(length, 'c'));
            else write_incompressible(*machine, tree + R"(\f.bin)", length);
            ::sync();
            const Released released = way.released();
            EXPECT_EQ(released.bytes, length);
            EXPECT_EQ(released.estimated, compressible);
            EXPECT_FALSE(machine->exists(tree + R"(\f.bin)"));
        }
    }
}

}  // namespace released_space_test
