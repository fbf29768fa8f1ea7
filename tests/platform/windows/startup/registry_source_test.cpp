// The run-key source and the collection spine on a sandbox machine: both hives and both views,
// approval bytes, command lines, version information, signatures and missing targets.
#include "core/shared/digest.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/windows/startup/collection.hpp"
#include "platform/windows/startup/executable_metadata.hpp"
#include "platform/windows/startup/registry_source.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <stdexcept>

namespace registry_source_test {

namespace {

using namespace quillfern::core::startup;
namespace startup = quillfern::platform::windows::startup;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
using nlohmann::json;

// Written without a hive, so the same text serves as a subkey of both HKCU and HKLM.
constexpr const char* run = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
constexpr const char* approved = R"(Software\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved)";
// Both written to signed.exe and hashed for its signature entry. The two uses must stay the same
// text, or the file would no longer verify.
constexpr const char* signed_content = "signed program";

// Describes the registry, version resources and signatures of the sandbox. The tests count on the
// exact set of values: eight run values, of which seven become items, so adding one here changes
// the expected names and totals below.
json machine_sections() {
    const std::string digest = quillfern::core::shared::hex_lower(quillfern::core::shared::blake3(std::string_view(signed_content)));
    // Tray needs its variable expanded and its quotes removed, Number is not text and Empty is
    // only spaces. The 32-bit view is spelled out through WOW6432Node, and its approvals lie under
    // Run32 instead of Run. Approval data starting with 03 (Tray) and with 07 (Old) are both
    // expected to read as Disabled.
    json registry = {
        {"HKCU",
         {{"subkeys",
           {{run,
             {{"values",
               {{"Tray", {{"type", "REG_EXPAND_SZ"}, {"data", R"("%ProgramFiles%\Tray\tray.exe" --tray)"}}},
                {"Gone", R"(C:\Gone\gone.exe)"},
                {"Bare", "cmd.exe /c echo"},
                {"Number", 5},
                {"Empty", "   "}}}}},
            {std::string(approved) + "\\Run",
             {{"values", {{"Tray", {{"type", "REG_BINARY"}, {"data", "030000000000000000000000"}}}}}}},
            {R"(Software\Microsoft\Windows\CurrentVersion\RunOnce)", {{"values", {{"Once", R"(C:\Apps\signed.exe)"}}}}}}}}},
        {"HKLM",
         {{"subkeys",
           {{run, {{"values", {{"Signed", R"(C:\Apps\signed.exe /quiet)"}}}}},
            {R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Run)", {{"values", {{"Old", R"(C:\Apps\old.exe)"}}}}},
            {R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Explorer\StartupApproved\Run32)", {{"values", {{"Old", {{"type", "REG_BINARY"}, {"data", "070000000000000000000000"}}}}}}}}}}},
    };
    json sections;
    sections["registry"] = registry;
    // The padded description tests trimming. The size given for old.exe is 16777217 bytes, one
    // more than the 16 MiB limit, so its resource must be left unread.
    sections["versionInfo"] = {{R"(C:\Apps\signed.exe)",
                                {{"productName", "Signed App"}, {"companyName", "Vendor"}, {"fileDescription", "  Signed tray  "},
                                 {"productVersion", "2.0"}, {"translation", {1033, 1252}}}},
                               {R"(C:\Apps\old.exe)", {{"productName", "   "}, {"size", 16 * 1024 * 1024 + 1}}}};
    // Both programs carry the digest of signed_content, but the fixture writes other text to
    // old.exe. That makes the first Verified and the second Invalid.
    sections["signatures"] = {{R"(C:\Apps\signed.exe)", {{"blake3", digest}}},
                              {R"(C:\Apps\old.exe)", {{"blake3", digest}}}};
    return sections;
}

struct RunKeySourceTest : ::testing::Test {
    // Static, because it runs in the initializer of machine, before the fixture is fully built.
    static SandboxMachine::Options options() {
        SandboxMachine::Options o;
        o.extra_sections = machine_sections();
        return o;
    }
    SandboxMachine machine{options()};
    // gone.exe is deliberately not written, and tray.exe gets neither a signature nor a version
    // resource. ProgramFiles has to be set before a collection runs, since Tray's command line is
    // expanded from it.
    RunKeySourceTest() {
        machine.write_file(R"(C:\Apps\signed.exe)", signed_content);
        machine.write_file(R"(C:\Apps\old.exe)", "changed after signing");
        machine.write_file(R"(C:\Program Files\Tray\tray.exe)", "tray");
        machine.set_environment("ProgramFiles", R"(C:\Program Files)");
    }

    // Gives the first item with exactly this display name, or null, so callers assert before they
    // dereference. The pointer leads into report.items and is valid only while that report lives
    // unchanged.
    const PlatformStartupItem* find(const PlatformStartupSourceReport& report, std::string_view display) {
        for (const auto& item : report.items)
            if (item.display_name == display) return &item;
        return nullptr;
    }
};

TEST_F(RunKeySourceTest, ReadsBothHivesAndViewsWithTheirStates) {
    // A bare program name is never looked for in the current folder, even where one lies.
    machine.write_file(R"(C:\cmd.exe)", "x");
    auto report = startup::registry::collect_items([] { return false; });
    EXPECT_EQ(report.source_id, "windows.registry.run");
    EXPECT_TRUE(report.required);
    // Problems of single items, such as the missing target of Gone or the blank Empty, do not
    // lower the status of the source.
    EXPECT_EQ(report.status, StartupCoverageStatus::Complete);
    std::vector<std::string> names;
    for (const auto& item : report.items) names.push_back(item.display_name);
    // Entry order (HKCU Run, RunOnce, HKLM Run, HKLM 32-bit Run), value order within a key (the
    // document keeps its members sorted); the number is no startup item.
    EXPECT_EQ(names, (std::vector<std::string>{"Bare", "Empty", "Gone", "Tray", "Once", "Signed", "Old"}));

    const auto* tray = find(report, "Tray");
    ASSERT_NE(tray, nullptr);
    // Hive, registry view, key path and value name, all in lower case.
    EXPECT_EQ(tray->provider_item_id, R"(registry:hkcu:64:software\microsoft\windows\currentversion\run:tray)");
    EXPECT_EQ(tray->configured_state, StartupConfiguredState::Disabled);
    EXPECT_EQ(tray->control_capability, StartupControlCapability::Toggleable);
    // The value "%ProgramFiles%\Tray\tray.exe" --tray is expanded and then split at the closing
    // quote, so the space in Program Files stays in the path and --tray becomes the only argument.
    EXPECT_EQ(tray->target.path, R"(C:\Program Files\Tray\tray.exe)");
    EXPECT_EQ(tray->target.arguments, std::vector<std::string>{"--tray"});
    EXPECT_EQ(tray->target.kind, StartupTargetKind::Executable);
    // The key is the lower-cased path, while target.path keeps its case.
    EXPECT_EQ(tray->target.identity_key, R"(path:c:\program files\tray\tray.exe)");
    EXPECT_EQ(tray->owner_identity_key, tray->target.identity_key);
    // With no product name to use, the owner takes the name of the registry value.
    EXPECT_EQ(tray->owner_name, "Tray");
    EXPECT_EQ(tray->summary_source, StartupSummarySource::SourceLabel);
    // The file exists but has no signature. Where there is no file to examine, as with Gone below,
    // the trust is Unknown instead.
    EXPECT_EQ(tray->trust, StartupTrust::Unsigned);
    EXPECT_EQ(tray->icon_path, tray->target.path);
    EXPECT_TRUE(tray->modified_at_ms.has_value());
    EXPECT_TRUE(tray->issues.empty());

    const auto* gone = find(report, "Gone");
    ASSERT_NE(gone, nullptr);
    // The entry is still reported when its program is gone; only what would be read from the file
    // is left out.
    EXPECT_EQ(gone->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::MissingTarget});
    EXPECT_EQ(gone->trust, StartupTrust::Unknown);
    EXPECT_FALSE(gone->icon_path.has_value());
    EXPECT_FALSE(gone->modified_at_ms.has_value());

    const auto* bare = find(report, "Bare");
    ASSERT_NE(bare, nullptr);
    // A bare name cannot be resolved to a place on the disk, so it is not called missing. Its key
    // is the name without the arguments /c echo.
    EXPECT_TRUE(bare->issues.empty());
    EXPECT_EQ(bare->target.identity_key, "path:cmd.exe");
    EXPECT_EQ(bare->trust, StartupTrust::Unknown);
    EXPECT_FALSE(bare->icon_path.has_value());

    const auto* blank = find(report, "Empty");
    ASSERT_NE(blank, nullptr);
    // A command line of spaces is kept as an item and flagged, unlike the numeric value, which is
    // skipped. Nothing can be parsed from it, so its key is the bare prefix and it has no owner.
    EXPECT_EQ(blank->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::InvalidData});
    EXPECT_EQ(blank->identity_confidence, StartupIdentityConfidence::Unresolved);
    EXPECT_EQ(blank->target.identity_key, "path:");
    EXPECT_FALSE(blank->target.path.has_value());
    EXPECT_FALSE(blank->owner_identity_key.has_value());

    const auto* once = find(report, "Once");
    ASSERT_NE(once, nullptr);
    // A RunOnce entry can only be removed, not switched off. Having no approval data, it counts as
    // Enabled.
    EXPECT_EQ(once->control_capability, StartupControlCapability::RemoveOnly);
    EXPECT_EQ(once->configured_state, StartupConfiguredState::Enabled);

    const auto* signed_item = find(report, "Signed");
    ASSERT_NE(signed_item, nullptr);
    EXPECT_EQ(signed_item->scope, StartupScope::Machine);
    // Tray in HKCU can be toggled directly, but the same kind of entry under HKLM needs elevation.
    EXPECT_EQ(signed_item->control_capability, StartupControlCapability::ElevationRequired);
    EXPECT_EQ(signed_item->trust, StartupTrust::Verified);
    EXPECT_EQ(signed_item->owner_name, "Signed App");
    EXPECT_EQ(signed_item->publisher, "Vendor");
    // The spaces around the file description are trimmed.
    EXPECT_EQ(signed_item->summary, "Signed tray");
    EXPECT_EQ(signed_item->summary_source, StartupSummarySource::VersionInfo);
    EXPECT_EQ(signed_item->version, "2.0");

    const auto* old = find(report, "Old");
    ASSERT_NE(old, nullptr);
    // The id names the key without WOW6432Node and marks the view as 32 instead, so a value of the
    // same name in the 64-bit view would get a different id.
    EXPECT_EQ(old->provider_item_id, R"(registry:hklm:32:software\microsoft\windows\currentversion\run:old)");
    EXPECT_EQ(old->configured_state, StartupConfiguredState::Disabled);  // the Run32 approval key
    EXPECT_EQ(old->trust, StartupTrust::Invalid);                         // content changed after signing
    EXPECT_EQ(old->owner_name, "Old");                                    // a resource above 16 MiB is not read
    EXPECT_FALSE(old->version.has_value());
}

TEST_F(RunKeySourceTest, VersionStringsAndTrustProbes) {
    auto info = startup::version_info(R"(C:\Apps\signed.exe)");
    ASSERT_TRUE(info);
    EXPECT_EQ(info->product_name, "Signed App");
    // A folder and an existing program without a version resource both give no value rather than
    // an error.
    EXPECT_FALSE(startup::version_info(R"(C:\Apps)").has_value());
    EXPECT_FALSE(startup::version_info(R"(C:\Program Files\Tray\tray.exe)").has_value());
    // The flag turns the result for a properly signed file into System; the run-key test gets
    // Verified for the same file. A folder or an absent path gives Unknown.
    EXPECT_EQ(startup::signature_trust(std::string(R"(C:\Apps\signed.exe)"), true), StartupTrust::System);
    EXPECT_EQ(startup::signature_trust(std::string(R"(C:\Apps)"), false), StartupTrust::Unknown);
    EXPECT_EQ(startup::signature_trust(std::nullopt, false), StartupTrust::Unknown);
    using P = startup::TargetPresence;
    // Missing is kept for a local path that could be checked and was not found, even if its folder
    // is absent too. A path on Z:, a network share and a bare name stay Undetermined, which is why
    // the Bare item above carries no issue.
    EXPECT_EQ(startup::target_missing(R"(C:\Missing\app.exe)"), P::Missing);
    EXPECT_EQ(startup::target_missing(R"(C:\Apps\signed.exe)"), P::Present);
    EXPECT_EQ(startup::target_missing(R"(Z:\app.exe)"), P::Undetermined);
    EXPECT_EQ(startup::target_missing(R"(\\server\share\app.exe)"), P::Undetermined);
    EXPECT_EQ(startup::target_missing("app.exe"), P::Undetermined);
}

TEST_F(RunKeySourceTest, AnUnreadableKeyMakesThePartialReportKeepTheOthers) {
    // Error 5 is the Windows code for access denied. Only the HKCU Run key fails, which takes away
    // Bare, Empty, Gone and Tray; Once, Signed and Old remain, hence three items.
    machine.faults().add(FaultRule::fail("reg_open_key", R"(HKEY_CURRENT_USER\Software\Microsoft\Windows\CurrentVersion\Run)", 5));
    auto report = startup::registry::collect_items([] { return false; });
    EXPECT_EQ(report.status, StartupCoverageStatus::Partial);
    EXPECT_EQ(report.reason, StartupCoverageReason::AccessDenied);
    EXPECT_EQ(report.items.size(), 3u);

    std::atomic<int> asked = 0;
    // The first two asks give 1 and 2 and let the work go on; the third gives 3 > 2 and stops it
    // between entries or values. The fault is still in place, so this also shows that a
    // cancellation outranks the partial result.
    auto cancelled = startup::registry::collect_items([&] { return ++asked > 2; });
    EXPECT_EQ(cancelled.status, StartupCoverageStatus::Cancelled);
    EXPECT_EQ(cancelled.reason, StartupCoverageReason::Cancelled);
}

TEST_F(RunKeySourceTest, TheSpineKeepsTheFixedOrderAndSubstitutesFailedSources) {
    startup::StartupSources sources;
    // Makes a source that returns a single report bearing the given id. The inner lambda copies
    // the id, because it outlives the parameter it was made from.
    auto one = [](std::string id) {
        return [id](const quillfern::core::shared::CancellationCheck&) {
            PlatformStartupSourceReport report;
            report.source_id = id;
            return std::vector<PlatformStartupSourceReport>{report};
        };
    };
    // The return type must be spelled out: the body only throws, so it would otherwise be deduced
    // as void.
    auto fails = [](const quillfern::core::shared::CancellationCheck&) -> std::vector<PlatformStartupSourceReport> {
        throw std::runtime_error("boom");
    };
    sources.registry_run = one("windows.registry.run");
    sources.packaged_startup_tasks = one("windows.packaged_startup_tasks");
    // One required and one optional source fail, so that the substitute reports can be checked for
    // both values of the required flag.
    sources.startup_folders = fails;
    sources.services = one("windows.services");
    sources.scheduled_tasks = one("windows.scheduled_tasks");
    sources.advanced_autoruns = fails;
    auto reports = startup::collect_items([] { return false; }, sources);
    std::vector<std::string> ids;
    for (const auto& r : reports) ids.push_back(r.source_id);
    // A throwing source keeps its place in the list. The folders source that failed appears once,
    // under a general id, whereas a working one reports the user and common folders separately, as
    // seen further down.
    EXPECT_EQ(ids, (std::vector<std::string>{"windows.registry.run", "windows.packaged_startup_tasks", "windows.startup_folder",
                                             "windows.services", "windows.scheduled_tasks", "windows.advanced_autoruns"}));
    // The exception does not escape the collection; it becomes an Unavailable report with the
    // reason InvalidData.
    EXPECT_EQ(reports[2].status, StartupCoverageStatus::Unavailable);
    EXPECT_EQ(reports[2].reason, StartupCoverageReason::InvalidData);
    EXPECT_TRUE(reports[2].required);
    EXPECT_FALSE(reports[5].required);

    // Cancelled from the start, the collection gives one report for the whole instead of one per
    // source. Its status is Unavailable with the reason Cancelled, whereas the run-key source on
    // its own reports the status Cancelled.
    auto cancelled = startup::collect_items([] { return true; }, sources);
    ASSERT_EQ(cancelled.size(), 1u);
    EXPECT_EQ(cancelled[0].source_id, "windows.startup");
    EXPECT_TRUE(cancelled[0].required);
    EXPECT_EQ(cancelled[0].status, StartupCoverageStatus::Unavailable);
    EXPECT_EQ(cancelled[0].reason, StartupCoverageReason::Cancelled);

    // This machine's sources, the startup folders reporting each folder on its own.
    auto real = startup::collect_items([] { return false; });
    std::vector<std::string> real_ids;
    for (const auto& r : real) real_ids.push_back(r.source_id);
    EXPECT_EQ(real_ids, (std::vector<std::string>{"windows.registry.run", "windows.packaged_startup_tasks", "windows.startup_folder.user",
                                                  "windows.startup_folder.common", "windows.services", "windows.scheduled_tasks",
                                                  "windows.advanced_autoruns"}));
    // Six sources give seven reports because the folders count twice. The assertion guards the
    // indexing up to real[6].
    ASSERT_EQ(real.size(), 7u);
    EXPECT_EQ(real[0].items.size(), 7u);
    EXPECT_EQ(real[1].status, StartupCoverageStatus::Unavailable);  // no powershell.exe on this machine
    EXPECT_FALSE(real[1].required);
    // Indexes 2 to 5 are the two startup folders, the services and the scheduled tasks. The index
    // is printed so that a failure shows which of them it was.
    for (std::size_t i = 2; i < 6; ++i) EXPECT_EQ(real[i].status, StartupCoverageStatus::Complete) << i;
    EXPECT_EQ(real[6].status, StartupCoverageStatus::Partial);
}

}  // namespace

}  // namespace registry_source_test
