// The startup-folder source on a sandbox machine: shortcut files read by the Shell Link reader
// (LinkInfo path, environment block, ID list only, not a link at all), plain files, entries that
// are skipped, approval bytes, the shared folder and cancellation.
#include "platform/win32/emulated/emulated_shell_links.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/windows/startup/startup_folder_source.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/shell_link_writer.hpp"

#include <gtest/gtest.h>

namespace startup_folder_source_test {

namespace {

using namespace quillfern::core::startup;
namespace folder = quillfern::platform::windows::startup::startup_folder;
using quillfern::tests::SandboxMachine;
using quillfern::tests::ShellLinkFixture;
using quillfern::tests::shell_link_text;
using nlohmann::json;

// The tests write their files here and the source has to look in the same place. Spelling matters
// in two ways: configuration_path must come back with this exact case, while the item id carries
// the same path in lower case.
constexpr const char* user_folder = R"(C:\Users\alice\AppData\Roaming\Microsoft\Windows\Start Menu\Programs\Startup)";
// The shared folder is not created by the sandbox options. The first test leaves it absent and
// still expects a Complete report without items, so a folder that does not exist counts as read,
// not as a failure.
constexpr const char* common_folder = R"(C:\ProgramData\Microsoft\Windows\Start Menu\Programs\StartUp)";
// One key path serves both hives: HKCU holds the approvals for the user's folder and HKLM those
// for the shared one. Values below it are named after the file with its extension, such as
// App.lnk.
constexpr const char* approved = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\StartupFolder)";

// Registry bytes are given as hex text, two digits a byte, so "02" is a value of a single byte.
json binary(std::string hex) { return {{"type", "REG_BINARY"}, {"data", std::move(hex)}}; }

struct StartupFolderSourceTest : ::testing::Test {
    // Static because it runs in the initializer of machine, while the fixture is still being
    // built; it must not depend on other members.
    static SandboxMachine::Options options() {
        SandboxMachine::Options o;
        // The first byte of each value is what the expectations below turn on. These values exist
        // in each test, but the first test writes none of the s*.bat files and still expects an
        // exact list of names, so an approval value without a file must not produce an item.
        o.extra_sections["registry"] = {
            {"HKCU",
             {{"subkeys",
               {{approved,
                 {{"values",
                   {{"App.lnk", binary("030000000000000000000000")},
                    {"s2.bat", binary("02")},
                    {"s6.bat", binary("060000000000000000000000")},
                    {"s3.bat", binary("03")},
                    {"s7.bat", binary("07")},
                    {"s1.bat", binary("01")},
                    {"empty.bat", binary("")}}}}}}}}},
            {"HKLM", {{"subkeys", {{approved, {{"values", {{"Shared.lnk", binary("070000000000000000000000")}}}}}}}}},
        };
        // Version details are keyed by the program, not by the shortcut. App.lnk gets its owner
        // name and publisher by way of its target, so the link has to be resolved before this
        // lookup can succeed.
        o.extra_sections["versionInfo"] = {{R"(C:\Apps\app.exe)", {{"productName", "App Suite"}, {"companyName", "App Inc"}}}};
        return o;
    }
    // GoogleTest builds a new fixture for each test, so files and faults added to the machine in
    // one test are gone in the next.
    SandboxMachine machine{options()};
    // Joins with one backslash and keeps the case of the name, so the result can be compared
    // directly with configuration_path and target.path.
    std::string user(std::string_view name) const { return std::string(user_folder) + "\\" + std::string(name); }

    // Looks an item up by display name, which has no extension: "App", not "App.lnk". The pointer
    // refers into report.items and is good while that report lives unchanged. A missing name gives
    // nullptr, which is why callers assert on it before reading fields; with duplicates the first
    // match wins.
    static const PlatformStartupItem* find(const PlatformStartupSourceReport& report, std::string_view display) {
        for (const auto& item : report.items)
            if (item.display_name == display) return &item;
        return nullptr;
    }
};

// One folder holds an entry for each case and is collected once, so the test also shows that an
// unreadable or skipped entry does not stop the others from being reported.
TEST_F(StartupFolderSourceTest, ShortcutsAndFilesOfTheUserFolder) {
    // App and Wide point at this file. Without it both would be reported with a missing target,
    // and App's check for an empty issue list would fail.
    machine.write_file(R"(C:\Apps\app.exe)", "app");
    // Carries an ID list as well as a LinkInfo path; the path wins and the filler in the list does
    // no harm. The quoted argument text must split into two arguments, --min and a b, with the
    // quotes removed.
    machine.write_file(user("App.lnk"), shell_link_text({.id_list = std::string(20, 'x'),
                                                          .local_base_path = R"(C:\Apps\app.exe)",
                                                          .description = "Starts App",
                                                          .arguments = R"(--min "a b")"}));
    // Both paths are present and differ in form, so the result tells which one was used: the
    // environment text, still with its percent signs, and not C:\Program Files.
    machine.write_file(user("Env.lnk"), shell_link_text({.local_base_path = R"(C:\Program Files\Tool\tool.exe)",
                                                          .environment_target = R"(%ProgramFiles%\Tool\tool.exe)"}));
    // The path is stored in its Unicode form here, and the arguments are three spaces, which must
    // end up as no arguments, not as one blank argument.
    machine.write_file(user("Wide.lnk"), shell_link_text({.local_base_path = R"(C:\Apps\app.exe)", .unicode_local_path = true,
                                                           .arguments = "   "}));
    // An ID list alone gives the source no path. The arguments are dropped as well, because the
    // item then points at the .lnk file itself and --x would not belong to it.
    machine.write_file(user("IdOnly.lnk"), shell_link_text({.id_list = std::string(30, 'y'), .arguments = "--x"}));
    machine.write_file(user("Broken.lnk"), "not a shell link");
    // The strings are stored in the non-Unicode form, and /q must still be read correctly.
    // gone.exe is not written to the machine, which produces the missing target checked below.
    machine.write_file(user("Gone.lnk"), shell_link_text({.local_base_path = R"(C:\Gone\gone.exe)", .arguments = "/q",
                                                           .unicode = false}));
    machine.write_file(user("run.bat"), "@echo off");
    machine.write_file(user("desktop.ini"), "[.ShellClassInfo]");
    // Guards against a skip rule that matches by prefix: desktop.ini is left out, but this name is
    // kept and shown as DESKTOP once its extension is cut off.
    machine.write_file(user("DESKTOP.INI2"), "kept: not the shell's file");
    machine.make_directory(user("Sub"));
    // The link leads to a valid shortcut, so its absence from the names shows that symbolic links
    // are skipped as such, not dropped because reading them failed. The directory Sub is left out
    // too.
    machine.make_symlink(user("Link.lnk"), machine.host_path(user("App.lnk")).string());

    // The callback is the cancellation question; answering false lets both folders be read to the
    // end.
    auto reports = folder::collect_items([] { return false; });
    // Stops the test if the count is wrong, since both reports are indexed below. The order is
    // fixed: the user's folder first, the shared one second.
    ASSERT_EQ(reports.size(), 2u);
    const auto& report = reports[0];
    EXPECT_EQ(report.source_id, "windows.startup_folder.user");
    EXPECT_TRUE(report.required);
    EXPECT_EQ(report.status, StartupCoverageStatus::Complete);
    EXPECT_EQ(reports[1].source_id, "windows.startup_folder.common");
    EXPECT_EQ(reports[1].status, StartupCoverageStatus::Complete);  // no shared folder at all
    EXPECT_TRUE(reports[1].items.empty());

    std::vector<std::string> names;
    for (const auto& item : report.items) names.push_back(item.display_name);
    // Sorting makes the comparison independent of the order in which the folder is listed. It
    // compares character codes, so upper case comes before lower case and "run" is last.
    std::sort(names.begin(), names.end());
    EXPECT_EQ(names, (std::vector<std::string>{"App", "Broken", "DESKTOP", "Env", "Gone", "IdOnly", "Wide", "run"}));

    const auto* app = find(report, "App");
    ASSERT_NE(app, nullptr);
    // An id is the prefix, the source id and the full path in lower case. Including the source id
    // keeps equal file names in the two folders apart.
    EXPECT_EQ(app->provider_item_id, "startup-folder:windows.startup_folder.user:" +
                                         std::string(R"(c:\users\alice\appdata\roaming\microsoft\windows\start menu\programs\startup\app.lnk)"));
    EXPECT_EQ(app->target.path, R"(C:\Apps\app.exe)");
    EXPECT_EQ(app->target.arguments, (std::vector<std::string>{"--min", "a b"}));
    EXPECT_EQ(app->target.kind, StartupTargetKind::Executable);
    EXPECT_EQ(app->target.executable_name, "app.exe");
    EXPECT_EQ(app->configuration_path, user("App.lnk"));
    // App.lnk has an HKCU value starting with 03. The item is still listed with its target
    // resolved; being disabled changes its state, not its presence.
    EXPECT_EQ(app->configured_state, StartupConfiguredState::Disabled);
    EXPECT_EQ(app->summary, "Starts App");
    EXPECT_EQ(app->summary_source, StartupSummarySource::VersionInfo);
    EXPECT_EQ(app->owner_name, "App Suite");
    EXPECT_EQ(app->publisher, "App Inc");
    EXPECT_EQ(app->scope, StartupScope::CurrentUser);
    EXPECT_EQ(app->control_capability, StartupControlCapability::Toggleable);
    // The icon is taken from the program that starts, not from the .lnk file.
    EXPECT_EQ(app->icon_path, app->target.path);
    EXPECT_TRUE(app->modified_at_ms.has_value());
    EXPECT_TRUE(app->issues.empty());

    // The environment block's path, as written.
    const auto* env = find(report, "Env");
    ASSERT_NE(env, nullptr);
    EXPECT_EQ(env->target.path, R"(%ProgramFiles%\Tool\tool.exe)");
    // The identity key is the path as written, lowered in case but not expanded. The same program
    // named by its full path would therefore have a different key.
    EXPECT_EQ(env->target.identity_key, R"(path:%programfiles%\tool\tool.exe)");
    EXPECT_EQ(env->owner_identity_key, env->target.identity_key);
    EXPECT_TRUE(env->issues.empty());  // a relative path is never missing
    EXPECT_EQ(env->summary_source, StartupSummarySource::Unavailable);

    const auto* wide = find(report, "Wide");
    ASSERT_NE(wide, nullptr);
    EXPECT_EQ(wide->target.path, R"(C:\Apps\app.exe)");
    EXPECT_TRUE(wide->target.arguments.empty());

    // Two different failures, a link without a usable path and a file that is no link, must have
    // the same outcome: the item stays, points at its own file and is marked UnsupportedFormat.
    for (const char* unreadable : {"IdOnly", "Broken"}) {
        SCOPED_TRACE(unreadable);
        const auto* item = find(report, unreadable);
        ASSERT_NE(item, nullptr);
        // The whole list is compared, so MissingTarget must not be added: the fallback target is
        // the .lnk file, which exists.
        EXPECT_EQ(item->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::UnsupportedFormat});
        EXPECT_EQ(item->target.path, item->configuration_path);
        EXPECT_TRUE(item->target.arguments.empty());
        EXPECT_EQ(item->target.kind, StartupTargetKind::Other);
    }

    const auto* gone = find(report, "Gone");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->target.path, R"(C:\Gone\gone.exe)");
    EXPECT_EQ(gone->target.arguments, std::vector<std::string>{"/q"});
    EXPECT_EQ(gone->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::MissingTarget});
    // Trust cannot be judged for a program that is not there, so it stays Unknown. Compare run.bat
    // below, which exists without a signature and is Unsigned.
    EXPECT_EQ(gone->trust, StartupTrust::Unknown);

    const auto* batch = find(report, "run");
    ASSERT_NE(batch, nullptr);
    // A plain file is its own target; there is no link to follow.
    EXPECT_EQ(batch->target.path, user("run.bat"));
    EXPECT_EQ(batch->target.kind, StartupTargetKind::Script);
    EXPECT_EQ(batch->trust, StartupTrust::Unsigned);
}

TEST_F(StartupFolderSourceTest, ApprovalBytesAndTheSharedFolder) {
    // The states follow the first byte: 02 and 06 are enabled, 03 and 07 disabled. Parity alone
    // would not do, because 01 is odd and must be Unknown. "none" has no value in the key at all
    // and counts as Enabled, which differs from "empty", whose value exists but has no bytes.
    const std::vector<std::pair<const char*, StartupConfiguredState>> cases{
        {"s2", StartupConfiguredState::Enabled},  {"s6", StartupConfiguredState::Enabled},
        {"s3", StartupConfiguredState::Disabled}, {"s7", StartupConfiguredState::Disabled},
        {"s1", StartupConfiguredState::Unknown},  {"empty", StartupConfiguredState::Unknown},
        {"none", StartupConfiguredState::Enabled},
    };
    // The extension is needed for the lookup: the approval value is named s2.bat, while the item
    // found later is displayed as s2.
    for (const auto& [name, state] : cases) machine.write_file(user(std::string(name) + ".bat"), "x");
    // shared.exe is not written, so this item is both disabled and without its target. The two
    // findings are independent, and both are checked below.
    machine.write_file(std::string(common_folder) + R"(\Shared.lnk)", shell_link_text({.local_base_path = R"(C:\Apps\shared.exe)"}));

    auto reports = folder::collect_items([] { return false; });
    ASSERT_EQ(reports.size(), 2u);
    for (const auto& [name, state] : cases) {
        SCOPED_TRACE(name);
        const auto* item = find(reports[0], name);
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->configured_state, state);
    }
    ASSERT_EQ(reports[1].items.size(), 1u);
    const auto& shared = reports[1].items[0];
    EXPECT_EQ(shared.scope, StartupScope::AllUsers);
    // Control depends on the folder here: an entry for all users needs elevation, while App in the
    // user's own folder is Toggleable.
    EXPECT_EQ(shared.control_capability, StartupControlCapability::ElevationRequired);
    // Comes from the HKLM value starting with 07. HKCU has no value for Shared.lnk, and a missing
    // value would have meant Enabled.
    EXPECT_EQ(shared.configured_state, StartupConfiguredState::Disabled);
    EXPECT_EQ(shared.issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::MissingTarget});
    EXPECT_TRUE(shared.provider_item_id.starts_with("startup-folder:windows.startup_folder.common:c:\\programdata\\"));

    // Cancelled after the first entry: the user's report keeps it; the shared folder ends at its first.
    int asked = 0;
    // The first question is answered no and the second yes. Since the counter is shared and keeps
    // rising, every later answer is yes too, so the second folder is cancelled before it yields an
    // item.
    auto cancelled = folder::collect_items([&] { return ++asked > 1; });
    EXPECT_EQ(cancelled[0].status, StartupCoverageStatus::Cancelled);
    EXPECT_EQ(cancelled[0].reason, StartupCoverageReason::Cancelled);
    // One of the seven files is kept. A cancelled report can hold items, so completeness has to be
    // read from the status and not from whether the list is empty.
    EXPECT_EQ(cancelled[0].items.size(), 1u);
    EXPECT_EQ(cancelled[1].status, StartupCoverageStatus::Cancelled);
    EXPECT_TRUE(cancelled[1].items.empty());
}

TEST_F(StartupFolderSourceTest, WithoutComBothFoldersAreUnavailable) {
    // A batch file needs no link reader, yet it must not be listed either: when COM cannot be
    // started the source gives up as a whole and does not return a partial list.
    machine.write_file(user("run.bat"), "x");
    machine.faults().add(quillfern::platform::win32::emulated::FaultRule::fail("co_initialize_ex", std::nullopt, 0x80010106u));
    auto reports = folder::collect_items([] { return false; });
    ASSERT_EQ(reports.size(), 2u);
    // Both reports are still returned, each with its reason, so a caller can rely on two entries
    // even when nothing could be read.
    for (const auto& report : reports) {
        EXPECT_EQ(report.status, StartupCoverageStatus::Unavailable);
        EXPECT_EQ(report.reason, StartupCoverageReason::ApiUnavailable);
        EXPECT_TRUE(report.required);
        EXPECT_TRUE(report.items.empty());
    }
    EXPECT_EQ(reports[1].source_id, "windows.startup_folder.common");
}

TEST(ShellLinkFormat, RawPathPrefersTheEnvironmentBlock) {
    using quillfern::platform::win32::emulated::parse_shell_link;
    // Builds one link with each optional text and two different paths, so that a mix-up between
    // fields would show in the comparisons.
    auto bytes = quillfern::tests::shell_link_bytes(
        {.local_base_path = R"(C:\Program Files\A\a.exe)", .description = "d", .arguments = "x",
         .environment_target = R"(%ProgramFiles%\A\a.exe)"});
    auto data = parse_shell_link(bytes);
    ASSERT_TRUE(data);
    // The parser keeps both paths apart and returns each as stored.
    EXPECT_EQ(data->link_info_path, u"C:\\Program Files\\A\\a.exe");
    EXPECT_EQ(data->environment_target, u"%ProgramFiles%\\A\\a.exe");
    EXPECT_EQ(data->description, u"d");
    EXPECT_EQ(data->arguments, u"x");
    // Any byte changed to 0xFF still reads within the file (or is refused).
    for (std::size_t at = 0; at < bytes.size(); ++at) {
        // A fresh copy each round, so exactly one byte differs from the valid link. The result is
        // discarded: the loop is about the parser returning at all, not about what it makes of the
        // damage.
        auto changed = bytes;
        changed[at] = std::byte{0xFF};
        (void)parse_shell_link(changed);
    }
    // Every cut-off prefix of a link is refused, never read past its end.
    for (std::size_t size = 0; size + 4 < bytes.size(); ++size) {
        // Sizes run from 0 to five bytes short of the whole. The condition adds 4 to size instead
        // of subtracting it from the unsigned length, which would wrap around for a very short
        // buffer.
        auto cut = std::span<const std::byte>(bytes.data(), size);
        auto partial = parse_shell_link(cut);
        // A prefix that still parses is accepted here, provided it does not claim an environment
        // block, because that block is no longer whole in the cut data.
        if (partial) {
            EXPECT_FALSE(partial->environment_target.has_value()) << size;
        }
    }
}

}  // namespace

}  // namespace startup_folder_source_test
