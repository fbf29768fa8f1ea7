// The services source over the emulated service control manager (the Services keys of the
// registry): which start types are listed, svchost groups, empty and missing binaries, run states
// and the manager's failures.
#include "core/shared/digest.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/windows/startup/services_source.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace services_source_test {

namespace {

using namespace quillfern::core::startup;
namespace services = quillfern::platform::windows::startup::services;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;
using nlohmann::json;

// Used twice, as the content of svchost.exe and as the input of the digest in its signature entry.
// Both must come from the same text, or the signature would no longer match the file and Netman
// would lose its System trust.
constexpr const char* svchost_content = "service host";

// Builds one service key. The image path is typed REG_EXPAND_SZ because several rows contain
// %SystemRoot%. Without a description the value is left out entirely, which is a different case
// from a description made of blanks.
json service(int type, int start, std::string image, std::optional<std::string> description = std::nullopt) {
    json values = {{"Type", type}, {"Start", start}, {"ImagePath", {{"type", "REG_EXPAND_SZ"}, {"data", std::move(image)}}}};
    if (description) values["Description"] = *description;
    return {{"values", values}};
}

// The machine is described in two steps: options() supplies the registry, running services,
// signatures and version data it is constructed with, then the constructor adds files and the
// environment variable. GoogleTest creates a new fixture for each test, so files and injected
// faults do not carry over.
struct ServicesSourceTest : ::testing::Test {
    // Static because it runs in the initializer of machine, before the fixture's constructor body.
    static SandboxMachine::Options options() {
        const std::string digest = quillfern::core::shared::hex_lower(quillfern::core::shared::blake3(std::string_view(svchost_content)));
        json subkeys = json::object();
        const std::string root = R"(SYSTEM\CurrentControlSet\Services\)";
        // In Windows service keys, Start 2 is automatic, 3 manual and 4 disabled; type 0x10 is a
        // service with its own process, 0x20 one in a shared process and 0x1 a kernel driver. Six
        // of the eight keys below are therefore expected in the report.
        subkeys[root + "WSearch"] = service(0x10, 2, R"(%SystemRoot%\System32\SearchIndexer.exe /Embedding)", "  Indexes content  ");
        subkeys[root + "WSearch"]["values"]["DisplayName"] = "Windows Search";
        subkeys[root + "Netman"] = service(0x20, 2, R"(%SystemRoot%\System32\svchost.exe -k LocalSystemNetworkRestricted -p)");
        subkeys[root + "Manual"] = service(0x10, 3, R"(C:\Apps\manual.exe)");
        subkeys[root + "Off"] = service(0x10, 4, R"("C:\Program Files\Off\off.exe" --service)", "   ");
        // No file is written for this path, which is what makes its target missing. The blank path
        // in the next key is a different fault and is reported as invalid data.
        subkeys[root + "Gone"] = service(0x10, 2, R"(C:\Apps\gone.exe)");
        subkeys[root + "Blank"] = service(0x10, 2, "");
        subkeys[root + "Relative"] = service(0x10, 2, "relative.exe");
        subkeys[root + "Driver"] = service(0x1, 0, R"(\SystemRoot\System32\drivers\x.sys)");
        SandboxMachine::Options o;
        o.extra_sections["registry"] = {{"HKLM", {{"subkeys", subkeys}}}};
        o.extra_sections["services"] = {{"running", {"WSearch", "Manual"}}};
        // Only svchost.exe gets a signature entry. SearchIndexer.exe exists without one, which is
        // why WSearch is expected to be Unsigned rather than Unknown.
        o.extra_sections["signatures"] = {{R"(C:\Windows\System32\svchost.exe)", {{"blake3", digest}}}};
        o.extra_sections["versionInfo"] = {{R"(C:\Program Files\Off\off.exe)",
                                            {{"productName", "Off Suite"}, {"fileDescription", "Off helper"}, {"companyName", "Off Inc"}}}};
        return o;
    }
    SandboxMachine machine{options()};
    ServicesSourceTest() {
        machine.write_file(R"(C:\Windows\System32\svchost.exe)", svchost_content);
        machine.write_file(R"(C:\Windows\System32\SearchIndexer.exe)", "indexer");
        machine.write_file(R"(C:\Program Files\Off\off.exe)", "off");
        // A decoy: if the image path relative.exe were resolved against the root of the drive,
        // this file would be found and the expected MissingTarget would disappear.
        machine.write_file(R"(C:\relative.exe)", "not looked for here");
        // Has to be set before the services are collected, since the expected svchost.exe path
        // depends on %SystemRoot% being expanded.
        machine.set_environment("SystemRoot", R"(C:\Windows)");
    }
    // The pointer refers into report.items, so it is valid only while that report lives unchanged.
    // An absent id gives null, so callers assert before they dereference.
    static const PlatformStartupItem* find(const PlatformStartupSourceReport& report, std::string_view id) {
        for (const auto& item : report.items)
            if (item.provider_item_id == id) return &item;
        return nullptr;
    }
};

TEST_F(ServicesSourceTest, ListsAutomaticAndDisabledWin32Services) {
    // The callback is the question whether to cancel; answering false lets the listing run to its
    // end.
    auto report = services::collect_items([] { return false; });
    EXPECT_EQ(report.source_id, "windows.services");
    EXPECT_TRUE(report.required);
    EXPECT_EQ(report.status, StartupCoverageStatus::Complete);
    std::vector<std::string> ids;
    for (const auto& item : report.items) ids.push_back(item.provider_item_id);
    // Registry order (upper-cased names); the manual service and the driver are not listed.
    EXPECT_EQ(ids, (std::vector<std::string>{"service:blank", "service:gone", "service:netman", "service:off", "service:relative",
                                             "service:wsearch"}));

    // For a service in a shared host, the target, identity key and trust are those of svchost.exe.
    // The key is the lower-cased path and does not contain the service name, so provider_item_id
    // is what tells such services apart.
    const auto* netman = find(report, "service:netman");
    ASSERT_NE(netman, nullptr);
    EXPECT_EQ(netman->target.path, R"(C:\Windows\System32\svchost.exe)");
    EXPECT_EQ(netman->target.arguments, (std::vector<std::string>{"-k", "LocalSystemNetworkRestricted", "-p"}));
    EXPECT_EQ(netman->target.kind, StartupTargetKind::Service);
    EXPECT_EQ(netman->target.executable_name, "svchost.exe");
    EXPECT_EQ(netman->target.identity_key, R"(path:c:\windows\system32\svchost.exe)");
    EXPECT_EQ(netman->owner_identity_key, netman->target.identity_key);
    EXPECT_EQ(netman->trust, StartupTrust::System);
    EXPECT_EQ(netman->display_name, "Netman");  // no DisplayName: the service name
    EXPECT_EQ(netman->owner_name, "Netman");
    EXPECT_EQ(netman->runtime_state, StartupRuntimeState::Stopped);
    EXPECT_EQ(netman->scope, StartupScope::Machine);
    EXPECT_EQ(netman->triggers, std::vector<StartupTrigger>{StartupTrigger::Boot});
    EXPECT_EQ(netman->control_capability, StartupControlCapability::ViewOnly);
    EXPECT_EQ(netman->identity_confidence, StartupIdentityConfidence::Strong);
    EXPECT_TRUE(netman->issues.empty());
    EXPECT_TRUE(netman->modified_at_ms.has_value());
    EXPECT_EQ(netman->icon_path, netman->target.path);

    const auto* search = find(report, "service:wsearch");
    ASSERT_NE(search, nullptr);
    EXPECT_EQ(search->display_name, "Windows Search");
    EXPECT_EQ(search->runtime_state, StartupRuntimeState::Running);
    // The description is passed on with its surrounding spaces. Blanks matter only in deciding
    // whether there is a description at all, as the Off service shows.
    EXPECT_EQ(search->summary, "  Indexes content  ");
    EXPECT_EQ(search->summary_source, StartupSummarySource::ServiceDescription);
    EXPECT_EQ(search->trust, StartupTrust::Unsigned);

    // A disabled service is still listed. Its owner, publisher and summary come from the version
    // data of off.exe, which can be found only if the quotes around the path and the --service
    // argument are split off correctly.
    const auto* off = find(report, "service:off");
    ASSERT_NE(off, nullptr);
    EXPECT_EQ(off->configured_state, StartupConfiguredState::Disabled);
    EXPECT_EQ(off->runtime_state, StartupRuntimeState::Stopped);
    EXPECT_EQ(off->owner_name, "Off Suite");
    EXPECT_EQ(off->publisher, "Off Inc");
    EXPECT_EQ(off->summary, "Off helper");  // a blank description gives way to the file's
    EXPECT_EQ(off->summary_source, StartupSummarySource::VersionInfo);
    EXPECT_EQ(off->target.arguments, std::vector<std::string>{"--service"});

    const auto* gone = find(report, "service:gone");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::MissingTarget});
    EXPECT_EQ(gone->target.identity_key, R"(path:c:\apps\gone.exe)");
    EXPECT_FALSE(gone->icon_path.has_value());
    // With neither a description nor a file to read version data from, the summary falls back to
    // the label of the source.
    EXPECT_EQ(gone->summary_source, StartupSummarySource::SourceLabel);

    const auto* blank = find(report, "service:blank");
    ASSERT_NE(blank, nullptr);
    EXPECT_FALSE(blank->target.path.has_value());
    // Without a binary path there is nothing to build a path key from, so the item's own id serves
    // as its identity key.
    EXPECT_EQ(blank->target.identity_key, "service:blank");
    EXPECT_EQ(blank->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::InvalidData});
    EXPECT_EQ(blank->trust, StartupTrust::Unknown);

    // A relative binary is never looked for in this process's current folder.
    const auto* relative = find(report, "service:relative");
    ASSERT_NE(relative, nullptr);
    EXPECT_EQ(relative->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::MissingTarget});
    EXPECT_EQ(relative->trust, StartupTrust::Unknown);
}

// Failures of the manager and of a single service must stay distinguishable: opening the manager
// or enumerating leaves no items and an Unavailable status, while a fault on one service drops
// that service alone, so six items become five and the status is Partial. Windows error 5 is
// reported as AccessDenied, and the other two codes used here as ApiUnavailable.
TEST_F(ServicesSourceTest, ManagerAndServiceFailures) {
    struct Case {
        const char* operation;
        // Names the service that the fault is limited to; none for calls that concern the manager
        // as a whole.
        std::optional<std::string> subject;
        std::uint32_t code;
        StartupCoverageStatus status;
        StartupCoverageReason reason;
        std::size_t items;
    };
    const std::vector<Case> cases{
        {"open_sc_manager", std::nullopt, 5, StartupCoverageStatus::Unavailable, StartupCoverageReason::AccessDenied, 0},
        {"open_sc_manager", std::nullopt, 1722, StartupCoverageStatus::Unavailable, StartupCoverageReason::ApiUnavailable, 0},
        {"enum_services_status_ex", std::nullopt, 5, StartupCoverageStatus::Unavailable, StartupCoverageReason::AccessDenied, 0},
        {"open_service", "Netman", 5, StartupCoverageStatus::Partial, StartupCoverageReason::AccessDenied, 5},
        {"query_service_config", "Off", 1450, StartupCoverageStatus::Partial, StartupCoverageReason::ApiUnavailable, 5},
        // A description that cannot be read only leaves the summary out.
        {"query_service_description", "WSearch", 5, StartupCoverageStatus::Complete, StartupCoverageReason::Cancelled, 6},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.operation);
        // The rule has to be removed at the end of each round, or it would also affect the next
        // row. The checks in between are EXPECTs, so a failed one does not leave the loop before
        // the removal.
        auto rule = machine.faults().add(FaultRule::fail(c.operation, c.subject, c.code));
        auto report = services::collect_items([] { return false; });
        EXPECT_EQ(report.status, c.status);
        // The reason is compared only for incomplete reports; the Cancelled in the Complete row is
        // a filler that is not checked.
        if (c.status != StartupCoverageStatus::Complete) {
            EXPECT_EQ(report.reason, c.reason);
        }
        EXPECT_EQ(report.items.size(), c.items);
        machine.faults().remove(rule);
    }
    // The first two questions are answered with false and the third with true, so collection stops
    // early. The two items gathered until then must stay in the report instead of being discarded.
    int asked = 0;
    auto cancelled = services::collect_items([&] { return ++asked > 2; });
    EXPECT_EQ(cancelled.status, StartupCoverageStatus::Cancelled);
    EXPECT_EQ(cancelled.reason, StartupCoverageReason::Cancelled);
    EXPECT_EQ(cancelled.items.size(), 2u);
}

}  // namespace

}  // namespace services_source_test
