/*
 * Checks how Windows folders are looked up and how paths are judged before anything in them may be
 * cleaned. Most tests build a SandboxMachine and then change its environment variables, its
 * document or its fault rules; the lookups read that state anew on each call, so changes made
 * within a test add up. Protection is checked in two forms: by name, from the path text and the
 * scan root alone, and by place, where folders are recognised on the emulated drives even through
 * links and second drive letters. Refusals are compared by their message text.
 */
#include "platform/windows/directories.hpp"

#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace directories_test {

using namespace quillfern::platform::windows::directories;
using quillfern::core::filesystem::WindowsPath;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::platform::win32::KnownFolderId;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
using Level = quillfern::core::filesystem::SystemProtectionLevel;

namespace {

// Keeps order and repeats, so comparing the result checks which folder comes first and how often
// each is listed as well as the spelling.
std::vector<std::string> texts(const std::vector<WindowsPath>& paths) {
    std::vector<std::string> out;
    for (const auto& p : paths) out.push_back(p.text());
    return out;
}

// Folds both outcomes into one string, so that a table can hold "<accepted>" in the same column as
// the messages of refusals.
template <typename T>
std::string message_of(const quillfern::core::shared::PlatformResult<T>& result) {
    return result ? std::string("<accepted>") : result.error().message;
}

}  // namespace

TEST(Directories, SystemDriveRoot) {
    SandboxMachine machine;
    EXPECT_EQ(system_drive_root().text(), R"(C:\)");
    // Only the drive comes from the variable; the root's separator is added to it, so "D:" gives
    // D:\.
    machine.set_environment("SystemDrive", "D:");
    EXPECT_EQ(system_drive_root().text(), R"(D:\)");
    machine.set_environment("SystemDrive", std::nullopt);
    EXPECT_EQ(system_drive_root().text(), R"(C:\)");
    // A value that cannot be read as Unicode is treated like a missing one and gives C:\, whereas
    // a folder lookup refuses such a value with an error.
    machine.set_environment("SystemDrive", "\xED\xA0\x80:");  // not valid Unicode
    EXPECT_EQ(system_drive_root().text(), R"(C:\)");
    machine.set_environment("SystemDrive", "");
    EXPECT_EQ(system_drive_root().text(), R"(\)");
}

// Follows the lookup down its order of sources: environment variables first, then the machine's
// document, then folders derived from the profile. Each stage removes the source before it, so the
// steps cannot be reordered.
TEST(Directories, KnownFoldersFromEnvironmentDocumentAndDefaults) {
    SandboxMachine machine;
    auto folders = known_folders();
    ASSERT_TRUE(folders) << folders.error().message;
    EXPECT_EQ(folders->user_profile.text(), R"(C:\Users\alice)");
    EXPECT_EQ(folders->local_app_data.text(), R"(C:\Users\alice\AppData\Local)");
    // Of the three folders checked here only the temporary one ends in a separator. Comparing or
    // joining it as text has to allow for that.
    EXPECT_EQ(folders->temp_directory.text(), R"(C:\Users\alice\AppData\Local\Temp\)");
    EXPECT_EQ(texts(folders->application_data_directories),
              (std::vector<std::string>{R"(C:\Users\alice\AppData\Local)", R"(C:\Users\alice\AppData\Roaming)"}));
    EXPECT_EQ(texts(*program_files_folders()), (std::vector<std::string>{R"(C:\Program Files)", R"(C:\Program Files (x86))"}));
    EXPECT_EQ(windows_directory()->text(), R"(C:\Windows)");

    // The roaming folder is listed once when it is the local one; the x86 folder likewise.
    machine.set_environment("APPDATA", R"(C:\Users\alice\AppData\Local)");
    machine.set_environment("ProgramFiles(x86)", R"(C:\Program Files)");
    // With APPDATA naming the local folder, the list holds one entry instead of local followed by
    // roaming.
    EXPECT_EQ(known_folders()->application_data_directories.size(), 1u);
    EXPECT_EQ(program_files_folders()->size(), 1u);
    machine.set_environment("APPDATA", R"(C:\Users\alice\appdata\local)");  // another spelling is another entry
    EXPECT_EQ(known_folders()->application_data_directories.size(), 2u);

    // Without the variables: the document, then defaults below the profile.
    for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "ProgramData"})
        machine.set_environment(name, std::nullopt);
    // The document names only the profile and the program data folder. Local application data is
    // therefore derived, C:\Users\bob plus AppData\Local, and the temporary folder from that in
    // turn.
    machine.update_document([](nlohmann::json& d) { d["knownFolders"] = {{"profile", R"(C:\Users\bob)"}, {"programData", R"(C:\PD)"}}; });
    folders = known_folders();
    ASSERT_TRUE(folders);
    EXPECT_EQ(folders->user_profile.text(), R"(C:\Users\bob)");
    EXPECT_EQ(folders->local_app_data.text(), R"(C:\Users\bob\AppData\Local)");
    EXPECT_EQ(folders->temp_directory.text(), R"(C:\Users\bob\AppData\Local\Temp\)");
    EXPECT_EQ(known_folder_path(KnownFolderId::ProgramData, "ProgramData")->text(), R"(C:\PD)");

    // Without variables and document: derived from $HOME, on the system drive.
    machine.update_document([](nlohmann::json& d) { d.erase("knownFolders"); });
    // This HOME is a host path that lies inside the emulated drive C, so it can be turned back
    // into a Windows path and is used as it is.
    machine.set_environment("HOME", machine.host_path(R"(C:\home\carol)").string());
    EXPECT_EQ(known_folders()->user_profile.text(), R"(C:\home\carol)");
    // This HOME lies on no emulated drive. Only its last name is taken, so dave becomes
    // C:\Users\dave.
    machine.set_environment("HOME", "/elsewhere/dave");
    folders = known_folders();
    EXPECT_EQ(folders->user_profile.text(), R"(C:\Users\dave)");
    // The roaming folder follows the local one in the list, so the last entry is the one derived
    // for roaming data.
    EXPECT_EQ(folders->application_data_directories.back().text(), R"(C:\Users\dave\AppData\Roaming)");
    EXPECT_EQ(known_folder_path(KnownFolderId::ProgramFiles, "Program Files")->text(), R"(C:\Program Files)");
}

TEST(Directories, KnownFolderFailures) {
    SandboxMachine machine;
    machine.faults().add(FaultRule::fail("known_folder_path", "ProgramFilesX86", 2));
    // The message carries the Win32 code as a signed HRESULT: code 2 becomes 0x80070002, which
    // reads as -2147024894 in 32 bits.
    EXPECT_EQ(message_of(program_files_folders()), "Windows Program Files (x86) lookup failed code=-2147024894");
    // A failed Program Files lookup counts as a failed operation, while a missing profile folder,
    // further down, counts as an invalid path. Callers that branch on the kind see two different
    // cases.
    EXPECT_EQ(program_files_folders().error().kind, PlatformErrorKind::OperationFailed);

    const std::pair<const char*, const char*> unavailable[] = {
        {"Profile", "Windows user profile is unavailable"},
        {"LocalAppData", "Windows local application data is unavailable"},
        {"RoamingAppData", "Windows roaming application data is unavailable"},
    };
    for (const auto& [id, message] : unavailable) {
        // Only one folder may fail at a time. If the rule for the profile stayed in force, its
        // message could hide those of the folders after it.
        machine.faults().clear();
        // The rule has no limit on how often it acts, which the two separate lookups below rely
        // on.
        machine.faults().add(FaultRule::fail("known_folder_path", id, 5));
        EXPECT_EQ(message_of(known_folders()), message);
        EXPECT_EQ(known_folders().error().kind, PlatformErrorKind::InvalidPath);
    }
    machine.faults().clear();
    // An ordinary literal is needed for the escapes. The last one ends at "g", which is no
    // hexadecimal digit, so the rest of the name stays text.
    machine.set_environment("ProgramFiles", "C:\\Pro\xED\xA0\x80gram");  // an unpaired surrogate, as WTF-8
    // The second argument is the label that goes into the message; it does not choose the folder.
    EXPECT_EQ(message_of(known_folder_path(KnownFolderId::ProgramFiles, "Program Files")),
              "Windows Program Files path is not valid UTF-16");
    // The earlier rules are already cleared. Unlike the x86 lookup, this message does not contain
    // the code.
    machine.faults().add(FaultRule::fail("windows_directory", std::nullopt, 122));
    EXPECT_EQ(message_of(windows_directory()), "Windows system directory lookup failed");
}

TEST(Directories, ProtectedSystemNames) {
    struct Case {
        const char* path;
        const char* scan_root;
        // In the rows below protection only grows: a path protected at one level stays so at each
        // higher one, and level 0 protects none of them.
        std::array<bool, 4> protected_at;  // levels 0..3
    };
    // Position decides, not the name alone. hiberfil.sys counts directly below the volume root but
    // not in C:\Backup, and Windows counts as the first name but not as the second. Letter case is
    // ignored, and a network share's root serves like a drive's. The scan root matters too:
    // C:\Temp\x is protected at level 3 when the scan starts at C:\, but not when the user chose
    // C:\Temp itself.
    const Case cases[] = {
        {R"(C:\hiberfil.sys)", R"(C:\)", {false, false, true, true}},
        {R"(C:\PAGEFILE.SYS)", R"(C:\)", {false, false, true, true}},
        {R"(C:\Backup\hiberfil.sys)", R"(C:\)", {false, false, false, false}},
        {R"(C:\Windows\System32\drivers)", R"(C:\)", {false, true, true, true}},
        {R"(D:\WINDOWS\WinSxS)", R"(D:\)", {false, true, true, true}},
        {R"(C:\Windows\Temp\x)", R"(C:\)", {false, false, true, true}},
        {R"(C:\Windows.old\x)", R"(C:\)", {false, false, false, true}},
        {R"(C:\PerfLogs\x)", R"(C:\)", {false, false, false, true}},
        {R"(C:\$Recycle.Bin\S-1)", R"(C:\)", {false, true, true, true}},
        {R"(C:\System Volume Information)", R"(C:\)", {false, true, true, true}},
        {R"(C:\Program Files (x86)\App)", R"(C:\)", {false, false, true, true}},
        {R"(C:\Users\Ann\AppData\Local\Temp\a.tmp)", R"(C:\Users\Ann)", {false, false, false, true}},
        {R"(C:\Users\Ann\AppData\Local\Temp\a.tmp)", R"(C:\Users\Ann\AppData\Local)", {false, false, false, false}},
        {R"(C:\Temp\x)", R"(C:\)", {false, false, false, true}},
        {R"(C:\Temp\x)", R"(C:\Temp)", {false, false, false, false}},
        {"C:\\\xC3\x84PFEL\\Windows", R"(C:\)", {false, false, false, false}},
        {R"(C:\)", R"(C:\)", {false, false, false, false}},
        {R"(\\server\share\Windows\System32)", R"(\\server\share)", {false, true, true, true}},
        // Names are what lies between separators of either kind; empty, "." and ".." are none.
        {R"(C:/Windows//./System32)", R"(C:\)", {false, true, true, true}},
        {R"(C:\..\Windows\WinSxS)", R"(C:\)", {false, true, true, true}},
        {R"(C:\Backup\.\hiberfil.sys)", R"(C:\)", {false, false, false, false}},
        {R"(C:\.\pagefile.sys)", R"(C:\)", {false, false, true, true}},
        {R"(\\?\C:\Windows\System32)", R"(\\?\C:\)", {false, true, true, true}},
    };
    for (const auto& c : cases) {
        for (int level = 0; level < 4; ++level) {
            // No machine is set up in this test: the answer comes from the two strings, so the
            // paths need not exist.
            EXPECT_EQ(is_protected_system_name(c.path, c.scan_root, static_cast<Level>(level)), c.protected_at[level])
                << c.path << " under " << c.scan_root << " at level " << level;
        }
    }
}

TEST(Directories, CleanupRootValidation) {
    SandboxMachine::Options options;
    // A second real volume shows that a volume root is refused on any drive, not just on the
    // system drive.
    options.drives.push_back({.letter = 'E'});
    SandboxMachine machine(options);
    // The folders have to exist, because validation first resolves the path. One that is missing
    // ends at that step with NotFound, before any rule about protected places is reached.
    for (const char* folder : {R"(C:\Windows\Logs)", R"(C:\Program Files\App\cache)", R"(C:\Users\alice\Desktop\Old)",
                               R"(C:\Users\alice\AppData\Local\Programs\Tool)", R"(C:\Users\alice\AppData\Local\Cache)"})
        machine.make_directory(folder);
    // A link is judged by where it leads.
    machine.make_symlink(R"(C:\Users\alice\into-programs)", machine.host_path(R"(C:\Program Files\App)").string());
    // The counterpart to the link above: it leads to a folder that is accepted, so being a link is
    // in itself no ground for refusal.
    machine.make_symlink(R"(C:\Users\alice\cache-link)", machine.host_path(R"(C:\Users\alice\AppData\Local\Cache)").string());

    // Two validations answer for the same folder and neither is simply the stricter one. User
    // content is refused only as a cleanup root, and an application's installation folder only as
    // a target to be removed whole.
    struct Case {
        const char* root;
        const char* cleanup;
        const char* whole;
    };
    const Case cases[] = {
        {R"(E:\)", "cleanup root is a volume root", "cleanup root is a volume root"},
        {R"(C:\)", "cleanup root is a volume root", "cleanup root is a volume root"},
        {R"(c:\windows\logs)", "cleanup root is system protected", "cleanup root is system protected"},
        {R"(C:\Program Files\App\cache)", "cleanup root is system protected", "cleanup root is system protected"},
        {R"(C:\Users\alice\Desktop\Old)", "cleanup root contains user content", "<accepted>"},
        {R"(C:\Users\alice\AppData\Local\Programs\Tool)", "<accepted>", "cleanup root is an application installation directory"},
        {R"(C:\Users\alice\AppData\Local\Cache)", "<accepted>", "<accepted>"},
        {R"(C:\Users\alice\missing)", "canonicalize path: NotFound", "canonicalize path: NotFound"},
        {R"(C:\Users\alice\into-programs)", "cleanup root is system protected", "cleanup root is system protected"},
        {R"(C:\Users\alice\cache-link)", "<accepted>", "<accepted>"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(message_of(validate_cleanup_root(c.root)), c.cleanup) << c.root;
        EXPECT_EQ(message_of(validate_whole_root_target(c.root)), c.whole) << c.root;
    }
}

// Under a second drive letter that stands for the profile, the users folder or the Windows folder
// (as `subst` makes them), a folder is what it is: the keeper knows it by its identity and by the
// identities of the folders above it, and both root validations judge it so.
TEST(Directories, ProtectedPlacesUnderAnotherDriveLetter) {
    SandboxMachine::Options options;
    options.drives.push_back({.letter = 'D', .alias_of = R"(C:\Users\alice)"});
    options.drives.push_back({.letter = 'E', .alias_of = R"(C:\Windows)"});
    options.drives.push_back({.letter = 'F', .alias_of = R"(C:\Users)"});
    SandboxMachine machine(options);
    // The folders are made through drive C and asked about through the other letters, so a right
    // answer cannot come from the spelling.
    for (const char* folder : {R"(C:\Users\alice\Documents\Old)", R"(C:\Users\alice\.ssh)", R"(C:\Users\alice\src)",
                               R"(C:\Windows\System32\drivers)", R"(C:\Users\alice\AppData\Local\Cache)"})
        machine.make_directory(folder);
    namespace place = quillfern::core::filesystem::place;

    struct Case {
        const char* path;
        // Three sets of place bits: what the folder itself is, what the folders above it are, and
        // what lies below it. A folder can have several bits in each.
        std::uint16_t is, within, holds;
        const char* cleanup;
        const char* whole;
    };
    const Case cases[] = {
        {R"(D:\Documents)", place::user_folder, place::profile, 0, "cleanup root contains user content", "<accepted>"},
        {R"(D:\Documents\Old)", 0, place::user_folder | place::profile, 0, "cleanup root contains user content", "<accepted>"},
        {R"(D:\.ssh)", place::protected_child, place::profile, 0, "<accepted>", "<accepted>"},
        {R"(D:\src)", place::work_folder, place::profile, 0, "<accepted>", "<accepted>"},
        {R"(D:\AppData\Local)", place::application_data, place::profile, 0, "<accepted>", "<accepted>"},
        {R"(D:\AppData)", 0, place::profile, place::application_data, "<accepted>", "<accepted>"},
        {R"(E:\System32)", 0, place::system_folder | place::windows_folder, 0, "cleanup root is system protected",
         "cleanup root is system protected"},
        {R"(E:\System32\drivers)", 0, place::system_folder | place::windows_folder, 0, "cleanup root is system protected",
         "cleanup root is system protected"},
        {R"(F:\alice)", place::profile, 0,
         place::user_folder | place::protected_child | place::work_folder | place::application_data, "<accepted>", "<accepted>"},
        {R"(C:\Users\alice\AppData\Local\Cache)", 0, place::application_data | place::profile | place::system_drive_root, 0, "<accepted>",
         "<accepted>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto answer = protected_place(WindowsPath(c.path));
        EXPECT_EQ(answer.is, c.is);
        EXPECT_EQ(answer.within, c.within);
        EXPECT_EQ(answer.holds, c.holds);
        // A place bit does not always mean refusal: D:\.ssh is a protected child and D:\src a work
        // folder, and both validations accept them.
        EXPECT_EQ(message_of(validate_cleanup_root(WindowsPath(c.path))), c.cleanup);
        EXPECT_EQ(message_of(validate_whole_root_target(WindowsPath(c.path))), c.whole);
    }
}

// The user's folders are the machine's: wherever the shell's known folders point (moved to another
// drive, named in the user's language), and the profile's folders of their English names as well.
// The profile's ".local" and the folders in it are other programs' data on every machine.
TEST(Directories, TheMachinesOwnFoldersUnderEveryName) {
    SandboxMachine::Options options;
    // A drive of its own this time, not another name for a folder on C, so nothing on it is within
    // the profile or the system drive's root.
    options.drives.push_back({.letter = 'D'});
    SandboxMachine machine(options);
    machine.update_document([](nlohmann::json& document) {
        // The user's documents now lie outside the profile. Only the known folder entry can tell
        // that D:\Docs is user content.
        document["knownFolders"]["documents"] = R"(D:\Docs)";
        document["knownFolders"]["pictures"] = R"(C:\Users\alice\Bilder)";
        document["knownFolders"]["oneDrive"] = R"(C:\Users\alice\OneDrive - Contoso)";
    });
    for (const char* folder : {R"(D:\Docs\Old)", R"(C:\Users\alice\Bilder\2024)", R"(C:\Users\alice\OneDrive - Contoso\Work)",
                               R"(C:\Users\alice\Documents\Old)", R"(C:\Users\alice\.local\share\keyrings)",
                               R"(C:\Users\alice\.local\bin)", R"(C:\Users\alice\Work)"})
        machine.make_directory(folder);
    namespace place = quillfern::core::filesystem::place;
    // What each folder inside the profile is within at the least. The rows on drive D leave it
    // out.
    const std::uint16_t above_profile = place::profile | place::system_drive_root;

    struct Case {
        const char* path;
        std::uint16_t is, within;
        const char* cleanup;
    };
    // Both sources of user folders hold at once: D:\Docs is recognised because the shell points
    // there, and C:\Users\alice\Documents still is because of its English name, although documents
    // were moved away. C:\Users\alice\Work is the control, an ordinary folder in the profile
    // without a bit of its own.
    const Case cases[] = {
        {R"(D:\Docs)", place::user_folder, 0, "cleanup root contains user content"},
        {R"(D:\Docs\Old)", 0, place::user_folder, "cleanup root contains user content"},
        {R"(C:\Users\alice\Bilder\2024)", 0, place::user_folder | above_profile, "cleanup root contains user content"},
        {R"(C:\Users\alice\OneDrive - Contoso\Work)", 0, place::user_folder | place::protected_child | above_profile,
         "cleanup root contains user content"},
        {R"(C:\Users\alice\Documents\Old)", 0, place::user_folder | above_profile, "cleanup root contains user content"},
        {R"(C:\Users\alice\.local)", place::application_data, above_profile, "<accepted>"},
        {R"(C:\Users\alice\.local\bin)", place::application_data, place::application_data | above_profile, "<accepted>"},
        {R"(C:\Users\alice\.local\share\keyrings)", 0, place::application_data | above_profile, "<accepted>"},
        {R"(C:\Users\alice\Work)", 0, above_profile, "<accepted>"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.path);
        const auto answer = protected_place(WindowsPath(c.path));
        EXPECT_EQ(answer.is, c.is);
        EXPECT_EQ(answer.within, c.within);
        EXPECT_EQ(message_of(validate_cleanup_root(WindowsPath(c.path))), c.cleanup);
    }
}

}  // namespace directories_test
