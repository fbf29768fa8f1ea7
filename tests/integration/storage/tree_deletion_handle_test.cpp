// Emptying a folder (contents, tree and whole-tree deletion alike) removes its files through the
// listing's own handle. A folder moved or replaced by a link while that handle is used must never
// lead the deletion outside it: nothing outside the drive and no namesake put in its place is
// removed.
#include "core/storage/tree_deletion.hpp"

#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>

namespace tree_deletion_handle_test {

namespace pd = quillfern::core::storage::permanent_delete;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
namespace stdfs = std::filesystem;

namespace {

std::size_t files_in(const stdfs::path& folder) {
    if (!stdfs::is_directory(folder)) return 0;
    return static_cast<std::size_t>(std::distance(stdfs::directory_iterator(folder), stdfs::directory_iterator()));
}

struct Swap {
    const char* name;
    std::function<void(SandboxMachine&)> change;  // made as the first file is removed
    std::function<void(SandboxMachine&)> check;
};

// A deleter of a whole folder: what it counted (none for the uncounted whole-tree removal), or its error.
struct Deleter {
    const char* name;
    std::function<std::expected<std::optional<pd::DeletionProgress>, std::string>(const WindowsPath&)> run;
};

const std::vector<Deleter>& deleters() {
    static const std::vector<Deleter> all = {
        {"contents",
         [](const WindowsPath& path) -> std::expected<std::optional<pd::DeletionProgress>, std::string> {
             auto cleaned = pd::clean_directory_contents(*quillfern::core::filesystem::file_system(), path, {}, true);
             if (!cleaned) return std::unexpected(cleaned.error().error.text());
             return cleaned->progress;
         }},
        {"tree",
         [](const WindowsPath& path) -> std::expected<std::optional<pd::DeletionProgress>, std::string> {
             pd::DeletionProgress progress;
             auto deleted = pd::delete_directory_tree(*quillfern::core::filesystem::file_system(), path, {}, progress);
             if (!deleted) return std::unexpected(deleted.error().text());
             return progress;
         }},
        {"whole tree",
         [](const WindowsPath& path) -> std::expected<std::optional<pd::DeletionProgress>, std::string> {
             pd::DeletionProgress progress;
             auto removed = pd::remove_tree(*quillfern::core::filesystem::file_system(), path, progress);
             if (!removed) return std::unexpected(removed.error().text());
             return std::nullopt;
         }},
    };
    return all;
}

}  // namespace

TEST(TreeDeletionThroughHandle, AFolderMovedWhileItIsEmptiedNeverLeadsOutsideIt) {
    const std::vector<Swap> swaps = {
        {"moved out of the drive, a link to it left in its place",
         [](SandboxMachine& m) {
             stdfs::create_directories(m.root() / "outside");
             stdfs::rename(m.host_path(R"(C:\t\cache)"), m.root() / "outside" / "cache");
             stdfs::create_directory_symlink(m.root() / "outside" / "cache", m.host_path(R"(C:\t)") / "cache");
         },
         [](SandboxMachine& m) { EXPECT_EQ(files_in(m.root() / "outside" / "cache"), 10u); }},
        {"moved out of the drive, nothing in its place",
         [](SandboxMachine& m) {
             stdfs::create_directories(m.root() / "outside");
             stdfs::rename(m.host_path(R"(C:\t\cache)"), m.root() / "outside" / "cache");
         },
         [](SandboxMachine& m) { EXPECT_EQ(files_in(m.root() / "outside" / "cache"), 10u); }},
        {"moved inside the drive, another folder with namesakes in its place",
         [](SandboxMachine& m) {
             stdfs::rename(m.host_path(R"(C:\t\cache)"), m.host_path(R"(C:\t)") / "moved");
             for (int i = 0; i < 10; ++i) m.write_file(fmt::format(R"(C:\t\cache\f{:04}.bin)", i), "namesake");
         },
         [](SandboxMachine& m) {
             EXPECT_EQ(files_in(m.host_path(R"(C:\t\cache)")), 10u);  // the namesakes stay
             for (int i = 0; i < 10; ++i) EXPECT_EQ(m.read_file(fmt::format(R"(C:\t\cache\f{:04}.bin)", i)), "namesake");
         }},
    };
    for (const auto& deleter : deleters()) {
        for (const auto& swap : swaps) {
            SCOPED_TRACE(fmt::format("{}: {}", deleter.name, swap.name));
            SandboxMachine machine;
            for (int i = 0; i < 10; ++i) machine.write_file(fmt::format(R"(C:\t\cache\f{:04}.bin)", i), "cached");
            machine.faults().add(FaultRule::run("delete_file", R"(C:\t\cache\f0000.bin)", [&] { swap.change(machine); }).only(1));
            (void)deleter.run(WindowsPath(R"(C:\t\cache)"));
            swap.check(machine);
        }
    }
}

TEST(TreeDeletionThroughHandle, ListedFilesGoThroughTheHandleAndTheRestByPath) {
    for (const auto& deleter : deleters()) {
        SCOPED_TRACE(deleter.name);
        SandboxMachine machine;
        for (int i = 0; i < 6; ++i) machine.write_file(fmt::format(R"(C:\t\cache\f{:04}.bin)", i), std::string(10, 'x'));
        machine.write_file(R"(C:\t\cache\sub\deep.bin)", std::string(7, 'x'));
        // f0003 is replaced after the listing by another file (other identity, same name); f0004 is
        // made read-only: both are taken by path, which removes them as before.
        machine.faults().add(FaultRule::run("delete_file", R"(C:\t\cache\f0000.bin)", [&] {
            stdfs::rename(machine.host_path(R"(C:\t\cache\f0003.bin)"), machine.host_path(R"(C:\t)") / "kept.bin");
            machine.write_file(R"(C:\t\cache\f0003.bin)", std::string(3, 'y'));
        }).only(1));
        ASSERT_TRUE(quillfern::core::filesystem::file_system()->set_file_attributes(WindowsPath(R"(C:\t\cache\f0004.bin)"), 0x1));
        const auto paths_before = machine.faults().calls("create_file");
        auto deleted = deleter.run(WindowsPath(R"(C:\t\cache)"));
        ASSERT_TRUE(deleted) << deleted.error();
        if (*deleted) {
            EXPECT_EQ((*deleted)->affected_item_count, 7u);
            EXPECT_EQ((*deleted)->released_bytes, 10u * 4 + 3 + 10 + 7);
        }
        EXPECT_FALSE(machine.exists(R"(C:\t\cache)"));
        EXPECT_TRUE(machine.exists(R"(C:\t\kept.bin)"));
        // Opens by path: the folder, f0003, f0004 (examined, then opened to clear read-only), the
        // subfolder and its file; not one per plain file.
        EXPECT_LT(machine.faults().calls("create_file") - paths_before, 12u);
    }
}

}  // namespace tree_deletion_handle_test
