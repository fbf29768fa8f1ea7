/*
 * Exercises the emulated Windows machine against real host folders: its JSON document, its drive
 * map, its environment and known folders, and the default machine built when no document is named.
 * SandboxMachine supplies a temporary root, sets environment variables and restores them
 * afterwards. The default machine tests first arrange HOME, the XDG variables and TMPDIR, then
 * build the machine, because it takes its folders from them. Results are mostly checked by
 * translating a Windows path back to its host folder.
 */
#include "platform/win32/emulated/emulated_machine.hpp"

#include "core/shared/log.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/directories.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/planted_entries.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <optional>
#include <string>

namespace emulated_machine_test {

using namespace quillfern::platform::win32;
using namespace quillfern::platform::win32::emulated;
using quillfern::tests::SandboxMachine;
namespace qlog = quillfern::core::log;

// Writes once through write_section, which sets a single section, and once through modify, which
// edits the whole document, then reads the result back to see that neither disturbed the rest.
TEST(MachineDocument, KeepsSectionsItDoesNotKnowAndWritesAtomically) {
    SandboxMachine::Options options;
    // HKLM is there from the start so that adding HKCU below shows a merge into the registry
    // section and not a replacement of it.
    options.extra_sections = {{"registry", {{"HKLM", {{"Software", nlohmann::json::object()}}}}},
                              {"futureSection", {1, 2, 3}}};
    SandboxMachine machine(options);
    ASSERT_TRUE(machine.emulated().document().write_section("services", {{"Spooler", {{"state", "running"}}}}));
    ASSERT_TRUE(machine.emulated().document().modify([](nlohmann::json& d) { d["registry"]["HKCU"] = nlohmann::json::object(); }));

    nlohmann::json document = machine.document();
    EXPECT_EQ(document["futureSection"], nlohmann::json({1, 2, 3}));
    EXPECT_TRUE(document["registry"].contains("HKLM"));
    EXPECT_TRUE(document["registry"].contains("HKCU"));
    EXPECT_EQ(document["services"]["Spooler"]["state"], "running");
    // The drive section comes from the sandbox itself and was touched by neither write.
    EXPECT_EQ(document["drives"]["C"]["serial"], 305419896);
    EXPECT_EQ(*machine.emulated().document().section("futureSection"), nlohmann::json({1, 2, 3}));
    // A section that does not exist is a successful read of null, not an error, so callers need to
    // test for null themselves.
    EXPECT_TRUE(machine.emulated().document().section("absent")->is_null());
    // A write goes through a temporary file, and none may be left beside the document once it has
    // finished.
    for (const auto& entry : std::filesystem::directory_iterator(machine.root()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

// The document's lock file never follows what is planted at its name: a link (to a file of the
// user's, or dangling), a folder or a FIFO there is kept aside as it stands and the change is made
// under a lock file of its own.
TEST(MachineDocument, AnEntryAtTheLockNameIsKeptAsideNotFollowed) {
    // Each round plants one kind of entry at the lock's name, makes a change, and then checks
    // three places: the lock, the name the entry was moved to, and the files a link could have led
    // to.
    SandboxMachine machine;
    const auto lock = machine.root() / "machine.json.lock";
    const auto aside = machine.root() / "machine.json.invalid.lock";
    const auto notes = machine.root() / "notes.txt";
    const auto cases = quillfern::test::planted_entries(notes, machine.root() / "made.txt");
    // The counter gives every round a value of its own, so a write that silently did nothing would
    // leave the previous round's number and be noticed.
    int change = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Both names are cleared because the previous round left its new lock file and its moved
        // entry there. remove_all deletes a symbolic link itself and not its target.
        std::filesystem::remove_all(lock);
        std::filesystem::remove_all(aside);
        // The notes are rewritten and their mode reset each round, so damage done in one round
        // cannot be mistaken for damage in the next.
        std::ofstream(notes) << "mine";
        std::filesystem::permissions(notes, std::filesystem::perms(0644));
        c.place(lock);
        // symlink_status looks at the entry itself; status would report the type of a link's
        // target. The type is taken before the write, since the write moves the entry.
        const auto placed = std::filesystem::symlink_status(lock).type();
        ASSERT_TRUE(machine.emulated().document().write_section("futureSection", ++change));
        EXPECT_EQ(machine.document()["futureSection"], change);
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock)));
        EXPECT_EQ(std::filesystem::symlink_status(aside).type(), placed);
        c.expect_as_placed(aside);
        // Content and mode are both checked, because opening a lock through a link could truncate
        // the file while adjusting its permissions would change only the mode.
        std::ifstream in(notes);
        EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "mine");
        EXPECT_EQ(std::filesystem::status(notes).permissions(), std::filesystem::perms(0644));
        // Creating a file through a dangling link creates the link's target, so this name must
        // still be empty.
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(machine.root() / "made.txt")));
    }
}

// Checks what parse_drives refuses, then that one accepted drive is normalised and survives the
// trip to JSON and back.
TEST(MachineDocument, DriveMapIsValidated) {
    SandboxMachine machine;
    // Each row breaks one rule and keeps the rest valid, so a refusal can be put down to that
    // rule. The last serial is 8589934592, beyond the 4294967295 that 32 bits can hold.
    const std::pair<const char*, nlohmann::json> broken[] = {
        {"not a letter", {{"CD", {{"root", machine.root().string()}}}}},
        {"relative root", {{"C", {{"root", "relative/dir"}}}}},
        {"missing root", {{"C", {{"root", (machine.root() / "absent").string()}}}}},
        {"unknown type", {{"C", {{"root", machine.root().string()}, {"type", "floppy"}}}}},
        {"serial too wide", {{"C", {{"root", machine.root().string()}, {"serial", 1ULL << 33}}}}},
    };
    for (const auto& [name, drives] : broken) EXPECT_FALSE(parse_drives(drives)) << name;
    // The letter is given in lower case and must come back as 'D'. The type word "ramdisk" maps to
    // 6, the code Windows uses for a RAM disk.
    auto parsed = parse_drives({{"d", {{"root", machine.root().string()}, {"type", "ramdisk"}, {"label", "R"}}}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at(0).letter, 'D');
    EXPECT_EQ(drive_type_code(parsed->at(0).kind), 6u);
    // The label has to survive the conversion, otherwise saving a parsed drive map would lose it.
    EXPECT_EQ(parse_drives(drives_to_json(*parsed))->at(0).label, "R");
}

TEST(EmulatedMachine, ABrokenDocumentNeverFallsBackToTheHost) {
    SandboxMachine machine;
    std::filesystem::path broken = machine.root() / "broken.json";
    std::ofstream(broken) << "{ not json";
    machine.set_environment(std::string(machine_document_variable), broken.string());
    // The capture has to be in place before from_environment runs, because the failure is logged
    // during that call.
    qlog::ScopedCapture capture;
    auto fallback = EmulatedMachine::from_environment();
    // A document that is named but unreadable gives a machine without drives. Falling back to the
    // default machine here would map C: to the host's root and let file operations reach real
    // files.
    EXPECT_TRUE(fallback->drives().empty());
    EXPECT_EQ(capture->matching("emulated_machine_unavailable").size(), 1u);
    // With no drive mapped, even the root of C: is answered with 3, path not found.
    EXPECT_EQ(fallback->machine()->files->create_file(R"(C:\)", OpenRequest::entry_itself()).error().windows_code, 3u);

    // Without a document the default machine maps C: to the host's root.
    machine.set_environment(std::string(machine_document_variable), std::nullopt);
    auto host = EmulatedMachine::from_environment();
    ASSERT_FALSE(host->drives().empty());
    EXPECT_EQ(host->drives().front().letter, 'C');
    EXPECT_EQ(host->drives().front().root, "/");
}

TEST(EmulatedMachine, InstallingAMachineServesTheCore) {
    SandboxMachine machine;
    // The file is written through the sandbox and then opened through the core's file system,
    // which shows that the core is served by the installed machine.
    machine.write_file(R"(C:\Users\alice\a.txt)", "a");
    EXPECT_TRUE(quillfern::core::filesystem::file_system()->create_file(R"(C:\Users\alice\a.txt)", OpenRequest::read_data()));
    // The generation rises whenever a machine is put in place, so code that keeps something from a
    // machine can tell that it is out of date.
    std::uint64_t before = machine_generation();
    machine.reload();
    EXPECT_GT(machine_generation(), before);
    // Both accessors must hand out the very same object after the reload too; otherwise the core
    // would go on using the machine that was replaced.
    EXPECT_EQ(files().get(), quillfern::core::filesystem::file_system().get());
}

TEST(EmulatedEnvironment, NamesIgnoreCaseAndValuesMustBeText) {
    SandboxMachine machine;
    machine.set_environment("QuillfernProbe", R"(C:\x)");
    // Windows ignores case in variable names while the host's environment does not, so the lookup
    // has to bridge the two.
    EXPECT_EQ(environment()->variable("QUILLFERNPROBE").value(), R"(C:\x)");
    EXPECT_EQ(environment()->variable("quillfern_absent").error().windows_code, error_envvar_not_found);
    // The bytes ff and fe occur in no valid UTF-8 text, so the value cannot be converted. The
    // variable exists, and the error must therefore differ from the one for a missing name.
    machine.set_environment("QuillfernProbe", "\xff\xfe");
    EXPECT_EQ(environment()->variable("QuillfernProbe").error().windows_code, error_no_unicode_translation);
}

TEST(EmulatedSystemFolders, TemporaryFolderEndsWithASeparator) {
    SandboxMachine machine;
    EXPECT_EQ(system_folders()->temp_path()->text(), R"(C:\Users\alice\AppData\Local\Temp\)");
    // This value already ends with a backslash, and the answer must not gain a second one.
    machine.set_environment("TMP", R"(D:\tmp\)");
    EXPECT_EQ(system_folders()->temp_path()->text(), R"(D:\tmp\)");
    // The rule matches the folder by its name. Known folders report an HRESULT, so the injected
    // Win32 code 5 arrives wrapped by hresult_from_win32.
    machine.faults().add(FaultRule::fail("known_folder_path", "Profile", 5));
    EXPECT_EQ(system_folders()->known_folder_path(KnownFolderId::Profile).error(), hresult_from_win32(5));
    // A Win32 code is placed in the low bits of 0x80070000: code 2 becomes 0x80070002, which is
    // -2147024894 as a signed 32-bit number.
    EXPECT_EQ(hresult_from_win32(2), -2147024894);
}

TEST(EmulatedMachine, DefaultMachineKnownFoldersAreTheUsersOwnFolders) {
    SandboxMachine machine;  // restores the environment it changes
    // The Windows names are removed so that the folders have to come from HOME, the XDG variables
    // and TMPDIR.
    for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "SystemDrive"})
        machine.set_environment(name, std::nullopt);
    const auto home = machine.root() / "home";
    // Only the home and the temporary folder are created here. The data and .config folders are
    // left out on purpose, since the check below expects to find them made.
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(machine.root() / "tmp");
    machine.set_environment("HOME", home.string());
    machine.set_environment("XDG_DATA_HOME", (machine.root() / "data").string());
    machine.set_environment("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    machine.set_environment("TMPDIR", (machine.root() / "tmp").string());

    auto fresh = EmulatedMachine::default_machine();
    auto folders = fresh->machine()->system_folders;
    // Paths are translated with the drive map of the fresh machine, as the sandbox has a map of
    // its own.
    auto on_host = [&](const WindowsPath& path) { return fresh->files().host_path(path).value(); };
    struct Case {
        KnownFolderId id;
        std::filesystem::path host;
    } cases[] = {
        {KnownFolderId::Profile, home},
        {KnownFolderId::LocalAppData, machine.root() / "data"},
        {KnownFolderId::RoamingAppData, home / ".config"},
    };
    for (const auto& test : cases) {
        auto folder = folders->known_folder_path(test.id);
        ASSERT_TRUE(folder.has_value()) << known_folder_name(test.id);
        EXPECT_EQ(on_host(*folder), test.host) << known_folder_name(test.id);
        EXPECT_TRUE(std::filesystem::is_directory(test.host)) << known_folder_name(test.id);
    }
    auto temp = folders->temp_path();
    ASSERT_TRUE(temp.has_value());
    // The temporary path ends with a separator, which is cut off so that the host path compares
    // equal to a folder named without one.
    EXPECT_EQ(on_host(WindowsPath(temp->text().substr(0, temp->text().size() - 1))), machine.root() / "tmp");
}

namespace {

// The host folder a Windows path of the default machine names.
std::filesystem::path on_host_of(EmulatedMachine& machine, std::string_view windows) {
    return machine.files().host_path(WindowsPath(windows)).value();
}

// A default machine for a user whose HOME is `home` (XDG folders under it), with TMPDIR as given.
std::shared_ptr<EmulatedMachine> default_machine_for(SandboxMachine& sandbox, const std::filesystem::path& home,
                                                     std::optional<std::string> tmpdir) {
    // The variables are set through the sandbox so that they are restored when it ends. The
    // machine is returned without being installed; a test that uses functions working on the
    // current machine has to call install() itself.
    sandbox.set_environment("HOME", home.string());
    sandbox.set_environment("XDG_DATA_HOME", (home / "data").string());
    sandbox.set_environment("XDG_CONFIG_HOME", (home / "config").string());
    sandbox.set_environment("XDG_CACHE_HOME", (home / "cache").string());
    // An empty optional removes TMPDIR, which is a different case from setting it to an empty
    // text.
    sandbox.set_environment("TMPDIR", tmpdir);
    return EmulatedMachine::default_machine();
}

// Names are compared exactly, case included, so callers must use the machine's own spelling. A
// missing variable gives an empty string, the same as one set to nothing.
std::string session_variable(const EmulatedMachine& machine, std::string_view name) {
    for (const auto& [key, value] : machine.session_variables())
        if (key == name) return value;
    return {};
}

}  // namespace

// The default machine's user folders are the XDG user folders under the names the user's language
// gave them; a folder turned off, missing or not named there is the profile's folder of its
// English name.
TEST(EmulatedMachine, DefaultMachineUserFoldersAreTheXdgUserFolders) {
    SandboxMachine sandbox;
    for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "SystemDrive"}) sandbox.set_environment(name, std::nullopt);
    const auto home = sandbox.root() / "home";
    // The folder "Fehlt" that the file below names for downloads is deliberately not created,
    // which tests the fallback for a missing folder.
    for (const auto& folder : {home / "Schreibtisch", home / "Dokumente", home / "Meine Bilder", sandbox.root() / "Musik", home / "config"})
        std::filesystem::create_directories(folder);
    // The lines cover the forms the reader must accept: blanks around the name and the equals
    // sign, a trailing slash, an absolute path outside the home and an escaped space. A folder set
    // to the bare home counts as turned off. The stream is a temporary, so the file is flushed and
    // closed at the end of this statement, before the machine reads it.
    std::ofstream(home / "config" / "user-dirs.dirs") << "# written by xdg-user-dirs-update\n"
                                                       << "XDG_DESKTOP_DIR=\"$HOME/Schreibtisch\"\n"
                                                       << "  XDG_DOCUMENTS_DIR = \"$HOME/Dokumente/\"\n"
                                                       << "XDG_DOWNLOAD_DIR=\"$HOME/Fehlt\"\n"
                                                       << "XDG_MUSIC_DIR=\"" << (sandbox.root() / "Musik").string() << "\"\n"
                                                       << "XDG_PICTURES_DIR=\"$HOME/Meine\\ Bilder\"\n"
                                                       << "XDG_VIDEOS_DIR=\"$HOME/\"\n"
                                                       << "XDG_TEMPLATES_DIR=\"$HOME/Vorlagen\"\n";
    auto machine = default_machine_for(sandbox, home, std::nullopt);
    auto folders = machine->machine()->system_folders;
    // Downloads falls back because its folder is missing, Videos because it is turned off, and
    // Saved Games and OneDrive because the file has no entry for them. The others follow the file.
    const std::pair<KnownFolderId, std::filesystem::path> cases[] = {
        {KnownFolderId::Desktop, home / "Schreibtisch"},   {KnownFolderId::Documents, home / "Dokumente"},
        {KnownFolderId::Downloads, home / "Downloads"},    {KnownFolderId::Music, sandbox.root() / "Musik"},
        {KnownFolderId::Pictures, home / "Meine Bilder"},      {KnownFolderId::Videos, home / "Videos"},
        {KnownFolderId::SavedGames, home / "Saved Games"}, {KnownFolderId::OneDrive, home / "OneDrive"},
    };
    for (const auto& [id, host] : cases) {
        auto folder = folders->known_folder_path(id);
        ASSERT_TRUE(folder.has_value()) << known_folder_name(id);
        EXPECT_EQ(machine->files().host_path(*folder).value(), host) << known_folder_name(id);
    }
}

// All eight XDG user folders, each under a name the user's language gave it, are the user's
// shell folders of their kinds: the keeper answers each as a user folder, and no clean-up root may
// be one or lie in one (a TMPDIR naming the templates leaves them to the user).
TEST(EmulatedMachine, DefaultMachineReadsEveryXdgUserFolder) {
    // Builds the folders and the file from a single table, then asks three questions of each
    // folder: which known folder it is, how it is protected, and whether it may be a clean-up
    // root.
    SandboxMachine sandbox;
    for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "SystemDrive"}) sandbox.set_environment(name, std::nullopt);
    const auto home = sandbox.root() / "home";
    struct Folder {
        const char* xdg;
        const char* name;
        KnownFolderId id;
    };
    const Folder folders[] = {
        {"DESKTOP", "Schreibtisch", KnownFolderId::Desktop}, {"DOCUMENTS", "Dokumente", KnownFolderId::Documents},
        {"DOWNLOAD", "Heruntergeladen", KnownFolderId::Downloads}, {"MUSIC", "Musik", KnownFolderId::Music},
        {"PICTURES", "Bilder", KnownFolderId::Pictures}, {"VIDEOS", "Filme", KnownFolderId::Videos},
        {"TEMPLATES", "Vorlagen", KnownFolderId::Templates}, {"PUBLICSHARE", "Öffentlich", KnownFolderId::Public},
    };
    std::filesystem::create_directories(home / "config");
    std::ofstream dirs(home / "config" / "user-dirs.dirs");
    dirs << "# written by xdg-user-dirs-update\n";
    for (const auto& folder : folders) {
        // The nested folder stands for content below a user folder, which the checks further down
        // treat separately from the folder itself.
        std::filesystem::create_directories(home / folder.name / "inside");
        dirs << "XDG_" << folder.xdg << "_DIR=\"$HOME/" << folder.name << "\"\n";
    }
    // The stream has to be closed before the machine is built, or buffered lines might not have
    // reached the file when it is read.
    dirs.close();
    // TMPDIR points at the templates folder, which would otherwise be acceptable as a temporary
    // folder, so that the folder has a claim to both roles.
    auto machine = default_machine_for(sandbox, home, (home / "Vorlagen").string());
    // The functions of directories take no machine and answer from the installed one, so the
    // default machine has to replace the sandbox's before they are called.
    machine->install();
    namespace place = quillfern::core::filesystem::place;
    namespace directories = quillfern::platform::windows::directories;
    for (const auto& folder : folders) {
        SCOPED_TRACE(folder.name);
        const auto host = home / folder.name;
        auto known = machine->machine()->system_folders->known_folder_path(folder.id);
        ASSERT_TRUE(known.has_value());
        EXPECT_EQ(machine->files().host_path(*known).value(), host);
        // The bits in "is" describe the path itself and those in "within" describe what it lies
        // in. The folder is tested with the first and its subfolder with the second.
        EXPECT_NE(directories::protected_place(*known).is & place::user_folder, 0u);
        const auto inside = known->join("inside");
        EXPECT_NE(directories::protected_place(inside).within & place::user_folder, 0u);
        // Both the folder and a path inside it have to be refused. The message is compared too, so
        // a refusal for some other reason does not pass.
        for (const auto& root : {*known, inside}) {
            auto refused = directories::validate_cleanup_root(root);
            ASSERT_FALSE(refused) << root.text();
            EXPECT_EQ(refused.error().message, "cleanup root contains user content");
        }
    }
}

TEST(EmulatedMachine, DefaultMachineTemporaryFolderIsTheUsersOwn) {
    namespace stdfs = std::filesystem;
    SandboxMachine sandbox;
    for (const char* name : {"TEMP", "TMP"}) sandbox.set_environment(name, std::nullopt);
    // Only root can give a folder to another user, so the last case sets itself up differently
    // depending on who runs the test.
    const bool root = ::geteuid() == 0;
    // The preparation is a function and not a plain value because each case creates its folders
    // inside a home that exists only once the loop has reached it.
    struct Case {
        const char* name;
        std::function<std::optional<std::string>(const stdfs::path& home)> tmpdir;  // prepares TMPDIR
        bool tmpdir_used;
    };
    // TMPDIR is used only if it is an absolute path to an existing folder that belongs to the user
    // and that others cannot write to. In every other case the folder quillfern-temp in the user's
    // cache takes its place.
    const Case cases[] = {
        {"private TMPDIR", [](const stdfs::path& home) {
             stdfs::create_directories(home / "mine");
             stdfs::permissions(home / "mine", stdfs::perms::owner_all);
             return std::optional<std::string>((home / "mine").string());
         }, true},
        {"TMPDIR unset", [](const stdfs::path&) { return std::optional<std::string>(); }, false},
        {"TMPDIR others can write", [](const stdfs::path& home) {
             stdfs::create_directories(home / "shared");
             // This is the mode usual for a shared /tmp, 1777. The sticky bit stops others from
             // deleting entries but not from creating them, so the folder is still turned down.
             stdfs::permissions(home / "shared", stdfs::perms::all | stdfs::perms::sticky_bit);
             return std::optional<std::string>((home / "shared").string());
         }, false},
        {"TMPDIR its group can write", [](const stdfs::path& home) {
             stdfs::create_directories(home / "group");
             stdfs::permissions(home / "group", stdfs::perms::owner_all | stdfs::perms::group_all);
             return std::optional<std::string>((home / "group").string());
         }, false},
        {"TMPDIR a link to a shared folder", [](const stdfs::path& home) {
             stdfs::create_directories(home / "shared");
             stdfs::permissions(home / "shared", stdfs::perms::all | stdfs::perms::sticky_bit);
             // The link lies in the user's own home, but what counts is the folder it leads to,
             // and that one is open to everybody.
             stdfs::create_directory_symlink(home / "shared", home / "via-link");
             return std::optional<std::string>((home / "via-link").string());
         }, false},
        {"TMPDIR missing", [](const stdfs::path& home) { return std::optional<std::string>((home / "absent").string()); }, false},
        {"TMPDIR relative", [](const stdfs::path&) { return std::optional<std::string>("tmp"); }, false},
        {"TMPDIR another user's", [root](const stdfs::path& home) {
             stdfs::create_directories(home / "theirs");
             stdfs::permissions(home / "theirs", stdfs::perms::owner_all);
             // A group of -1 tells chown to leave the group alone. Without root the folder stays
             // the user's own and private, so it is accepted, which is why the expectation is
             // !root.
             if (root) EXPECT_EQ(::chown((home / "theirs").c_str(), 54321, static_cast<gid_t>(-1)), 0);
             return std::optional<std::string>((home / "theirs").string());
         }, !root},
    };
    int index = 0;
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        // Each case gets a numbered home because two of them create a folder named "shared", and a
        // cache folder left by one case must not serve the next.
        const auto home = sandbox.root() / ("home" + std::to_string(index++));
        stdfs::create_directories(home);
        auto tmpdir = test.tmpdir(home);
        auto machine = default_machine_for(sandbox, home, tmpdir);
        auto temp = machine->machine()->system_folders->temp_path();
        ASSERT_TRUE(temp.has_value());
        const auto host = on_host_of(*machine, temp->text().substr(0, temp->text().size() - 1));
        // A TMPDIR that is used is expected in canonical form, with links resolved. The optional
        // holds a value in each case marked as used, so dereferencing it is valid there.
        const auto expected = test.tmpdir_used ? stdfs::canonical(*tmpdir) : home / "cache" / "quillfern-temp";
        EXPECT_EQ(host, expected);
        struct stat st {};
        // lstat does not follow links, so the owner and mode checked next belong to the entry
        // itself.
        ASSERT_EQ(::lstat(host.c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, ::geteuid());
        // The mask 077 keeps the group's and others' bits: 0700 gives 0, whereas 0770 would leave
        // 070 and fail.
        EXPECT_EQ(st.st_mode & 077, 0u) << std::oct << st.st_mode;
        // The variables hold the folder without the trailing separator that temp_path adds, and
        // TEMP and TMP must agree whichever of them a program reads.
        EXPECT_EQ(session_variable(*machine, "TEMP"), temp->text().substr(0, temp->text().size() - 1));
        EXPECT_EQ(session_variable(*machine, "TMP"), session_variable(*machine, "TEMP"));
    }

    // A cache folder of the user's that others could write is made private before it is used.
    const auto home = sandbox.root() / "home-open";
    // The cache folder exists beforehand with mode 0777, so it is not enough to create the folder
    // privately only when it is missing.
    stdfs::create_directories(home / "cache" / "quillfern-temp");
    stdfs::permissions(home / "cache" / "quillfern-temp", stdfs::perms::all);
    auto machine = default_machine_for(sandbox, home, std::nullopt);
    // The mode is checked before any temporary path is requested, which shows that building the
    // machine already tightens it.
    EXPECT_EQ(stdfs::status(home / "cache" / "quillfern-temp").permissions(), stdfs::perms::owner_all);
    EXPECT_EQ(on_host_of(*machine, session_variable(*machine, "TEMP")), home / "cache" / "quillfern-temp");
}

TEST(EmulatedMachine, DefaultMachineGivesTheProcessAWindowsSessionsVariables) {
    namespace stdfs = std::filesystem;
    SandboxMachine sandbox;
    const auto home = sandbox.root() / "home";
    stdfs::create_directories(home);
    // Host values of those names are replaced, whatever their spelling: a Linux TEMP would send
    // every reader to the shared /tmp.
    sandbox.set_environment("TEMP", "/tmp");
    // This spelling differs from the "ProgramData" a Windows session uses. On the host they are
    // two separate variables, but a lookup that ignores case could find either one.
    sandbox.set_environment("PROGRAMDATA", "/var/lib");
    auto machine = default_machine_for(sandbox, home, std::nullopt);

    // C: is mapped to the host's root, so the home appears as a path starting with "C:". Dropping
    // those two characters gives HOMEPATH, and HOMEDRIVE holds them.
    const std::string home_on_c = machine->files().windows_path_of_host(home.string(), 'C')->text();
    const std::map<std::string, std::string> expected{
        {"USERPROFILE", home_on_c},
        {"HOMEDRIVE", "C:"},
        {"HOMEPATH", home_on_c.substr(2)},
        {"LOCALAPPDATA", home_on_c + R"(\data)"},
        {"APPDATA", home_on_c + R"(\config)"},
        {"TEMP", home_on_c + R"(\cache\quillfern-temp)"},
        {"TMP", home_on_c + R"(\cache\quillfern-temp)"},
        {"SystemDrive", "C:"},
        {"SystemRoot", R"(C:\Windows)"},
        {"windir", R"(C:\Windows)"},
        {"ProgramFiles", R"(C:\Program Files)"},
        {"ProgramFiles(x86)", R"(C:\Program Files (x86))"},
        {"ProgramData", R"(C:\ProgramData)"},
        {"ALLUSERSPROFILE", R"(C:\ProgramData)"},
    };
    for (const auto& [name, value] : expected) EXPECT_EQ(session_variable(*machine, name), value) << name;
    // The user and computer names depend on the host, so they are only required to be present; the
    // computer name must also contain no lower-case letter.
    EXPECT_FALSE(session_variable(*machine, "USERNAME").empty());
    EXPECT_FALSE(session_variable(*machine, "COMPUTERNAME").empty());
    for (char c : session_variable(*machine, "COMPUTERNAME")) EXPECT_FALSE(std::islower(static_cast<unsigned char>(c)));

    // Applied, they are what the machine's environment and known folders answer (the sandbox
    // restores every variable afterwards).
    for (const auto& [name, value] : machine->session_variables()) sandbox.set_environment(name, std::nullopt);
    machine->apply_session_variables();
    auto environment = machine->machine()->environment;
    for (const auto& [name, value] : expected) EXPECT_EQ(environment->variable(name).value_or(""), value) << name;
    EXPECT_EQ(environment->variable("PROGRAMDATA").value_or(""), R"(C:\ProgramData)");
    // std::getenv distinguishes case on the host, so it shows that the old variable was removed
    // and not merely hidden behind the new one.
    EXPECT_EQ(std::getenv("PROGRAMDATA"), nullptr);  // the host's spelling is gone
    // The known folders have to agree with the variables just applied, since programs may use
    // either to find the same place.
    EXPECT_EQ(machine->machine()->system_folders->known_folder_path(KnownFolderId::Profile)->text(), home_on_c);
    EXPECT_EQ(machine->machine()->system_folders->temp_path()->text(), home_on_c + R"(\cache\quillfern-temp\)");

    // A machine of a document has no session variables of its own: its document and the
    // variables set for it stay in charge.
    EXPECT_TRUE(sandbox.emulated().session_variables().empty());
}

// A Windows installation with nothing installed still has its standard keys. The default
// machine's registry opens each in the views its readers use (the installed-program inventory
// reads the Uninstall keys of both hives in both views), and none holds a subkey or a value.
TEST(EmulatedMachine, DefaultMachineRegistryHasTheStandardKeysAndNothingInThem) {
    SandboxMachine sandbox;
    const auto home = sandbox.root() / "home";
    std::filesystem::create_directories(home);
    auto fresh = default_machine_for(sandbox, home, std::nullopt);
    auto registry = fresh->machine()->registry;
    constexpr const char* uninstall = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)";
    // The view is combined with the read access when the key is opened; 0 leaves it unspecified.
    struct Case {
        PredefinedKey root;
        const char* path;
        std::uint32_t view;
    };
    // The Uninstall key is opened four times, once for each pairing of hive and view, because a
    // reader that looks in both views must not meet a missing key in any of them.
    const Case cases[] = {
        {PredefinedKey::LocalMachine, uninstall, key_access::wow64_64key},
        {PredefinedKey::LocalMachine, uninstall, key_access::wow64_32key},
        {PredefinedKey::CurrentUser, uninstall, key_access::wow64_64key},
        {PredefinedKey::CurrentUser, uninstall, key_access::wow64_32key},
        {PredefinedKey::CurrentUser,
         R"(Software\Classes\Local Settings\Software\Microsoft\Windows\CurrentVersion\AppModel\Repository\Packages)", 0},
        {PredefinedKey::LocalMachine, R"(SYSTEM\CurrentControlSet\Control\Session Manager\Environment)", 0},
        {PredefinedKey::LocalMachine, R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\VolumeCaches)", 0},
        {PredefinedKey::LocalMachine, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)", key_access::wow64_64key},
    };
    for (const auto& c : cases) {
        auto key = registry->open_key(c.root, c.path, key_access::read | c.view);
        ASSERT_TRUE(key) << predefined_key_name(c.root) << "\\" << c.path << " view " << c.view;
        auto info = registry->query_info_key(*key);
        ASSERT_TRUE(info);
        // An open key with nothing below it is what separates an empty installation from one whose
        // keys are missing.
        EXPECT_EQ(info->subkeys, 0u) << c.path;
        EXPECT_EQ(info->values, 0u) << c.path;
    }
    // The machine's 32-bit programs have a key of their own, not the 64-bit one seen twice.
    EXPECT_TRUE(registry->open_key(PredefinedKey::LocalMachine, R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall)",
                                   key_access::read));

    // No value anywhere in either hive: nothing is made up.
    std::function<std::uint32_t(const RegistryKey&)> values_below = [&](const RegistryKey& key) {
        auto info = registry->query_info_key(key);
        // A key that cannot be queried counts as one value. Treating it as empty would let an
        // unreadable part of the registry pass the test.
        std::uint32_t count = info ? info->values : 1;
        for (std::uint32_t index = 0;; ++index) {
            auto subkey = registry->enum_key(key, index, 256);
            // The first index that yields no subkey ends the walk at this level. Key names have at
            // most 255 characters, so 256 is enough for the name.
            if (!subkey) break;
            auto child = registry->open_key(key, subkey->name, key_access::read);
            // A subkey that is listed but cannot be opened also counts as one, for the same reason
            // as a failed query.
            count += child ? values_below(*child) : 1;
        }
        return count;
    };
    for (auto root : {PredefinedKey::LocalMachine, PredefinedKey::CurrentUser}) {
        // An empty path opens the hive itself, so the count covers every key in it and not just
        // those listed in the cases.
        auto hive = registry->open_key(root, "", key_access::read);
        ASSERT_TRUE(hive);
        EXPECT_EQ(values_below(*hive), 0u) << predefined_key_name(root);
    }
}

}  // namespace emulated_machine_test
