/*
 * Checks how application icons are found for the processes that block cleanup candidates. Rule
 * probes are first reduced to application identifiers per rule. Candidates then contribute process
 * names, and these are matched against an application inventory by identifier, executable name or,
 * when a process snapshot is passed, the path of the running image. The small builders fill just
 * the fields the matching needs and leave the rest at their defaults.
 */
#include "core/cleanup/scan/previews.hpp"

#include "core/shared/log.hpp"
#include "tests/support/applicability_probes.hpp"

#include <gtest/gtest.h>

namespace quillfern::core::cleanup::scan::previews_test {
namespace {

using rules::ApplicabilityProbe;
using rules::ProbeKind;
using rules::scan_plan::CompiledCleanupRule;

using tests::probe_group;

ApplicabilityProbe installed(std::vector<std::string> ids) { return tests::probe_leaf(ProbeKind::ApplicationInstalled, std::move(ids)); }

CompiledCleanupRule rule(std::string id, std::vector<ApplicabilityProbe> probes) {
    CompiledCleanupRule out;
    out.id = std::move(id);
    out.applicability = std::move(probes);
    return out;
}

CleanupCandidate blocked(std::string rule_id, std::vector<std::string> processes) {
    CleanupCandidate out;
    out.rule_id = std::move(rule_id);
    out.running_processes = std::move(processes);
    return out;
}

// Probes are searched through nested AnyOf and AllOf groups, while a Not group contributes
// nothing, so "hidden" is missing. Spellings that differ in letter case merge and the first one
// met stays: "Alpha" wins over "ALPHA", and "Beta" from the version probe wins over "beta". A rule
// without probes still gets an entry, an empty one.
TEST(ApplicationIcons, IdentifiersComeFromInstalledAndVersionProbesOutsideNot) {
    ApplicabilityProbe version;
    version.kind = ProbeKind::ApplicationVersion;
    version.identifier = "Beta";
    const std::vector<CompiledCleanupRule> rules = {
        rule("r", {probe_group(ProbeKind::AnyOf, {installed({"zeta", "Alpha"}), probe_group(ProbeKind::AllOf, {version})}),
                   probe_group(ProbeKind::Not, {installed({"hidden"})}), installed({"ALPHA", "beta"})}),
        rule("none", {}),
    };
    const auto identifiers = application_identifiers_by_rule(rules);
    EXPECT_EQ(identifiers.at("r"), (std::vector<std::string>{"Alpha", "Beta", "zeta"}));
    EXPECT_TRUE(identifiers.at("none").empty());
}

TEST(ApplicationIcons, OneRequestPerProcessNameAndOnlyInstalledApplicationsGiveIcons) {
    auto inventory = applications::ApplicationInventory::empty();
    inventory.installed.push_back({.display_name = "Editor",
                                   .identifiers = {"Example.Editor"},
                                   .install_location = filesystem::WindowsPath("C:\\Program Files\\Editor"),
                                   .icon_path = filesystem::WindowsPath("\\\\?\\C:\\Program Files\\Editor\\editor.ico")});
    // Player has no identifiers, so it can be reached solely through its executable; the process
    // name "player" has to match Player.exe without the extension.
    inventory.installed.push_back({.display_name = "Player",
                                   .icon_path = filesystem::WindowsPath("C:\\Player\\player.ico"),
                                   .executables = {filesystem::WindowsPath("C:\\Player\\Player.exe")}});
    // Rule c has no entry here, so a candidate whose rule is absent from the map must be accepted
    // too.
    const std::map<std::string, std::vector<std::string>> identifiers = {{"a", {"Other"}}, {"b", {"example.editor"}}};
    // "EDIT.exe" blocks a and b: one request with the identifiers of both, resolved by the second.
    const std::vector<CleanupCandidate> candidates = {blocked("a", {"EDIT.exe", "player"}), blocked("b", {"edit.exe"}),
                                                      blocked("c", {"unknown.exe"})};
    log::ScopedCapture capture;
    // The threshold is lowered for this one call so that the summary line reaches the capture. The
    // three requests are EDIT.exe, player and unknown.exe; edit.exe adds none because it differs
    // from the first just in case.
    log::set_threshold(log::Level::Debug);
    auto icons = resolve_application_icons(candidates, inventory, nullptr, identifiers);
    log::set_threshold(log::Level::Info);
    // The icon path loses its verbatim prefix, and the process name keeps the spelling of the
    // first candidate that listed it.
    EXPECT_EQ(icons, (std::vector<CleanupApplicationIcon>{{"EDIT.exe", "C:\\Program Files\\Editor\\editor.ico"},
                                                          {"player", "C:\\Player\\player.ico"}}));
    EXPECT_EQ(capture->matching("cleanup_application_icons_resolved requested_process_count=3 resolved_count=2 unresolved_count=1").size(),
              1u);

    // With a snapshot, the application whose executable is the running image comes first; by name
    // alone the two applications listing a Player.exe tie with different icons and give none.
    auto both = inventory;
    both.installed[0].executables = {filesystem::WindowsPath("C:\\Program Files\\Editor\\bin\\Player.exe")};
    applications::ProcessNameIndex snapshot;
    applications::catalog::add_process(snapshot, "Player.exe", filesystem::WindowsPath("\\\\?\\C:\\Program Files\\Editor\\bin\\Player.exe"));
    // The result carries the candidate's spelling "player.exe", not the snapshot's "Player.exe".
    icons = resolve_application_icons(std::vector{blocked("x", {"player.exe"})}, both, &snapshot, identifiers);
    EXPECT_EQ(icons, (std::vector<CleanupApplicationIcon>{{"player.exe", "C:\\Program Files\\Editor\\editor.ico"}}));
    EXPECT_TRUE(resolve_application_icons(std::vector{blocked("x", {"player.exe"})}, both, nullptr, identifiers).empty());

    // The empty inventory resolves nothing.
    EXPECT_TRUE(resolve_application_icons(candidates, applications::ApplicationInventory::empty(), &snapshot, identifiers).empty());
}

}  // namespace
}  // namespace quillfern::core::cleanup::scan::previews_test
