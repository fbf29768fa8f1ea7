// The application's folders come from the machine's known folders, translated to host paths.
#include "app/shell/app_dirs.hpp"

#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>

namespace app_dirs_test {

namespace {

using namespace quillfern::app::shell;
using quillfern::tests::SandboxMachine;

TEST(AppDirs, LieBelowTheEmulatedApplicationDataFolders) {
    SandboxMachine machine;
    machine.set_environment("XDG_DATA_HOME", "/nowhere");  // the host's own conventions play no part
    EXPECT_EQ(local_app_data_dir(), machine.host_path(R"(C:\Users\alice\AppData\Local\app.quillfern.desktop)"));
    EXPECT_EQ(application_log_dir(), machine.host_path(R"(C:\Users\alice\AppData\Local\app.quillfern.desktop\logs)"));
    EXPECT_EQ(application_log_folder()->text(), R"(C:\Users\alice\AppData\Local\app.quillfern.desktop\logs)");
    EXPECT_EQ(roaming_app_data_dir(), machine.host_path(R"(C:\Users\alice\AppData\Roaming\app.quillfern.desktop)"));

    // The known folders are found the way Windows finds them: spelled differently, on another drive.
    machine.set_environment("LOCALAPPDATA", R"(c:\USERS\alice\appdata\local)");
    EXPECT_EQ(local_app_data_dir(), machine.host_path(R"(C:\Users\alice\AppData\Local\app.quillfern.desktop)"));
    EXPECT_FALSE(machine.exists(R"(C:\Users\alice\AppData\Local\app.quillfern.desktop)"));  // resolving creates nothing
}

// Links the user or the system put above the application's folders, or at them, are followed to
// their final place, where the application then works; a link planted inside them is refused.
TEST(AppDirs, LinksAboveOrAtTheFoldersLeadToTheirFinalPlace) {
    struct Case {
        const char* label;
        const char* link;    // made a link to `target` (which exists)
        const char* target;
        const char* local;   // the local folder expected, in Windows form; empty: refused
        const char* updates;  // the update folder expected, in Windows form; empty: refused
    };
    const Case cases[] = {
        {"the profile is a link", R"(C:\Users\alice)", R"(C:\Profiles\alice)", R"(C:\Profiles\alice\AppData\Local\app.quillfern.desktop)",
         R"(C:\Profiles\alice\AppData\Local\app.quillfern.desktop\cache\updates)"},
        {"the local application-data folder is a link", R"(C:\Users\alice\AppData\Local)", R"(C:\Volumes\local)",
         R"(C:\Volumes\local\app.quillfern.desktop)", R"(C:\Volumes\local\app.quillfern.desktop\cache\updates)"},
        {"the application's folder is a link", R"(C:\Users\alice\AppData\Local\app.quillfern.desktop)", R"(C:\Elsewhere\qf)",
         R"(C:\Elsewhere\qf)", R"(C:\Elsewhere\qf\cache\updates)"},
        {"a link planted inside the application's folder", R"(C:\Users\alice\AppData\Local\app.quillfern.desktop\cache)",
         R"(C:\Elsewhere\cache)", R"(C:\Users\alice\AppData\Local\app.quillfern.desktop)", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        SandboxMachine machine;
        machine.set_environment("XDG_DATA_HOME", "/nowhere");
        machine.make_directory(R"(C:\Users\alice\AppData\Local\app.quillfern.desktop\cache)");
        machine.make_directory(c.target);
        std::filesystem::remove_all(machine.host_path(c.target));
        std::filesystem::rename(machine.host_path(c.link), machine.host_path(c.target));
        machine.make_symlink(c.link, machine.host_path(c.target).string());

        auto local = local_app_data_dir();
        ASSERT_TRUE(local) << local.error();
        EXPECT_EQ(*local, machine.host_path(c.local));
        auto updates = application_update_dir();
        if (*c.updates == 0) {
            EXPECT_FALSE(updates);
        } else {
            EXPECT_EQ(updates, machine.host_path(c.updates));
            EXPECT_EQ(application_update_folder()->text(), c.updates);
        }
        // Both spellings are the application's own, where they differ.
        auto folders = application_folders();
        EXPECT_NE(std::find(folders.begin(), folders.end(), quillfern::core::filesystem::WindowsPath(c.local)), folders.end());
        EXPECT_NE(std::find(folders.begin(), folders.end(),
                            quillfern::core::filesystem::WindowsPath(R"(C:\Users\alice\AppData\Local\app.quillfern.desktop)")),
                  folders.end());
    }
}

TEST(AppDirs, FailWhenTheKnownFolderIsMissingOrNotAbsolute) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Users\alice\file)");
    for (const char* value : {R"(C:\Users\alice\Missing)", R"(relative\folder)", R"(C:\Users\alice\file)", R"(Q:\AppData)"}) {
        machine.set_environment("LOCALAPPDATA", value);
        EXPECT_FALSE(local_app_data_dir()) << value;
        EXPECT_FALSE(application_log_dir()) << value;
        EXPECT_FALSE(application_log_folder()) << value;
    }
    EXPECT_TRUE(roaming_app_data_dir());
}

}  // namespace

}  // namespace app_dirs_test
