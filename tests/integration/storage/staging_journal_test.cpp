// The deletion journal: an item a process moved into its staging folder and never deleted, because
// the process died in between, goes back under its own name at the next start; never over an item
// that took the name meanwhile, and never for a process that still runs.
#include "core/storage/staging_journal.hpp"

#include "core/storage/deletion_operation.hpp"
#include "core/shared/log.hpp"
#include "core/storage/permanent_delete.hpp"
#include "core/shared/unique_fd.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/loop_volume.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stop_token>

namespace quillfern::core::storage::staging_journal {

// How a failed comparison shows an outcome.
void PrintTo(const SweepOutcome& outcome, std::ostream* out) {
    *out << "{restored " << outcome.restored << ", left " << outcome.left << ", refused " << outcome.refused << ", gone " << outcome.gone;
    for (const auto& each : outcome.beside) *out << ", " << each.original << " as " << each.restored_as;
    *out << "}";
}

}  // namespace quillfern::core::storage::staging_journal

namespace staging_journal_test {

namespace pd = quillfern::core::storage::permanent_delete;
namespace journal = quillfern::core::storage::staging_journal;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

namespace {

const std::string item = R"(C:\data\report.tmp)";

quillfern::core::filesystem::FileSystem& files() { return *quillfern::core::filesystem::file_system(); }

// A whole start's settling of the journals of ended processes: taken, searched, and finished as
// once the records they name are written.
journal::SweepOutcome restore_abandoned(quillfern::core::filesystem::FileSystem& files, const std::filesystem::path& runtime,
                                        std::stop_token stop = {}) {
    auto abandoned = journal::Abandoned::take(files, runtime);
    auto outcome = abandoned.search(files, stop);
    abandoned.finish();
    return outcome;
}

std::vector<std::filesystem::path> staging_folders(const SandboxMachine& machine) {
    std::vector<std::filesystem::path> found;
    for (const auto& entry : std::filesystem::directory_iterator(machine.host_path(R"(C:\data)")))
        if (entry.path().filename().string().starts_with(pd::staging_prefix)) found.push_back(entry.path());
    return found;
}

std::string read_host(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

void write_host(const std::filesystem::path& path, std::string_view bytes) {
    std::filesystem::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << bytes;
}

// Rewrites the journals in `runtime` as an earlier build wrote them: each recorded file index without
// its sequence number (the high 16 bits). False when no index had one.
bool drop_sequence_numbers(const std::filesystem::path& runtime) {
    bool dropped = false;
    for (const auto& journal : std::filesystem::directory_iterator(runtime)) {
        std::istringstream lines(read_host(journal.path()));
        std::string rewritten;
        for (std::string line; std::getline(lines, line);) {
            const auto colon = line.rfind(':');
            if (line.starts_with('=') && colon != std::string::npos) {
                const std::uint64_t index = std::stoull(line.substr(colon + 1));
                dropped = dropped || (index >> 48) != 0;
                line = fmt::format("{}{}", line.substr(0, colon + 1), index & ((1ull << 48) - 1));
            }
            rewritten += line + "\n";
        }
        write_host(journal.path(), rewritten);
    }
    return dropped;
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
        // Goes back beside it, under a free name (see ATakenNameSendsTheItemBesideIt).
        {"another item took the name", [](SandboxMachine& machine) { machine.write_file(item, "newer"); },
         {1, 0, 0, 0, {{R"(\\?\C:\data\report.tmp)", R"(\\?\C:\data\report (2).tmp)"}}}, "newer", 0},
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

        EXPECT_EQ(restore_abandoned(files(), runtime), c.outcome);
        EXPECT_EQ(machine.exists(item) ? machine.read_file(item) : "", c.at_the_name);
        EXPECT_EQ(staging_folders(machine).size(), c.staging_left);
        // A journal with nothing left goes; one with an item still staged stays for the next start.
        std::size_t journals = 0;
        for (const auto& entry : std::filesystem::directory_iterator(runtime)) journals += entry.path().extension() == ".journal";
        EXPECT_EQ(journals, c.outcome.left);
    }
}

// The folder of a staged item is moved (and a look-alike takes its path): the staging folder is
// followed through what the journal keeps, and the item goes back into its own folder, never into
// the look-alike. Each row moves the folder at another moment.
TEST(StagingJournal, AStagedItemWhoseFolderMovedIsPutBackInItsOwnFolder) {
    const std::string moved_item = R"(C:\data.away\report.tmp)";
    auto swap = [](SandboxMachine& machine) {
        std::filesystem::rename(machine.host_path(R"(C:\data)"), machine.host_path(R"(C:\data.away)"));
        machine.write_file(R"(C:\data\look-alike.txt)", "look-alike");
    };
    struct Case {
        const char* name;
        bool engine_sees_it;  // moved while the deleting process still runs, else after it died
    };
    for (const Case& c : {Case{"moved after the process died", false}, Case{"moved while the item could not be put back", true}}) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        machine.write_file(item, "report");
        const auto runtime = machine.root() / "runtime";
        if (!c.engine_sees_it) {
            die_after_staging(machine, runtime);
            swap(machine);
        } else {
            // The removal fails; meanwhile the folder moves and a new file takes the item's name in
            // it, so the item stays staged, and its entry follows the staging folder.
            ASSERT_TRUE(journal::open(runtime));
            auto rule = FaultRule::fail("delete_file", R"(C:\data)", 5).and_below().only(1);
            rule.action = [&] {
                swap(machine);
                machine.write_file(moved_item, "newcomer");
            };
            machine.faults().add(rule);
            auto target = pd::open_target(files(), WindowsPath(item));
            ASSERT_TRUE(target);
            auto result = pd::require_file_or_directory(std::move(*target));
            ASSERT_FALSE(result);
            EXPECT_TRUE(result.error().message.starts_with("the item could not be restored automatically")) << result.error().message;
            EXPECT_EQ(result.error().released_bytes, 0u);
            journal::close();
            ASSERT_TRUE(files().delete_file(WindowsPath(moved_item)));
        }
        EXPECT_EQ(restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0}));
        EXPECT_EQ(machine.read_file(moved_item), "report");
        EXPECT_FALSE(machine.exists(item));
        EXPECT_EQ(machine.read_file(R"(C:\data\look-alike.txt)"), "look-alike");
        for (const auto& entry : std::filesystem::directory_iterator(machine.host_path(R"(C:\data.away)")))
            EXPECT_FALSE(entry.path().filename().string().starts_with(pd::staging_prefix)) << entry.path();
    }
}

// The journal keeps the staging folder's identity: a start-up finds the folder wherever it went on
// the volume and puts the item back beside it; a folder that only took the staging folder's name,
// or the staging folder under another name, is never taken for it (nothing is taken from a folder
// that does not bear its staging name), and an entry whose folder is nowhere after a search of the
// whole volume is dropped. An entry of an earlier build, whose file index has no sequence number,
// is known by the record number alone, under the same conditions.
TEST(StagingJournal, TheStagingFolderIsKnownByItsIdentity) {
    namespace stdfs = std::filesystem;
    struct Case {
        const char* name;
        std::function<void(SandboxMachine&, const stdfs::path& staging)> meanwhile;
        journal::SweepOutcome outcome;
        std::string restored_at;  // where the item is afterwards; empty: nowhere
        std::string kept;         // a folder (host path below the drive) that still holds the item
        bool earlier_build = false;  // the journal's file index without its sequence number
    };
    // Made beside the staging folder while that still exists, so that it is another folder (a host
    // folder made after one was removed may take its number).
    const auto foreign_beside = [](const stdfs::path& staging) {
        const stdfs::path foreign = staging.parent_path() / "foreign";
        stdfs::create_directory(foreign);
        std::ofstream(foreign / pd::staged_name) << "foreign";
        return foreign;
    };
    const std::vector<Case> cases{
        {"moved elsewhere on the volume",
         [](SandboxMachine& machine, const stdfs::path& staging) {
             stdfs::create_directories(machine.host_path(R"(C:\elsewhere\deep)"));
             stdfs::rename(staging, machine.host_path(R"(C:\elsewhere\deep)") / staging.filename());
         },
         {1, 0}, R"(C:\elsewhere\deep\report.tmp)", ""},
        {"moved away, a foreign folder at its name",
         [&](SandboxMachine& machine, const stdfs::path& staging) {
             stdfs::create_directories(machine.host_path(R"(C:\other)"));
             const stdfs::path foreign = foreign_beside(staging);
             stdfs::rename(staging, machine.host_path(R"(C:\other)") / staging.filename());
             stdfs::rename(foreign, staging);
         },
         {1, 0}, R"(C:\other\report.tmp)", ""},
        {"renamed and moved elsewhere on the volume",
         [](SandboxMachine& machine, const stdfs::path& staging) {
             stdfs::create_directories(machine.host_path(R"(C:\elsewhere\deep)"));
             stdfs::rename(staging, machine.host_path(R"(C:\elsewhere\deep\stash)"));
         },
         {0, 0, 0, 1}, "", R"(elsewhere/deep/stash)"},
        {"gone, a foreign folder at its name",
         [&](SandboxMachine&, const stdfs::path& staging) {
             const stdfs::path foreign = foreign_beside(staging);
             stdfs::remove_all(staging);
             stdfs::rename(foreign, staging);
         },
         {0, 0, 0, 1}, "", ""},
        // An earlier build recorded file indexes without their sequence number; the record number
        // alone then knows the folder, as far as it bears its staging name and holds only the item.
        {"an earlier build's entry, the folder in place", [](SandboxMachine&, const stdfs::path&) {}, {1, 0}, item, "", true},
        {"an earlier build's entry, the folder moved elsewhere on the volume",
         [](SandboxMachine& machine, const stdfs::path& staging) {
             stdfs::create_directories(machine.host_path(R"(C:\elsewhere\deep)"));
             stdfs::rename(staging, machine.host_path(R"(C:\elsewhere\deep)") / staging.filename());
         },
         {1, 0}, R"(C:\elsewhere\deep\report.tmp)", "", true},
        {"an earlier build's entry, a folder of its number under another name",
         [](SandboxMachine& machine, const stdfs::path& staging) { stdfs::rename(staging, machine.host_path(R"(C:\data\stash)")); },
         {0, 0, 0, 1}, "", "data/stash", true},
        {"an earlier build's entry, a folder of its number at its name holding more",
         [](SandboxMachine&, const stdfs::path& staging) {
             std::ofstream(staging / pd::staged_name) << "foreign";
             std::ofstream(staging / "notes.txt") << "notes";
         },
         {0, 1}, "", "", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        machine.write_file(item, "report");
        const auto runtime = machine.root() / "runtime";
        die_after_staging(machine, runtime);
        const auto staging = staging_folders(machine);
        ASSERT_EQ(staging.size(), 1u);
        if (c.earlier_build && !drop_sequence_numbers(runtime))
            GTEST_SKIP() << "the host file system keeps no birth times, so file indexes carry no sequence number";
        c.meanwhile(machine, staging[0]);

        quillfern::core::log::ScopedCapture capture;
        EXPECT_EQ(restore_abandoned(files(), runtime), c.outcome);
        EXPECT_EQ(machine.exists(item), c.restored_at == item);
        if (!c.restored_at.empty()) EXPECT_EQ(machine.read_file(c.restored_at), "report");
        EXPECT_FALSE(stdfs::exists(machine.host_path(R"(C:\elsewhere\deep)") / staging[0].filename()));
        EXPECT_FALSE(stdfs::exists(machine.host_path(R"(C:\other)") / staging[0].filename()));
        if (!c.kept.empty()) EXPECT_EQ(read_host(machine.host_path("C:\\") / c.kept / pd::staged_name), "report");
        // The foreign folder stays as it is.
        if (stdfs::exists(staging[0])) EXPECT_EQ(read_host(staging[0] / pd::staged_name), "foreign");
        EXPECT_EQ(capture->matching("permanent_delete_staging_gone").size(), c.outcome.gone);
        EXPECT_EQ(stdfs::exists(runtime) && !stdfs::is_empty(runtime), c.outcome.left > 0) << "the journal lists only what is left";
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
        EXPECT_EQ(restore_abandoned(files(), runtime), journal::SweepOutcome{});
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

    EXPECT_EQ(restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0}));
    EXPECT_FALSE(machine.exists(R"(C:\data\f0.tmp)"));
    EXPECT_FALSE(machine.exists(R"(C:\data\f1.tmp)"));
    EXPECT_EQ(machine.read_file(R"(C:\data\f2.tmp)"), "item 2");
    EXPECT_TRUE(staging_folders(machine).empty());
}

// An operation that names itself keeps every item it started to move on record in its journal, each
// with its part and what it frees, however long the journal grows: a process that dies part-way
// leaves the next start the whole list, the item it had staged going back as ever.
TEST(StagingJournal, ANamedOperationLeavesEveryItemItStartedToMove) {
    constexpr int count = 600;  // past the length at which a journal is compacted
    SandboxMachine machine;
    for (int i = 0; i < count; ++i) machine.write_file(fmt::format(R"(C:\data\f{}.tmp)", i), std::string(static_cast<std::size_t>(i % 3 + 1) * 4096, 'x'));
    const auto runtime = machine.root() / "runtime";
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!journal::open(runtime)) ::_exit(2);
        machine.faults().add(FaultRule::run("delete_file", R"(C:\data)", [] { ::_exit(0); }).and_below().after(count - 1));
        journal::Naming naming("large-files-7-1700000000000");
        naming.set_part("rule.a");
        const pd::DeletionOperation operation(files());
        for (int i = 0; i < count; ++i) {
            if (i == count / 2) naming.set_part("rule.b");
            auto target = pd::open_target(files(), WindowsPath(fmt::format(R"(C:\data\f{}.tmp)", i)));
            if (!target || !pd::require_file_or_directory(std::move(*target))) ::_exit(3);
        }
        ::_exit(4);  // not reached: the last deletion ends the process
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);

    const auto named = journal::named_items(runtime);
    ASSERT_EQ(named.size(), static_cast<std::size_t>(count));
    for (int i = 0; i < count; ++i) {
        const auto& each = named[static_cast<std::size_t>(i)];
        EXPECT_EQ(each.operation, "large-files-7-1700000000000");
        EXPECT_EQ(each.part, i < count / 2 ? "rule.a" : "rule.b");
        EXPECT_TRUE(each.path.ends_with(fmt::format(R"(\data\f{}.tmp)", i))) << each.path;
        EXPECT_EQ(each.bytes, static_cast<std::uint64_t>(i % 3 + 1) * 4096);
    }
    // Reading changes nothing: the staged item still goes back.
    EXPECT_EQ(restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0}));
    EXPECT_EQ(machine.read_file(fmt::format(R"(C:\data\f{}.tmp)", count - 1)), std::string(static_cast<std::size_t>((count - 1) % 3 + 1) * 4096, 'x'));
    EXPECT_FALSE(machine.exists(R"(C:\data\f0.tmp)"));
    EXPECT_TRUE(journal::named_items(runtime).empty());
}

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
        EXPECT_EQ(restore_abandoned(files(), runtime), c.outcome);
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
    // an item staged that cannot be put back for now.
    SandboxMachine machine;
    const auto runtime = machine.root() / "runtime";
    const std::string staging = fmt::format(R"(C:\data\.quillfern-delete-{}-1)", ::getpid());
    machine.write_file(staging + R"(\target)", "report");
    const auto refusal = machine.faults().add(FaultRule::fail("rename_by_handle", staging + R"(\target)", 5));
    const auto earlier = runtime / fmt::format("staged-{}.journal", ::getpid());
    const std::string listed = "+" + staging + "\t" + item + "\n";
    write_host(earlier, listed);

    EXPECT_EQ(restore_abandoned(files(), runtime), (journal::SweepOutcome{0, 1, 0}));
    ASSERT_TRUE(journal::open(runtime));
    EXPECT_EQ(read_host(earlier), listed);
    journal::close();

    // Once it can be, the next start puts the item back.
    machine.faults().remove(refusal);
    EXPECT_EQ(restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0, 0}));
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
    EXPECT_EQ(restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0, 0}));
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
    EXPECT_EQ(restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0, 0}));
    EXPECT_EQ(machine.read_file(item), "second");
}

namespace {

// A file system of its own (a small tmpfs) for the runtime folder, that a test can fill.
class SmallDisk {
public:
    SmallDisk() {
        if (::mount("quillfern-test", dir_.path().c_str(), "tmpfs", 0, "size=64k,nr_inodes=32") == 0) mounted_ = true;
    }
    ~SmallDisk() {
        if (mounted_) ::umount2(dir_.path().c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }
    const std::filesystem::path& path() const { return dir_.path(); }

    // Takes every free byte and file entry.
    void fill() const {
        for (int i = 0;; ++i)
            if (!quillfern::core::shared::UniqueFd(::open((path() / fmt::format("entry-{}", i)).c_str(), O_CREAT | O_WRONLY, 0600)).valid())
                break;
        quillfern::core::shared::UniqueFd filler(::open((path() / "entry-0").c_str(), O_WRONLY | O_APPEND));
        const std::string block(4096, 'f');
        while (::write(filler.get(), block.data(), block.size()) > 0) {}
        ASSERT_EQ(errno, ENOSPC);
    }

private:
    quillfern::test::TempDir dir_;
    bool mounted_ = false;
};

// What every journal in the folder holds, by name.
std::map<std::string, std::string> journals_in(const std::filesystem::path& folder) {
    std::map<std::string, std::string> found;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        if (entry.path().extension() == ".journal") found[entry.path().filename().string()] = read_host(entry.path());
    return found;
}

std::size_t staging_folders_below(const std::filesystem::path& folder) {
    std::size_t found = 0;
    for (const auto& entry : std::filesystem::recursive_directory_iterator(folder))
        found += entry.path().filename().string().starts_with(pd::staging_prefix);
    return found;
}

}  // namespace

// An item is staged only once its line is in the journal. Where the line cannot be written, a file
// or an empty folder goes where it stands and a tree stays whole, refused as a full disk; nothing
// is left hidden in a staging folder and the journal keeps no part of a line.
TEST(StagingJournal, AnItemWhoseLineCannotBeWrittenIsNotStaged) {
    struct Case {
        const char* name;
        bool journal_opens;       // before the disk is full
        std::size_t room_left;    // in the journal's last block once the disk is full
    };
    const Case cases[] = {
        {"no room for the line", true, 0},
        {"room for a part of the line", true, 20},
        {"no journal could be opened at start", false, 0},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SmallDisk disk;
        if (!disk.mounted()) GTEST_SKIP() << "a small file system cannot be mounted here";
        struct Close {
            ~Close() { journal::close(); }
        } close_journal;
        SandboxMachine machine;
        for (const char* name : {"x0.bin", "x1.bin", "one.bin"}) machine.write_file(fmt::format(R"(C:\data\{})", name), "12345");
        machine.make_directory(R"(C:\data\empty)");
        for (int i = 0; i < 4; ++i) machine.write_file(fmt::format(R"(C:\data\tree\{}\f{}.bin)", i % 2 ? "a" : "b", i), "abc");
        const auto remove = [](std::string_view path) {
            auto target = pd::open_target(files(), WindowsPath(path));
            return target ? pd::require_file_or_directory(std::move(*target)) : std::unexpected(target.error());
        };

        std::unique_ptr<journal::Pending> padding;
        {
            const pd::DeletionOperation batch(files());
            if (c.journal_opens) {
                ASSERT_TRUE(journal::open(disk.path()));
                ASSERT_TRUE(remove(R"(C:\data\x0.bin)"));  // staged, and its folder kept for the next one
                // A line of another folder that fills the journal's last block but for `room_left` bytes.
                const auto own = disk.path() / fmt::format("staged-{}.journal", ::getpid());
                const std::string staging = fmt::format(R"(C:\elsewhere\.quillfern-delete-{}-900)", ::getpid());
                const std::size_t line = 4096 - std::filesystem::file_size(own) % 4096 - c.room_left;
                padding = std::make_unique<journal::Pending>(
                    files(), WindowsPath(staging), WindowsPath(R"(C:\elsewhere\)" + std::string(line - staging.size() - 16, 'p')));
                ASSERT_EQ(std::filesystem::file_size(own) % 4096, (4096 - c.room_left) % 4096);
            }
            disk.fill();
            if (!c.journal_opens) EXPECT_FALSE(journal::open(disk.path()));
            const auto journaled = journals_in(disk.path());

            auto next = remove(R"(C:\data\x1.bin)");
            ASSERT_TRUE(next) << next.error().message;
            EXPECT_EQ(next->progress, (pd::DeletionProgress{5, 1, true}));
            auto one = remove(R"(C:\data\one.bin)");
            ASSERT_TRUE(one) << one.error().message;
            EXPECT_EQ(one->progress, (pd::DeletionProgress{5, 1, true}));
            auto empty = pd::open_target(files(), WindowsPath(R"(C:\data\empty)"));
            ASSERT_TRUE(empty);
            EXPECT_TRUE(pd::require_directory_for_empty_removal(std::move(*empty)));
            for (const auto& run : std::vector<std::function<pd::DeleteResult<pd::DeletionOutcome>(pd::DeletionTarget)>>{
                     [](pd::DeletionTarget t) { return pd::require_file_or_directory(std::move(t)); },
                     [](pd::DeletionTarget t) { return pd::require_directory_for_tree(std::move(t), {}); },
                     [](pd::DeletionTarget t) { return pd::require_directory_for_contents(std::move(t), {}); }}) {
                auto target = pd::open_target(files(), WindowsPath(R"(C:\data\tree)"));
                ASSERT_TRUE(target);
                auto tree = run(std::move(*target));
                ASSERT_FALSE(tree);
                EXPECT_EQ(tree.error().reason, quillfern::core::shared::CoreErrorReason::DiskFull) << tree.error().message;
                EXPECT_FALSE(tree.error().partial);
            }
            EXPECT_EQ(journals_in(disk.path()), journaled);
        }
        EXPECT_EQ(machine.exists(R"(C:\data\x0.bin)"), !c.journal_opens);
        for (const char* name : {"x1.bin", "one.bin", "empty"}) EXPECT_FALSE(machine.exists(fmt::format(R"(C:\data\{})", name))) << name;
        EXPECT_EQ(machine.read_file(R"(C:\data\tree\b\f2.bin)"), "abc");
        EXPECT_EQ(machine.read_file(R"(C:\data\tree\a\f3.bin)"), "abc");
        EXPECT_EQ(staging_folders_below(machine.host_path(R"(C:\data)")), 0u);
        padding.reset();
    }
}

// A batch reuses one staging folder for the items of a folder. Its journal, cut anywhere inside the
// last line (that of the item the folder holds), never puts that item back under the name of the
// item before.
TEST(StagingJournal, AJournalCutShortPutsNothingBackUnderAnotherName) {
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
        ::_exit(4);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status));
    ASSERT_EQ(WEXITSTATUS(status), 0);
    const auto staging = staging_folders(machine);
    ASSERT_EQ(staging.size(), 1u);
    const auto written = journals_in(runtime);
    ASSERT_EQ(written.size(), 1u);
    const auto& [name, text] = *written.begin();
    const std::string staged = machine.read_file(R"(C:\data\)" + staging[0].filename().string() + R"(\target)");
    ASSERT_EQ(staged, "item 2");

    // Cut inside the last lines, those of the item the folder holds (its identity and its entry).
    // The staging folder is made anew for each cut, and its entry names the new folder's identity.
    const std::size_t last_lines = text.rfind("\n=") + 1;
    ASSERT_GT(last_lines, 0u);
    const std::size_t identity_at = text.find('\t', last_lines) + 1;
    const std::size_t identity_end = text.find('\n', identity_at);
    for (std::size_t offset = 1;; ++offset) {
        std::filesystem::create_directories(staging[0]);
        write_host(staging[0] / pd::staged_name, staged);
        auto folder = files().create_file(WindowsPath(R"(C:\data\)" + staging[0].filename().string()),
                                          quillfern::core::filesystem::OpenRequest::entry_itself());
        ASSERT_TRUE(folder);
        auto facts = files().file_information(*folder);
        ASSERT_TRUE(facts);
        folder->close();
        const std::string lines = text.substr(0, identity_at) + fmt::format("{}:{}", facts->volume_serial, facts->file_index) +
                                    text.substr(identity_end);
        const std::size_t cut = last_lines + offset;
        if (cut > lines.size()) {
            std::filesystem::remove_all(staging[0]);
            break;
        }
        SCOPED_TRACE(fmt::format("cut at {} of {} bytes", cut, lines.size()));
        write_host(runtime / name, lines.substr(0, cut));
        (void)restore_abandoned(files(), runtime);
        EXPECT_FALSE(machine.exists(R"(C:\data\f0.tmp)"));
        EXPECT_FALSE(machine.exists(R"(C:\data\f1.tmp)"));
        // Put back only under its own name (the whole journal names it).
        if (cut == lines.size()) EXPECT_EQ(machine.read_file(R"(C:\data\f2.tmp)"), "item 2");
        if (machine.exists(R"(C:\data\f2.tmp)")) {
            EXPECT_EQ(machine.read_file(R"(C:\data\f2.tmp)"), "item 2");
            std::filesystem::remove(machine.host_path(R"(C:\data\f2.tmp)"));
        }
        std::filesystem::remove_all(staging[0]);
        std::filesystem::remove(runtime / name);
    }
}

namespace {

// The identity a journal records for the folder at `path`, as it is now.
std::string identity_of(const std::string& path) {
    auto folder = files().create_file(WindowsPath(path), quillfern::core::filesystem::OpenRequest::entry_itself());
    if (!folder) return {};
    auto facts = files().file_information(*folder);
    return facts ? fmt::format("{}:{}", facts->volume_serial, facts->file_index) : std::string();
}

// The lines of one entry with its staging folder's identity.
std::string listed(const std::string& staging, const std::string& original, const std::string& identity) {
    return fmt::format("={0}\t{2}\n+{0}\t{1}\n", staging, original, identity);
}

// A staging folder of an ended process holding `content` as its item, listed with its identity in
// that process's journal.
void plant(SandboxMachine& machine, const std::filesystem::path& runtime, const std::string& journal_name,
           const std::string& staging, const std::string& original, const std::string& content) {
    machine.write_file(staging + R"(\target)", content);
    std::filesystem::create_directories(runtime);
    std::ofstream(runtime / journal_name, std::ios::binary | std::ios::app) << listed(staging, original, identity_of(staging));
}

}  // namespace

// A folder that took the staging folder's file index (a folder made after the staging folder was
// removed takes its number where a file system hands numbers out again), or one at the staging
// folder's name that holds more than its item, is never taken for it: nothing is moved out of it,
// and it stays.
TEST(StagingJournal, AFolderTheEngineDidNotMakeIsNeverTakenForTheStagingFolder) {
    const std::string staging = R"(C:\Data\x\.quillfern-delete-1-1)";
    const std::string original = R"(C:\Data\x\f013.tmp)";
    struct Case {
        const char* name;
        std::string holder;  // the folder whose identity the journal lists
        std::vector<std::pair<std::string, std::string>> files;  // in it
        journal::SweepOutcome outcome;
    };
    const std::vector<Case> cases{
        {"a project folder that took its number", R"(C:\Data\x\proj)",
         {{R"(target\main.rs)", "fn main() {}"}, {"Cargo.toml", "[package]"}}, {0, 0, 0, 1}},
        {"a folder holding only a target folder that took its number", R"(C:\Data\x\proj)", {{R"(target\main.rs)", "fn main() {}"}},
         {0, 0, 0, 1}},
        {"an empty folder that took its number", R"(C:\Data\x\inbox)", {}, {0, 0, 0, 1}},
        {"the staging folder holding more than its item", staging, {{"target", "staged"}, {"notes.txt", "mine"}}, {0, 1, 0, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        machine.make_directory(c.holder);
        for (const auto& [name, content] : c.files) machine.write_file(c.holder + "\\" + name, content);
        const auto runtime = machine.root() / "runtime";
        write_host(runtime / "staged-1.journal", listed(staging, original, identity_of(c.holder)));

        EXPECT_EQ(restore_abandoned(files(), runtime), c.outcome);
        EXPECT_FALSE(machine.exists(original));
        EXPECT_TRUE(machine.exists(c.holder));
        for (const auto& [name, content] : c.files) EXPECT_EQ(machine.read_file(c.holder + "\\" + name), content) << name;
    }
}

namespace {

// A small ext4 file system made with 128-byte inodes, which keep no birth time (file indexes then
// carry no sequence number, and a freed number is handed out again at once), in an image mounted
// in a temporary folder for the life of the object; the sandbox machines made while it lives keep
// their drives on it. Unavailable (with the reason) where it cannot be made or mounted.
class NoBirthTimeVolume : public quillfern::tests::LoopVolume {
public:
    NoBirthTimeVolume() : LoopVolume("mkfs.ext4 -q -F -I 128", "e2fsprogs", 32ull << 20) {
        struct statx facts {};
        if (mounted() && ::statx(AT_FDCWD, mount_point().c_str(), 0, STATX_BTIME, &facts) == 0 && (facts.stx_mask & STATX_BTIME) != 0)
            reason_ = "the file system made with 128-byte inodes keeps birth times here";
    }

    // Empty when it is mounted and keeps no birth times.
    std::string unavailable() const { return mounted() ? reason() : reason().empty() ? "not mounted" : reason(); }
};

// A process of its own that journals its deletions and dies at its delete call number `dies_at`
// (1: before the staged item loses anything) while deleting `path`.
void die_deleting(SandboxMachine& machine, const std::filesystem::path& runtime, const std::string& path, std::uint64_t dies_at) {
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        if (!journal::open(runtime)) ::_exit(2);
        machine.faults().add(FaultRule::run("delete_file", R"(C:\data)", [] { ::_exit(0); }).and_below().after(dies_at - 1));
        auto target = pd::open_target(files(), WindowsPath(path));
        if (target) (void)pd::require_file_or_directory(std::move(*target));
        ::_exit(3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(child, &status, 0), child);
    ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace

// On a file system that keeps no birth time, a folder made after the staging folder went takes its
// number at once; bearing its name too, it is still not the staging folder: nothing is moved out
// of it and it is not removed, whatever it holds. The staging folder itself, left by a process
// killed part-way through deleting its item, is still put back.
TEST(StagingJournal, AFolderThatTookTheNumberAndNameWhereNoBirthTimeIsKeptIsNotTheStagingFolder) {
    NoBirthTimeVolume volume;
    if (const auto reason = volume.unavailable(); !reason.empty()) GTEST_SKIP() << reason;
    const std::string tree = R"(C:\data\photos)";
    using Files = std::vector<std::pair<std::string, std::string>>;
    struct Case {
        const char* name;
        std::uint64_t dies_at;         // the delete call the process dies at
        std::optional<Files> replaced;  // the staging folder went and a folder of its number and name holds these
        journal::SweepOutcome outcome;
        std::size_t back;  // the item's files back (each holding its own name), 0: no item there
        // Between the death and the next start, besides: the staging folder and the runtime folder.
        std::function<void(SandboxMachine&, const std::filesystem::path&, const std::filesystem::path&)> meanwhile = {};
        std::string back_at = {};  // where the item comes back; empty: its own path
    };
    const std::vector<Case> cases{
        {"a folder of its number and name holding a target", 1, Files{{"target", "foreign"}}, {0, 0, 0, 1}, 0},
        {"an empty folder of its number and name", 1, Files{}, {0, 0, 0, 1}, 0},
        {"a folder of its number and name with a mark of its own", 1,
         Files{{"target", "foreign"}, {std::string(pd::staging_mark_name), std::string(64, 'a')}}, {0, 0, 0, 1}, 0},
        {"the staging folder, its item untouched", 1, std::nullopt, {1, 0}, 2},
        {"the staging folder, killed part-way through deleting its item", 2, std::nullopt, {1, 0}, 1},
        {"the staging folder, moved elsewhere on the volume", 2, std::nullopt, {1, 0}, 1,
         [](SandboxMachine& machine, const std::filesystem::path& staging, const std::filesystem::path&) {
             std::filesystem::create_directories(machine.host_path(R"(C:\elsewhere)"));
             std::filesystem::rename(staging, machine.host_path(R"(C:\elsewhere)") / staging.filename());
         },
         R"(C:\elsewhere\photos)"},
        // A journal the version before marks wrote: its entry is taken as it was.
        {"the staging folder of an entry written without a mark", 1, std::nullopt, {1, 0}, 2,
         [](SandboxMachine&, const std::filesystem::path& staging, const std::filesystem::path& runtime) {
             std::filesystem::remove(staging / pd::staging_mark_name);
             for (const auto& journal : std::filesystem::directory_iterator(runtime)) {
                 std::istringstream lines(read_host(journal.path()));
                 std::string unmarked;
                 for (std::string line; std::getline(lines, line);)
                     if (!line.starts_with('*')) unmarked += line + "\n";
                 write_host(journal.path(), unmarked);
             }
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto machine = volume.machine();
        machine->write_file(tree + R"(\a.jpg)", "a.jpg");
        machine->write_file(tree + R"(\b.jpg)", "b.jpg");
        const auto runtime = machine->root() / "runtime";
        die_deleting(*machine, runtime, tree, c.dies_at);
        const auto staging = staging_folders(*machine);
        ASSERT_EQ(staging.size(), 1u);
        ASSERT_FALSE(machine->exists(tree));
        struct stat mark {};
        ASSERT_EQ(::stat((staging[0] / pd::staging_mark_name).c_str(), &mark), 0) << "the staging folder carries no mark";
        EXPECT_EQ(mark.st_mode & 0777, 0600u) << "its mark may be read by others";
        if (c.replaced) {
            // Folders are made beside it until one takes its number (the numbers its item freed
            // are handed out first); that one takes its name.
            struct stat before {}, now {};
            ASSERT_EQ(::stat(staging[0].c_str(), &before), 0);
            std::filesystem::remove_all(staging[0]);
            for (int i = 0; i < 16 && now.st_ino != before.st_ino; ++i) {
                const auto made = staging[0].parent_path() / fmt::format("new folder {}", i);
                std::filesystem::create_directory(made);
                ASSERT_EQ(::stat(made.c_str(), &now), 0);
                if (now.st_ino == before.st_ino) std::filesystem::rename(made, staging[0]);
            }
            ASSERT_EQ(now.st_ino, before.st_ino) << "no new folder took its number";
            for (const auto& [name, content] : *c.replaced) write_host(staging[0] / name, content);
        }
        if (c.meanwhile) c.meanwhile(*machine, staging[0], runtime);

        EXPECT_EQ(restore_abandoned(files(), runtime), c.outcome);
        const std::string back_at = c.back_at.empty() ? tree : c.back_at;
        EXPECT_EQ(machine->exists(back_at), c.back > 0);
        if (c.back > 0) {
            std::size_t back = 0;
            for (const auto& entry : std::filesystem::directory_iterator(machine->host_path(back_at))) {
                ++back;
                EXPECT_EQ(read_host(entry.path()), entry.path().filename().string());
            }
            EXPECT_EQ(back, c.back);
        }
        EXPECT_EQ(std::filesystem::exists(staging[0]), c.replaced.has_value());
        if (c.replaced && std::filesystem::exists(staging[0])) {
            std::size_t held = 0;
            for (const auto& entry : std::filesystem::directory_iterator(staging[0])) {
                ++held;
                EXPECT_TRUE(std::ranges::any_of(*c.replaced, [&](const auto& file) { return file.first == entry.path().filename(); }));
            }
            EXPECT_EQ(held, c.replaced->size());
            for (const auto& [name, content] : *c.replaced) EXPECT_EQ(read_host(staging[0] / name), content) << name;
        }
    }
}

// The start puts back at once what is where its journal left it, and looks for the staging folders
// that moved behind it, for every journal in one search. A search cut short finds nothing gone:
// stopped (the application closing), it leaves the entry as it was for the next start; ended by its
// limit, it marks the entry, and the next starts do not look for it again until a week has passed.
TEST(StagingJournal, StagingFoldersThatMovedAreLookedForBehindTheStart) {
    SandboxMachine machine;
    const auto runtime = machine.root() / "runtime";
    plant(machine, runtime, "staged-1.journal", R"(C:\data\.quillfern-delete-1-1)", R"(C:\data\report.tmp)", "report");
    plant(machine, runtime, "staged-2.journal", R"(C:\Projects\A\.quillfern-delete-2-1)", R"(C:\Projects\A\notes.txt)", "notes");
    std::filesystem::rename(machine.host_path(R"(C:\Projects\A)"), machine.host_path(R"(C:\Projects\B)"));

    quillfern::core::log::ScopedCapture capture;
    auto abandoned = journal::Abandoned::take(files(), runtime);
    EXPECT_EQ(abandoned.outcome(), (journal::SweepOutcome{1, 0}));
    EXPECT_EQ(machine.read_file(R"(C:\data\report.tmp)"), "report");
    EXPECT_TRUE(abandoned.searching());
    EXPECT_FALSE(machine.exists(R"(C:\Projects\B\notes.txt)"));
    EXPECT_TRUE(capture->matching("permanent_delete_staging_search_started").empty());
    EXPECT_EQ(abandoned.search(files()), (journal::SweepOutcome{2, 0}));
    EXPECT_EQ(machine.read_file(R"(C:\Projects\B\notes.txt)"), "notes");
    abandoned.finish();
    EXPECT_TRUE(std::filesystem::is_empty(runtime));

    // A search that is stopped.
    plant(machine, runtime, "staged-3.journal", R"(C:\Projects\B\.quillfern-delete-3-1)", R"(C:\Projects\B\todo.txt)", "todo");
    std::filesystem::rename(machine.host_path(R"(C:\Projects\B)"), machine.host_path(R"(C:\Projects\C)"));
    const std::string listed_before = read_host(runtime / "staged-3.journal");
    std::stop_source stop;
    stop.request_stop();
    EXPECT_EQ(restore_abandoned(files(), runtime, stop.get_token()), (journal::SweepOutcome{0, 1}));
    EXPECT_FALSE(machine.exists(R"(C:\Projects\C\todo.txt)"));
    EXPECT_EQ(read_host(runtime / "staged-3.journal"), listed_before);
    {
        auto again = journal::Abandoned::take(files(), runtime);
        EXPECT_TRUE(again.searching());
    }
    // An entry that a search ended by its limit marked: the next start puts back nothing and looks
    // for nothing.
    const std::string marked = fmt::format("?{}\t{}\n", R"(C:\Projects\B\.quillfern-delete-3-1)",
                                           std::chrono::duration_cast<std::chrono::seconds>(
                                               std::chrono::system_clock::now().time_since_epoch()).count()) + listed_before;
    write_host(runtime / "staged-3.journal", marked);
    capture.sink().clear();
    auto next = journal::Abandoned::take(files(), runtime);
    EXPECT_FALSE(next.searching());
    EXPECT_EQ(next.search(files()), (journal::SweepOutcome{0, 1}));
    next.finish();
    EXPECT_TRUE(capture->matching("permanent_delete_staging_search_started").empty());
    EXPECT_EQ(read_host(runtime / "staged-3.journal"), marked);
    // A week later it is looked for again.
    const auto tab = marked.find('\t');
    const auto week_ago = std::chrono::duration_cast<std::chrono::seconds>(
                              (std::chrono::system_clock::now() - std::chrono::days(8)).time_since_epoch()).count();
    write_host(runtime / "staged-3.journal", marked.substr(0, tab + 1) + std::to_string(week_ago) + marked.substr(marked.find('\n')));
    EXPECT_EQ(restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0}));
    EXPECT_EQ(machine.read_file(R"(C:\Projects\C\todo.txt)"), "todo");
    EXPECT_TRUE(std::filesystem::is_empty(runtime));
}

// Several staging folders that moved are each looked for everywhere they may be: one found first
// never hides another below a folder already read, and an entry is dropped as gone (and logged)
// only when the search read every folder it may be in.
TEST(StagingJournal, EveryStagingFolderThatMovedIsLookedForEverywhere) {
    struct Case {
        const char* name;
        std::string second_journal;  // the journal of the second entry
        bool second_removed;         // its staging folder was removed, not moved
        journal::SweepOutcome outcome;
    };
    const std::vector<Case> cases{
        {"two of one journal", "staged-1.journal", false, {2, 0}},
        {"of two journals", "staged-2.journal", false, {2, 0}},
        {"one moved, one removed", "staged-1.journal", true, {1, 0, 0, 1}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        const auto runtime = machine.root() / "runtime";
        const std::string pid = c.second_journal == "staged-1.journal" ? "1" : "2";
        plant(machine, runtime, "staged-1.journal", R"(C:\Projects\A\x\.quillfern-delete-1-1)", R"(C:\Projects\A\x\one.txt)", "one");
        const std::string second = fmt::format(R"(C:\Projects\A\z\deep\.quillfern-delete-{}-2)", pid);
        plant(machine, runtime, c.second_journal, second, R"(C:\Projects\A\z\deep\two.txt)", "two");
        if (c.second_removed) std::filesystem::remove_all(machine.host_path(second));
        std::filesystem::rename(machine.host_path(R"(C:\Projects\A)"), machine.host_path(R"(C:\Projects\B)"));

        quillfern::core::log::ScopedCapture capture;
        EXPECT_EQ(restore_abandoned(files(), runtime), c.outcome);
        EXPECT_EQ(machine.read_file(R"(C:\Projects\B\x\one.txt)"), "one");
        EXPECT_EQ(machine.exists(R"(C:\Projects\B\z\deep\two.txt)"), !c.second_removed);
        EXPECT_EQ(staging_folders_below(machine.host_path(R"(C:\Projects)")), 0u);
        EXPECT_EQ(capture->matching("permanent_delete_staging_gone").size(), c.outcome.gone);
        EXPECT_TRUE(std::filesystem::is_empty(runtime));
    }
}

// An item whose name another item took while it was staged goes back beside it, under the first
// free numbered name, and the outcome says where; the item that took the name stays as it is.
TEST(StagingJournal, ATakenNameSendsTheItemBesideIt) {
    struct Case {
        const char* name;
        std::string original;
        bool folder;                      // the staged item is a folder
        std::vector<std::string> taken;   // names taken beside it
        std::string restored_as;
    };
    const std::vector<Case> cases{
        {"a file", R"(C:\big\film.mkv)", false, {"film.mkv"}, R"(C:\big\film (2).mkv)"},
        {"a file whose second name is taken too", R"(C:\big\film.mkv)", false, {"film.mkv", "film (2).mkv"}, R"(C:\big\film (3).mkv)"},
        {"a file named from a dot", R"(C:\big\.env)", false, {".env"}, R"(C:\big\.env (2))"},
        {"a folder", R"(C:\big\photos.2024)", true, {"photos.2024"}, R"(C:\big\photos.2024 (2))"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        const auto runtime = machine.root() / "runtime";
        const std::string staging = R"(C:\big\.quillfern-delete-1-1)";
        if (c.folder) machine.write_file(staging + R"(\target\a.jpg)", "original");
        else machine.write_file(staging + R"(\target)", "original");
        write_host(runtime / "staged-1.journal", listed(staging, c.original, identity_of(staging)));
        for (const auto& name : c.taken) machine.write_file(R"(C:\big\)" + name, "newer");

        quillfern::core::log::ScopedCapture capture;
        EXPECT_EQ(restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0, 0, 0, {{c.original, c.restored_as}}}));
        EXPECT_EQ(machine.read_file(c.folder ? c.restored_as + R"(\a.jpg)" : c.restored_as), "original");
        for (const auto& name : c.taken) EXPECT_EQ(machine.read_file(R"(C:\big\)" + name), "newer") << name;
        EXPECT_FALSE(machine.exists(staging));
        EXPECT_EQ(capture->matching("permanent_delete_staging_restored_beside").size(), 1u);
        EXPECT_TRUE(std::filesystem::is_empty(runtime));
    }
}

}  // namespace staging_journal_test

namespace staging_journal_test {

// A search that could not open or list a folder does not know what that folder holds: the staging
// folder moved into it is not dropped as gone, its entry stays listed as it was (no mark), and a
// later start that can read the folder puts the item back.
TEST(StagingJournal, ASearchThatCouldNotReadAFolderDropsNothing) {
    struct Case {
        const char* name;
        std::string operation;  // refused on the folder the staging folder moved into
    };
    for (const Case& c : {Case{"its listing refused", "list_directory"}, Case{"it cannot be opened", "create_file"}}) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        const auto runtime = machine.root() / "runtime";
        plant(machine, runtime, "staged-1.journal", R"(C:\Projects\A\x\.quillfern-delete-1-1)", R"(C:\Projects\A\x\one.txt)", "one");
        machine.make_directory(R"(C:\Locked)");
        std::filesystem::rename(machine.host_path(R"(C:\Projects\A)"), machine.host_path(R"(C:\Locked\A)"));
        const std::string listed_before = read_host(runtime / "staged-1.journal");

        machine.faults().add(FaultRule::fail(c.operation, R"(C:\Locked)", 5));
        quillfern::core::log::ScopedCapture capture;
        EXPECT_EQ(restore_abandoned(files(), runtime), (journal::SweepOutcome{0, 1}));
        EXPECT_TRUE(capture->matching("permanent_delete_staging_gone").empty());
        const auto finished = capture->matching("permanent_delete_staging_search_finished");
        ASSERT_EQ(finished.size(), 1u);
        EXPECT_TRUE(finished[0].ends_with("complete=false reason=unreadable")) << finished[0];
        EXPECT_EQ(read_host(runtime / "staged-1.journal"), listed_before);

        machine.faults().clear();
        EXPECT_EQ(restore_abandoned(files(), runtime), (journal::SweepOutcome{1, 0}));
        EXPECT_EQ(machine.read_file(R"(C:\Locked\A\x\one.txt)"), "one");
        EXPECT_TRUE(std::filesystem::is_empty(runtime));
    }
}

// The journals a start takes stay until the records of what they name are written (`finish`): a
// start that ends before (killed, or its records not written) leaves every line a named operation
// wrote to the next start, with what it settled ended, so that the next start neither puts that
// back again nor looks for it. An item the search put back in the folder its staging folder moved
// to is told with its recorded path and where it is now.
TEST(StagingJournal, AJournalStaysUntilTheRecordsItNamesAreWritten) {
    const std::string staging = R"(C:\big\A\.quillfern-delete-1-1)";
    const std::string original = R"(C:\big\A\four.bin)";
    struct Case {
        const char* name;
        bool folder_renamed;  // A renamed to B before the start: the staging folder is searched for
        bool torn_end;        // the journal ends in a line cut short
        std::string now_at;
    };
    const std::vector<Case> cases{
        {"put back at its path", false, false, original},
        {"put back at its path, the journal torn", false, true, original},
        {"found by the search", true, false, R"(C:\big\B\four.bin)"},
    };
    const std::vector<journal::PutBackBeside> moved{{original, R"(\\?\C:\big\B\four.bin)"}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        SandboxMachine machine;
        const auto runtime = machine.root() / "runtime";
        std::filesystem::create_directories(runtime);
        write_host(runtime / "staged-1.journal", fmt::format("#{}\top-1\t\t6\n", staging));
        plant(machine, runtime, "staged-1.journal", staging, original, "four!!");
        // A line cut short, which what the start appends must not continue into an entry.
        if (c.torn_end) std::ofstream(runtime / "staged-1.journal", std::ios::app) << "+" << R"(C:\big\A\.quillfern-delete-1-2)" << "\t" << R"(C:\big\A\fi)";
        if (c.folder_renamed) std::filesystem::rename(machine.host_path(R"(C:\big\A)"), machine.host_path(R"(C:\big\B)"));
        const std::vector<journal::NamedItem> named{{"op-1", "", original, 6}};
        ASSERT_EQ(journal::named_items(runtime), named);
        {
            auto abandoned = journal::Abandoned::take(files(), runtime);
            EXPECT_EQ(abandoned.searching(), c.folder_renamed);
            if (c.folder_renamed) EXPECT_EQ(abandoned.sought(), std::vector<std::string>{original});
            (void)abandoned.search(files());
            EXPECT_EQ(abandoned.outcome(), (journal::SweepOutcome{1, 0}));
            EXPECT_EQ(abandoned.moved(), c.folder_renamed ? moved : std::vector<journal::PutBackBeside>{});
            // Let go without `finish`: the records were not written.
        }
        EXPECT_EQ(machine.read_file(c.now_at), "four!!");
        EXPECT_EQ(journal::named_items(runtime), named);
        quillfern::core::log::ScopedCapture capture;
        auto next = journal::Abandoned::take(files(), runtime);
        EXPECT_FALSE(next.searching());
        EXPECT_EQ(next.outcome(), journal::SweepOutcome{});
        EXPECT_TRUE(capture->matching("permanent_delete_journal_lines_unreadable").empty());
        next.finish();
        EXPECT_TRUE(std::filesystem::is_empty(runtime));
        EXPECT_EQ(machine.read_file(c.now_at), "four!!");
    }
}

}  // namespace staging_journal_test
