#include "platform/win32/emulated/emulated_machine.hpp"

#include "core/shared/log.hpp"
#include "platform/win32/machine.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

using namespace quillfern::platform::win32;
using namespace quillfern::platform::win32::emulated;
using quillfern::tests::SandboxMachine;
namespace qlog = quillfern::core::log;

TEST(MachineDocument, KeepsSectionsItDoesNotKnowAndWritesAtomically) {
    SandboxMachine::Options options;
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
    EXPECT_EQ(document["drives"]["C"]["serial"], 305419896);
    EXPECT_EQ(*machine.emulated().document().section("futureSection"), nlohmann::json({1, 2, 3}));
    EXPECT_TRUE(machine.emulated().document().section("absent")->is_null());
    for (const auto& entry : std::filesystem::directory_iterator(machine.root()))
        EXPECT_EQ(entry.path().filename().string().find(".tmp"), std::string::npos) << entry.path();
}

TEST(MachineDocument, DriveMapIsValidated) {
    SandboxMachine machine;
    const std::pair<const char*, nlohmann::json> broken[] = {
        {"not a letter", {{"CD", {{"root", machine.root().string()}}}}},
        {"relative root", {{"C", {{"root", "relative/dir"}}}}},
        {"missing root", {{"C", {{"root", (machine.root() / "absent").string()}}}}},
        {"unknown type", {{"C", {{"root", machine.root().string()}, {"type", "floppy"}}}}},
        {"serial too wide", {{"C", {{"root", machine.root().string()}, {"serial", 1ULL << 33}}}}},
    };
    for (const auto& [name, drives] : broken) EXPECT_FALSE(parse_drives(drives)) << name;
    auto parsed = parse_drives({{"d", {{"root", machine.root().string()}, {"type", "ramdisk"}, {"label", "R"}}}});
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->at(0).letter, 'D');
    EXPECT_EQ(drive_type_code(parsed->at(0).kind), 6u);
    EXPECT_EQ(parse_drives(drives_to_json(*parsed))->at(0).label, "R");
}

TEST(EmulatedMachine, ABrokenDocumentNeverFallsBackToTheHost) {
    SandboxMachine machine;
    std::filesystem::path broken = machine.root() / "broken.json";
    std::ofstream(broken) << "{ not json";
    machine.set_environment(std::string(machine_document_variable), broken.string());
    qlog::ScopedCapture capture;
    auto fallback = EmulatedMachine::from_environment();
    EXPECT_TRUE(fallback->drives().empty());
    EXPECT_EQ(capture->matching("emulated_machine_unavailable").size(), 1u);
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
    machine.write_file(R"(C:\Users\alice\a.txt)", "a");
    EXPECT_TRUE(quillfern::core::filesystem::file_system()->create_file(R"(C:\Users\alice\a.txt)", OpenRequest::read_data()));
    std::uint64_t before = machine_generation();
    machine.reload();
    EXPECT_GT(machine_generation(), before);
    EXPECT_EQ(files().get(), quillfern::core::filesystem::file_system().get());
}

TEST(EmulatedEnvironment, NamesIgnoreCaseAndValuesMustBeText) {
    SandboxMachine machine;
    machine.set_environment("QuillfernProbe", R"(C:\x)");
    EXPECT_EQ(environment()->variable("QUILLFERNPROBE").value(), R"(C:\x)");
    EXPECT_EQ(environment()->variable("quillfern_absent").error().windows_code, error_envvar_not_found);
    machine.set_environment("QuillfernProbe", "\xff\xfe");
    EXPECT_EQ(environment()->variable("QuillfernProbe").error().windows_code, error_no_unicode_translation);
}

TEST(EmulatedSystemFolders, TemporaryFolderEndsWithASeparator) {
    SandboxMachine machine;
    EXPECT_EQ(system_folders()->temp_path()->text(), R"(C:\Users\alice\AppData\Local\Temp\)");
    machine.set_environment("TMP", R"(D:\tmp\)");
    EXPECT_EQ(system_folders()->temp_path()->text(), R"(D:\tmp\)");
    machine.faults().add(FaultRule::fail("known_folder_path", "Profile", 5));
    EXPECT_EQ(system_folders()->known_folder_path(KnownFolderId::Profile).error(), hresult_from_win32(5));
    EXPECT_EQ(hresult_from_win32(2), -2147024894);
}

TEST(EmulatedMachine, DefaultMachineKnownFoldersAreTheUsersOwnFolders) {
    SandboxMachine machine;  // restores the environment it changes
    for (const char* name : {"USERPROFILE", "LOCALAPPDATA", "APPDATA", "TEMP", "TMP", "SystemDrive"})
        machine.set_environment(name, std::nullopt);
    const auto home = machine.root() / "home";
    std::filesystem::create_directories(home);
    std::filesystem::create_directories(machine.root() / "tmp");
    machine.set_environment("HOME", home.string());
    machine.set_environment("XDG_DATA_HOME", (machine.root() / "data").string());
    machine.set_environment("XDG_CONFIG_HOME", "relative/config");  // not absolute: ignored
    machine.set_environment("TMPDIR", (machine.root() / "tmp").string());

    auto fresh = EmulatedMachine::default_machine();
    auto folders = fresh->machine()->system_folders;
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
    EXPECT_EQ(on_host(WindowsPath(temp->text().substr(0, temp->text().size() - 1))), machine.root() / "tmp");
}
