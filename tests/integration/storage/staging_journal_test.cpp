// The deletion journal: an item a process moved into its staging folder and never deleted, because
// the process died in between, goes back under its own name at the next start; never over an item
// that took the name meanwhile, and never for a process that still runs.
#include "core/storage/staging_journal.hpp"

#include "core/storage/deletion_operation.hpp"
#include "core/shared/log.hpp"
#include "core/storage/permanent_delete.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>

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
            if (!target || !pd::require_file_or_directory(std::move(*target))) ::_exit(3);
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

namespace {

std::string read_host(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_host(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

}  // namespace

TEST(StagingJournal, OnlyAnEntryTheEngineCouldHaveWrittenIsReplayed) {
    // A journal of an ended process 1, planted or damaged: each row is its one entry. What is
    // refused stays listed (and logged); the user's items and what the entry names stay as they are.
    struct Case {
        const char* name;
        std::string staging;
        std::string original;
        journal::SweepOutcome outcome;
        std::string created;  // the original the entry names: present afterwards only when replayed
    };
    const std::string ssh_keys = R"(C:\Users\alice\.ssh\authorized_keys)";
    const std::vector<Case> cases{
        {"a user's folder as the staging directory", R"(C:\Users\alice\proj)", R"(C:\Data\out)", {0, 0, 1}, R"(C:\Data\out)"},
        {"an original in another folder", R"(C:\Data\.quillfern-delete-1-0)", ssh_keys, {0, 0, 1}, ssh_keys},
        {"the same in device form", R"(\\.\C:\Data\.quillfern-delete-1-0)", R"(\\.\C:\Users\alice\.ssh\authorized_keys)", {0, 0, 1}, ssh_keys},
        {"another process's staging name", R"(C:\Data\.quillfern-delete-2-0)", R"(C:\Data\out)", {0, 0, 1}, R"(C:\Data\out)"},
        {"a relative path", R"(Data\.quillfern-delete-1-0)", R"(Data\out)", {0, 0, 1}, R"(C:\Data\out)"},
        {"a link on the way", R"(C:\Data\via\.quillfern-delete-1-0)", R"(C:\Data\via\authorized_keys)", {0, 0, 1}, ssh_keys},
        {"an entry the engine wrote", R"(C:\Data\.quillfern-delete-1-0)", R"(C:\Data\out)", {1, 0, 0}, R"(C:\Data\out)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        machine.write_file(R"(C:\Users\alice\proj\target\main.rs)", "fn main() {}");
        machine.write_file(R"(C:\Users\alice\.ssh\known_hosts)", "hosts");
        for (const auto* staging : {R"(C:\Data\.quillfern-delete-1-0)", R"(C:\Data\.quillfern-delete-2-0)",
                                    R"(C:\Users\alice\.ssh\.quillfern-delete-1-0)"})
            machine.write_file(std::string(staging) + R"(\target)", "ssh-ed25519 planted");
        machine.make_symlink(R"(C:\Data\via)", machine.host_path(R"(C:\Users\alice\.ssh)").string());
        const auto runtime = machine.root() / "runtime";
        const std::string line = "+" + c.staging + "\t" + c.original + "\n";
        write_host(runtime / "staged-1.journal", line);

        quillfern::core::log::ScopedCapture capture;
        EXPECT_EQ(journal::restore_abandoned(files(), runtime), c.outcome);
        const bool replayed = c.outcome.restored == 1;
        EXPECT_EQ(machine.exists(c.created), replayed);
        EXPECT_EQ(machine.read_file(R"(C:\Users\alice\proj\target\main.rs)"), "fn main() {}");
        EXPECT_EQ(capture->matching("permanent_delete_journal_entry_refused").size(), replayed ? 0u : 1u);
        if (replayed) {
            EXPECT_FALSE(std::filesystem::exists(runtime / "staged-1.journal"));
        } else {
            EXPECT_EQ(read_host(runtime / "staged-1.journal"), line);
        }
    }
}

TEST(StagingJournal, ARunWithTheIdOfAnEarlierOneLeavesItsJournalAlone) {
    // An earlier process with this process's id (as every first process of a container has) left
    // an item staged whose name another item took meanwhile.
    SandboxMachine machine;
    const auto runtime = machine.root() / "runtime";
    const std::string staging = fmt::format(R"(C:\data\.quillfern-delete-{}-1)", ::getpid());
    machine.write_file(staging + R"(\target)", "report");
    machine.write_file(item, "newer");
    const auto earlier = runtime / fmt::format("staged-{}.journal", ::getpid());
    const std::string listed = "+" + staging + "\t" + item + "\n";
    write_host(earlier, listed);

    EXPECT_EQ(journal::restore_abandoned(files(), runtime), (journal::SweepOutcome{0, 1, 0}));
    ASSERT_TRUE(journal::open(runtime));
    EXPECT_EQ(read_host(earlier), listed);
    journal::close();

    // Once the name is free again, the next start puts the item back.
    ASSERT_TRUE(files().delete_file(WindowsPath(item)));
    EXPECT_EQ(journal::restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0, 0}));
    EXPECT_EQ(machine.read_file(item), "report");
    EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

TEST(StagingJournal, AnEntryThatStaysPendingNeitherGrowsTheJournalNorIsLost) {
    SandboxMachine machine;
    machine.write_file(item, "report");
    const auto runtime = machine.root() / "runtime";
    ASSERT_TRUE(journal::open(runtime));
    const auto own = runtime / fmt::format("staged-{}.journal", ::getpid());
    // One item staged whose deletion never finishes (its staging directory stays) ...
    const WindowsPath stuck(fmt::format(R"(C:\data\.quillfern-delete-{}-1)", ::getpid()));
    ASSERT_TRUE(files().create_directory(stuck));
    {
        const journal::Pending pending(files(), stuck, WindowsPath(item));
        ASSERT_TRUE(files().move_file(WindowsPath(item), stuck.join(WindowsPath(pd::staged_name)), 0));
    }
    // ... and many deletions after it: the journal stays about as small as what is pending.
    for (int i = 2; i < 2500; ++i) {
        const WindowsPath staging(fmt::format(R"(C:\data\.quillfern-delete-{}-{})", ::getpid(), i));
        ASSERT_TRUE(files().create_directory(staging));
        const journal::Pending pending(files(), staging, WindowsPath(fmt::format(R"(C:\data\file-{}.tmp)", i)));
        ASSERT_TRUE(files().remove_directory(staging));
    }
    EXPECT_LT(std::filesystem::file_size(own), 96u << 10);
    journal::close();
    EXPECT_EQ(journal::restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0, 0}));
    EXPECT_EQ(machine.read_file(item), "report");

    // A journal that an earlier version let grow past any reading limit is still read to its end.
    machine.write_file(item, "second");
    ASSERT_TRUE(files().create_directory(stuck));
    ASSERT_TRUE(files().move_file(WindowsPath(item), stuck.join(WindowsPath(pd::staged_name)), 0));
    {
        std::ofstream out(own, std::ios::binary);
        out << "+" << stuck.text() << "\t" << item << "\n";
        const std::string done = fmt::format("+{0}\t{1}\n-{0}\n", R"(C:\data\.quillfern-delete-1-2)", R"(C:\data\other.tmp)");
        for (std::uint64_t written = 0; written <= (65ull << 20); written += done.size()) out << done;
    }
    EXPECT_EQ(journal::restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0, 0}));
    EXPECT_EQ(machine.read_file(item), "second");
}
