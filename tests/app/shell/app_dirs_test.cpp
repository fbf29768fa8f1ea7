// The application's folders come from the machine's known folders, translated to host paths.
#include "app/shell/app_dirs.hpp"

#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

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
