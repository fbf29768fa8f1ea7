// The deletion guard on a sandbox machine, against names that lead to a protected folder without
// spelling it: a second drive letter whose root is the profile (what `subst` makes) and a folder
// of the application's moved elsewhere and linked back. Whatever the name, the engine refuses an
// item that is, holds or lies in a protected folder, and deletes what lies beside them.
#include "core/storage/deletion_guard.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/storage/permanent_delete.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace quillfern::core::storage::deletion_guard_test {
namespace {

using filesystem::WindowsPath;
using tests::SandboxMachine;
namespace engine = permanent_delete;

const std::string application = R"(C:\Users\alice\AppData\Local\app.quillfern.desktop)";

struct ProtectedByIdentity : ::testing::Test {
    SandboxMachine machine;

    void SetUp() override {
        machine.write_file(application + R"(\logs\quillfern.log)", "log");
        machine.write_file(application + R"(\cache\updates\setup.exe)", "update");
        machine.write_file(R"(C:\Data\qf-real\history.json)", "{}");
        machine.write_file(R"(C:\Data\other.txt)", "other");
        machine.write_file(R"(C:\Users\alice\Documents\a.txt)", "a");
        machine.write_file(R"(C:\Users\alice\.ssh\id_rsa)", "key");
        // The data folder lives elsewhere, linked back; drive D shows the profile folder.
        machine.make_symlink(application + R"(\data)", machine.host_path(R"(C:\Data\qf-real)").string());
        const std::string profile = machine.host_path(R"(C:\Users\alice)").string();
        machine.update_document([&](nlohmann::json& document) {
            document["drives"]["D"] = {{"root", profile}, {"fileSystem", "NTFS"}, {"type", "fixed"}, {"label", "Alias"}, {"serial", 7}};
        });
    }

    DeletionGuard guard() const {
        DeletionGuard::Folders folders;
        folders.kept = {WindowsPath(application)};
        folders.guarded = {WindowsPath(R"(C:\Users\alice)"), WindowsPath(R"(C:\Users\alice\AppData\Local)")};
        folders.personal = {WindowsPath(R"(C:\Users\alice\.ssh)")};
        return DeletionGuard::take(*filesystem::file_system(), folders);
    }
};

TEST_F(ProtectedByIdentity, EveryNameOfAProtectedFolderIsRefusedAndWhatLiesBesideIsDeleted) {
    struct Case {
        const char* path;
        const char* host;  // what must stay, or go, on drive C
        bool refused;
    };
    const Case cases[] = {
        {R"(D:\AppData\Local\app.quillfern.desktop\logs\quillfern.log)", R"(C:\Users\alice\AppData\Local\app.quillfern.desktop\logs\quillfern.log)", true},
        {R"(D:\AppData\Local\app.quillfern.desktop\cache\updates\setup.exe)", R"(C:\Users\alice\AppData\Local\app.quillfern.desktop\cache\updates\setup.exe)", true},
        {R"(D:\AppData\Local\app.quillfern.desktop\cache)", R"(C:\Users\alice\AppData\Local\app.quillfern.desktop\cache)", true},
        {R"(D:\AppData\Local\app.quillfern.desktop)", R"(C:\Users\alice\AppData\Local\app.quillfern.desktop)", true},
        {R"(D:\AppData)", R"(C:\Users\alice\AppData)", true},
        {R"(C:\Data\qf-real\history.json)", R"(C:\Data\qf-real\history.json)", true},
        {R"(C:\Data\qf-real)", R"(C:\Data\qf-real)", true},
        {R"(C:\Data)", R"(C:\Data)", true},
        {R"(C:\Data\other.txt)", R"(C:\Data\other.txt)", false},
        {R"(D:\Documents\a.txt)", R"(C:\Users\alice\Documents\a.txt)", false},
        // The home folder's protected content is kept from the user's own rules only.
        {R"(D:\.ssh\id_rsa)", R"(C:\Users\alice\.ssh\id_rsa)", false},
    };
    const DeletionGuardScope scope(guard());
    for (const auto& c : cases) {
        auto target = engine::open_target(*filesystem::file_system(), WindowsPath(c.path));
        ASSERT_TRUE(target) << c.path << ": " << target.error().message;
        auto removed = engine::require_file_or_directory(std::move(*target));
        EXPECT_EQ(!removed, c.refused) << c.path;
        if (c.refused) EXPECT_EQ(removed.error().message, engine::guarded_folder_message) << c.path;
        EXPECT_EQ(machine.exists(c.host), c.refused) << c.path;
    }
}

// A thread on which no deleting operation set a guard knows no folder to be safe to take: the
// engine refuses every item there, before it changes anything.
TEST_F(ProtectedByIdentity, WithoutAGuardNothingIsDeleted) {
    std::vector<std::string> refusals;
    std::thread([&] {
        for (const char* path : {R"(C:\Data\other.txt)", R"(C:\Users\alice\Documents)"}) {
            auto target = engine::open_target(*filesystem::file_system(), WindowsPath(path));
            if (!target) {
                refusals.push_back(target.error().message);
                continue;
            }
            auto removed = engine::require_file_or_directory(std::move(*target));
            refusals.push_back(removed ? std::string("<deleted>") : removed.error().message);
        }
    }).join();
    EXPECT_EQ(refusals, (std::vector<std::string>(2, std::string(engine::guarded_folder_message))));
    EXPECT_EQ(machine.read_file(R"(C:\Data\other.txt)"), "other");
    EXPECT_EQ(machine.read_file(R"(C:\Users\alice\Documents\a.txt)"), "a");
}

TEST_F(ProtectedByIdentity, TheGuardKnowsEachNameOfAFolderOnceTaken) {
    const DeletionGuard taken = guard();
    auto& files = *filesystem::file_system();
    auto opened = [&](const char* path) {
        auto handle = files.create_file(WindowsPath(path), filesystem::OpenRequest::entry_itself());
        EXPECT_TRUE(handle) << path;
        return *files.file_information(*handle);
    };
    struct Case {
        const char* path;
        bool kept;
        bool personal;
        bool holds;
    };
    const Case cases[] = {
        {R"(D:\AppData\Local\app.quillfern.desktop\logs\quillfern.log)", true, true, false},
        {R"(C:\Data\qf-real\history.json)", true, true, false},
        {R"(C:\Data\qf-real)", true, true, true},
        {R"(C:\Data)", false, false, true},
        {R"(D:\.ssh\id_rsa)", false, true, false},
        {R"(D:\.ssh)", false, true, false},
        {R"(D:\Documents\a.txt)", false, false, false},
    };
    for (const auto& c : cases) {
        const auto information = opened(c.path);
        EXPECT_EQ(taken.keeps(files, WindowsPath(c.path), information), c.kept) << c.path;
        EXPECT_EQ(taken.keeps(files, WindowsPath(c.path), information, true), c.personal) << c.path;
        EXPECT_EQ(taken.holds(information.volume_serial, information.file_index), c.holds) << c.path;
    }
    // What is not there when the guard is taken is known by its path alone.
    EXPECT_TRUE(taken.guards_path(WindowsPath(application + R"(\runtime\new.lock)")));
    EXPECT_TRUE(taken.guards_path(WindowsPath(R"(c:\users)")));
    EXPECT_FALSE(taken.guards_path(WindowsPath(R"(C:\Data\other.txt)")));
}

}  // namespace
}  // namespace quillfern::core::storage::deletion_guard_test
