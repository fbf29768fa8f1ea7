// Every deleting feature meets a file another program holds locked (a flock of the host file) the
// way Windows makes it meet a file open without delete sharing: the deletion fails at once as in
// use (sharing violation, reason ResourceBusy), the file stays under its own name and no staging
// folder is left behind.
#include "core/storage/permanent_delete.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/storage/tree_deletion.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

namespace locked_file_deletion_test {

namespace pd = quillfern::core::storage::permanent_delete;
using quillfern::core::filesystem::WindowsPath;
using quillfern::core::shared::CoreErrorReason;
using quillfern::tests::SandboxMachine;

namespace {

// The file system is asked for at each call rather than kept, because the cases below are put
// together before any SandboxMachine exists and run once one does.
quillfern::core::filesystem::FileSystem& files() { return *quillfern::core::filesystem::file_system(); }

// Reads the file's present size, time and identity, so the request matches the disk and the lock
// is the only thing left to stop the deletion.
pd::ScannedFileDeletion scanned(const std::string& path) {
    auto info = quillfern::core::filesystem::link_metadata(files(), WindowsPath(path));
    EXPECT_TRUE(info);
    return pd::ScannedFileDeletion{path, info->size, quillfern::core::filesystem::metadata::modified_at_ms(info->entry_metadata()),
                                   quillfern::core::storage::scanned_identity_of(*info)};
}

enum class Outcome { Deleted, InUse, OtherFailure };

// Reduces the result types of the different features to one value the table can compare. An error
// counts as InUse only if its reason is ResourceBusy; other errors, and errors with no reason,
// become OtherFailure.
template <typename T>
Outcome outcome_of(const pd::DeleteResult<T>& result) {
    if (result) return Outcome::Deleted;
    return result.error().reason == CoreErrorReason::ResourceBusy ? Outcome::InUse : Outcome::OtherFailure;
}

pd::AnalysisEntryDeletion analysis_entry(std::string folder, std::string selected, bool is_directory) {
    pd::AnalysisEntryDeletion entry;
    entry.analysed_directory = WindowsPath(std::move(folder));
    entry.selected_path = WindowsPath(std::move(selected));
    // 17 is the length of "content of f0.tmp", the text the test writes to the locked file.
    entry.logical_bytes = 17;
    entry.file_count = 1;
    entry.is_directory = is_directory;
    return entry;
}

}  // namespace

TEST(LockedFileDeletion, EveryDeletingFeatureSkipsALockedFileAsInUse) {
    const std::string locked = R"(C:\data\folder\f0.tmp)";
    struct Case {
        const char* name;
        std::function<Outcome()> attempt;
    };
    const std::vector<Case> cases{
        {"large files and duplicates: a scanned file",
         [&] { return outcome_of(pd::delete_scanned_file(quillfern::tests::windows_ports().files, files(), scanned(locked))); }},
        {"clean-up rule: a matching file",
         [&] {
             // A locked file must still open as a target. The refusal is expected from the
             // deletion itself, so a failed open is reported as OtherFailure and fails the case.
             auto target = pd::open_target(files(), WindowsPath(locked));
             if (!target) return Outcome::OtherFailure;
             return outcome_of(pd::require_file_or_directory(std::move(*target)));
         }},
        {"analysis: the file",
         [&] {
             return outcome_of(pd::delete_analysis_entry(quillfern::tests::windows_ports().files, files(),
                                                         analysis_entry(R"(C:\data\folder)", locked, false)));
         }},
        {"analysis: the folder that holds it",
         [&] {
             return outcome_of(pd::delete_analysis_entry(quillfern::tests::windows_ports().files, files(),
                                                         analysis_entry(R"(C:\data)", R"(C:\data\folder)", true)));
         }},
        {"special cleaners: the contents of the folder that holds it",
         [&] {
             // This call wraps its failure more deeply than the others, so the system code is read
             // directly: 32 is the Windows sharing violation. A success that kept the directory is
             // no deletion and counts as OtherFailure.
             auto cleaned = pd::clean_directory_contents(files(), WindowsPath(R"(C:\data\folder)"), {}, false);
             if (cleaned) return cleaned->directory_retained ? Outcome::OtherFailure : Outcome::Deleted;
             return cleaned.error().error.error.windows_code == 32u ? Outcome::InUse : Outcome::OtherFailure;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Each case gets a new machine, since a folder deletion may already have removed f1.tmp by
        // the time it meets the locked file.
        SandboxMachine machine;
        machine.write_file(locked, "content of f0.tmp");
        machine.write_file(R"(C:\data\folder\f1.tmp)", "content of f1.tmp");
        const auto host = machine.host_path(locked);
        {
            // Another open of the file holds its flock, as `flock <file> ...` or a lock file does.
            const int holder = ::open(host.c_str(), O_RDONLY | O_CLOEXEC);
            // LOCK_NB makes a lock that cannot be had fail at once instead of hanging the test.
            ASSERT_EQ(::flock(holder, LOCK_EX | LOCK_NB), 0);
            // The attempt has to run while the descriptor is open, because closing it releases the
            // flock. The contents are read only after that.
            const Outcome outcome = c.attempt();
            ::close(holder);
            EXPECT_EQ(outcome, Outcome::InUse);
        }
        EXPECT_EQ(machine.read_file(locked), "content of f0.tmp");
        // The search goes through all of C:\data, because a staging folder would lie beside the
        // item being deleted: in C:\data for the folder and in C:\data\folder for the file.
        for (const auto& entry : std::filesystem::recursive_directory_iterator(machine.host_path(R"(C:\data)")))
            EXPECT_FALSE(entry.path().filename().string().starts_with(pd::staging_prefix)) << entry.path();
    }
}

}  // namespace locked_file_deletion_test
