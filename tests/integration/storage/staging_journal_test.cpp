// The deletion journal: an item a process moved into its staging folder and never deleted, because
// the process died in between, goes back under its own name at the next start; never over an item
// that took the name meanwhile, and never for a process that still runs.
#include "core/storage/staging_journal.hpp"

#include "core/storage/deletion_operation.hpp"
#include "core/storage/permanent_delete.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace pd = quillfern::core::storage::permanent_delete;
namespace journal = quillfern::core::storage::staging_journal;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

namespace {

const std::string item = R"(C:\data\report.tmp)";

quillfern::core::filesystem::FileSystem& files() { return *quillfern::core::filesystem::file_system(); }

std::vector<std::filesystem::path> staging_folders(const SandboxMachine& machine) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(machine.host_path(R"(C:\data)")))
        if (entry.path().filename().string().starts_with(pd::staging_prefix)) found.push_back(entry.path());
    return found;
}

// A process of its own that journals its deletions, stages the item and dies before deleting it.
void die_after_staging(SandboxMachine& machine, const std::filesystem::path& runtime) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!journal::open(runtime)) ::_exit(2);
        machine.faults().add(FaultRule::run("delete_file", R"(C:\data)", [] { ::_exit(0); }).and_below());
        auto target = pd::open_target(files(), WindowsPath(item));
        if (target) (void)pd::require_file_or_directory(std::move(*target));
        ::_exit(3);  // not reached: the staged deletion ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

TEST(StagingJournal, WhatADeadProcessLeftStagedGoesBack) {
    struct Case {
        const char* name;
        std::function<void(SandboxMachine&)> meanwhile;  // between the death and the next start
        journal::SweepOutcome outcome;
        std::string at_the_name;  // what the item's name holds after the sweep
        std::size_t staging_left;
    };
    const std::vector<Case> cases{
        {"nothing else happened", [](SandboxMachine&) {}, {1, 0}, "report", 0},
        {"another item took the name", [](SandboxMachine& machine) { machine.write_file(item, "newer"); }, {0, 1}, "newer", 1},
        {"the staging folder was emptied by hand",
         [](SandboxMachine& machine) {
             for (const auto& folder : staging_folders(machine)) std::filesystem::remove(folder / pd::staged_name);
         },
         {1, 0}, "", 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        machine.write_file(item, "report");
        const auto runtime = machine.root() / "runtime";
        die_after_staging(machine, runtime);
        ASSERT_FALSE(machine.exists(item));
        ASSERT_EQ(staging_folders(machine).size(), 1u);
        c.meanwhile(machine);

        EXPECT_EQ(journal::restore_abandoned(files(), runtime), c.outcome);
        EXPECT_EQ(machine.exists(item) ? machine.read_file(item) : "", c.at_the_name);
        EXPECT_EQ(staging_folders(machine).size(), c.staging_left);
        // A journal with nothing left goes; one with an item still staged stays for the next start.
        std::size_t journals = 0;
        for (const auto& entry : std::filesystem::directory_iterator(runtime)) journals += entry.path().extension() == ".journal";
        EXPECT_EQ(journals, c.outcome.left);
    }
}

TEST(StagingJournal, AJournalItsProcessHoldsIsLeftAlone) {
    SandboxMachine machine;
    machine.write_file(item, "report");
    const auto runtime = machine.root() / "runtime";
    ASSERT_TRUE(journal::open(runtime));
    const WindowsPath staging(R"(C:\data\.quillfern-delete-1-1)");
    ASSERT_TRUE(files().create_directory(staging));
    {
        const journal::Pending pending(files(), staging, WindowsPath(item));
        ASSERT_TRUE(files().move_file(WindowsPath(item), staging.join(WindowsPath(pd::staged_name)), 0));
        EXPECT_EQ(journal::restore_abandoned(files(), runtime), journal::SweepOutcome{});
        EXPECT_FALSE(machine.exists(item));
        ASSERT_TRUE(files().delete_file(staging.join(WindowsPath(pd::staged_name))));
        ASSERT_TRUE(files().remove_directory(staging));
    }
    // Nothing is pending any more: the journal is empty.
    journal::close();
    EXPECT_EQ(std::filesystem::file_size(runtime / fmt::format("staged-{}.journal", ::getpid())), 0u);
}

TEST(StagingJournal, AnOperationThatDiesPartWayPutsBackOnlyTheItemItHadStaged) {
    // The items of one folder share a staging folder in one operation: two are deleted, the third
    // is staged when the process dies.
    SandboxMachine machine;
    for (int i = 0; i < 3; ++i) machine.write_file(fmt::format(R"(C:\data\f{}.tmp)", i), fmt::format("item {}", i));
    const auto runtime = machine.root() / "runtime";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!journal::open(runtime)) ::_exit(2);
        machine.faults().add(FaultRule::run("delete_file", R"(C:\data)", [] { ::_exit(0); }).and_below().after(2));
        const pd::DeletionOperation operation(files());
        for (int i = 0; i < 3; ++i) {
            auto target = pd::open_target(files(), WindowsPath(fmt::format(R"(C:\data\f{}.tmp)", i)));
            if (!target || !pd::require_file_or_directory(std::move(*target), 6, 1)) ::_exit(3);
        }
        ::_exit(4);  // not reached: the third deletion ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    ASSERT_EQ(staging_folders(machine).size(), 1u);

    EXPECT_EQ(journal::restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0}));
    EXPECT_FALSE(machine.exists(R"(C:\data\f0.tmp)"));
    EXPECT_FALSE(machine.exists(R"(C:\data\f1.tmp)"));
    EXPECT_EQ(machine.read_file(R"(C:\data\f2.tmp)"), "item 2");
    EXPECT_TRUE(staging_folders(machine).empty());
}
