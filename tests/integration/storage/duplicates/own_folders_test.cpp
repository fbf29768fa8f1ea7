// A duplicate folder that is one of the machine's own (the user's Documents, a user folder moved
// elsewhere and named in another language, one reached under a second drive letter) or that holds
// one: the scan marks it as the disk analysis names it, its group frees only the other copies, and
// the deletion refuses it with the protected-directory reason while the backup copy goes. A folder
// inside a user folder stays an ordinary copy.
#include "core/storage/duplicates/deletion.hpp"
#include "core/storage/duplicates/service.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/scripted_scan_platform.hpp"
#include "tests/support/temp_dir.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace duplicate_own_folders_test {

using namespace quillfern;
using namespace quillfern::core::storage::duplicates;
using tests::SandboxDrive;
using tests::SandboxMachine;
using tests::ScriptedScanPlatform;

namespace {

SandboxMachine::Options machine_options() {
    SandboxMachine::Options options;
    // D: stands for the profile, as `subst D: C:\Users\alice` makes it.
    options.drives.push_back(SandboxDrive{.letter = 'D', .alias_of = R"(C:\Users\alice)"});
    // The user moved Videos and Pictures out of the profile; their folders bear German names.
    options.extra_sections["knownFolders"] = {{"videos", R"(C:\Medien\Filme)"}, {"pictures", R"(C:\Fotos\Bilder)"}};
    return options;
}

struct OwnFolderCopies : ::testing::Test {
    test::TempDir runtime;  // first: the sandbox points the temporary-folder variables into its drive
    SandboxMachine machine{machine_options()};
    core::shared::storage_paths::StoragePathsCell storage{
        *core::shared::storage_paths::ApplicationStoragePaths::from_roots(runtime.path(), runtime.path())};
    core::shared::operation::OperationCoordinator coordinator{storage};
    hash_cache::DuplicateHashCache hashes;
    DuplicateSessionStore sessions;
    ScriptedScanPlatform scans;
    core::storage::index::AnalysisIndexCache cache;
    core::history::HistoryStore history{storage};
    DuplicateScanServices scan_services{{quillfern::tests::windows_ports().files, scans}, *core::filesystem::file_system(), coordinator,
                                        hashes, sessions};
    DeletionServices deletion_services{quillfern::tests::windows_ports().files, *core::filesystem::file_system(), coordinator, cache,
                                       hashes, sessions, history};

    // The same three files (one in a subfolder) in `folder`.
    void fill(const std::string& folder) const {
        machine.write_file(folder + R"(\letter.txt)", "dear alice, the letter");
        machine.write_file(folder + R"(\tax.pdf)", "tax return of the year");
        machine.write_file(folder + R"(\trip\map.png)", "the map of the trip");
    }

    core::shared::Result<DuplicateFileScanResult> find(const std::string& root) {
        return find_duplicates(scan_services, {root}, 0, [](const auto&) {}, [](const auto&) {});
    }
};

// The copy's marks as the screen reads them.
std::string marks(const DuplicateFileEntry& entry) {
    if (entry.is_protected) return "protected";
    if (entry.user_folder) return "userFolder";
    if (entry.holds_user_folder) return "holdsUserFolder";
    return "";
}

}  // namespace

TEST_F(OwnFolderCopies, TheMachinesOwnFolderStaysAndTheOtherCopyGoes) {
    struct Case {
        std::string name;
        std::string root;
        std::string own;     // the copy that must stay
        std::string mark;    // how the scan marks it ("" for an ordinary copy)
        std::string backup;  // the copy that may go
        std::string backup_mark = "";
    };
    const std::vector<Case> cases = {
        {"the profile's Documents", R"(C:\)", R"(C:\Users\alice\Documents)", "userFolder", R"(C:\Old\Documents)"},
        {"Videos moved out of the profile and named in German", R"(C:\)", R"(C:\Medien\Filme)", "userFolder", R"(C:\Old\Filme)"},
        {"a folder that holds the moved Pictures", R"(C:\)", R"(C:\Fotos)", "holdsUserFolder", R"(C:\Old\Fotos)"},
        {"Documents under a second drive letter", R"(D:\)", R"(D:\Documents)", "userFolder", R"(D:\Backup\Documents)"},
        {"two user folders with the same files", R"(C:\)", R"(C:\Users\alice\Documents)", "userFolder", R"(C:\Medien\Filme)",
         "userFolder"},
        {"a folder inside Documents is an ordinary copy", R"(C:\)", "", "", R"(C:\Users\alice\Documents\Reise)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        for (const char* folder : {R"(C:\Old)", R"(C:\Medien)", R"(C:\Fotos)", R"(C:\Users\alice\Backup)", R"(C:\Users\alice\Documents)"})
            std::filesystem::remove_all(machine.host_path(folder));
        machine.make_directory(R"(C:\Users\alice\Documents)");
        machine.make_directory(R"(C:\Medien\Filme)");
        machine.make_directory(R"(C:\Fotos\Bilder)");
        // A file of its own keeps a folder's parent out of the groups (a folder group of C:\Old and
        // C:\Medien would stand for the one asked about).
        machine.write_file(R"(C:\Old\readme.txt)", "the old computer");
        machine.write_file(R"(C:\Medien\readme.txt)", "the media");
        machine.write_file(R"(C:\Users\alice\Backup\readme.txt)", "the backups");
        // The ordinary copy inside Documents: its twin lies in C:\Old.
        const std::string own = c.own.empty() ? std::string(R"(C:\Old\Reise)") : c.own;
        const bool ordinary = c.own.empty();
        if (ordinary) machine.write_file(R"(C:\Users\alice\Documents\notes.txt)", "notes of alice");
        fill(own);
        fill(c.backup);
        // The same tree, folder for folder: the moved Pictures holds a picture, and so does its twin.
        if (c.own == R"(C:\Fotos)")
            for (const char* picture : {R"(C:\Fotos\Bilder\lake.jpg)", R"(C:\Old\Fotos\Bilder\lake.jpg)"})
                machine.write_file(picture, "a picture of the lake");

        auto result = find(c.root);
        ASSERT_TRUE(result) << result.error().diagnostic;
        const DuplicateFileGroup* group = nullptr;
        for (const auto& candidate : result->groups)
            if (candidate.kind == DuplicateGroupKind::Directory) group = &candidate;
        ASSERT_NE(group, nullptr);
        ASSERT_EQ(group->entries.size(), 2u);
        const DuplicateFileEntry* kept = nullptr;
        const DuplicateFileEntry* copy = nullptr;
        for (const auto& entry : group->entries) (entry.path == c.backup ? copy : kept) = &entry;
        ASSERT_NE(kept, nullptr);
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(kept->path, own);
        EXPECT_EQ(marks(*kept), c.mark);
        EXPECT_EQ(marks(*copy), c.backup_mark);
        // Only what may go counts as space to free.
        if (!c.mark.empty()) EXPECT_EQ(group->reclaimable_bytes, c.backup_mark.empty() ? copy->allocated_bytes : 0);

        const auto request = [&](const DuplicateFileEntry& entry) {
            return std::vector{PermanentDeleteCandidate{entry.path, entry.bytes, entry.modified_at_ms}};
        };
        if (!c.mark.empty()) {
            auto refused = delete_permanently(deletion_services, result->scan_id, request(*kept));
            ASSERT_TRUE(refused) << refused.error().diagnostic;
            EXPECT_TRUE(refused->removed_paths.empty());
            ASSERT_EQ(refused->failed.size(), 1u);
            EXPECT_EQ(refused->failed[0].message, protected_directory_message);
            EXPECT_EQ(refused->failed[0].reason, "protectedItem");
            EXPECT_TRUE(machine.exists(own + R"(\trip\map.png)"));
        }
        auto deleted = delete_permanently(deletion_services, result->scan_id, request(*copy));
        ASSERT_TRUE(deleted) << deleted.error().diagnostic;
        if (c.backup_mark.empty()) {
            EXPECT_EQ(deleted->removed_paths, std::vector<std::string>{c.backup});
            EXPECT_FALSE(machine.exists(c.backup));
        } else {
            EXPECT_TRUE(deleted->removed_paths.empty());
            EXPECT_TRUE(machine.exists(c.backup + R"(\trip\map.png)"));
        }
        EXPECT_TRUE(machine.exists(own + R"(\letter.txt)"));
    }
}

}  // namespace duplicate_own_folders_test
