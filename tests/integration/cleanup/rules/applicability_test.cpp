// Applicability: three-valued probes over the inventory, the rule's roots and the running
// processes; missing knowledge must give undetermined, never a guess.
#include "core/cleanup/rules/applicability.hpp"

#include "platform/win32/emulated/faults.hpp"
#include "tests/support/applicability_probes.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace applicability_test {

using namespace quillfern::core::cleanup::rules;
using quillfern::core::applications::ApplicationInventory;
using quillfern::core::applications::ProcessNameIndex;
using quillfern::core::filesystem::WindowsPath;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::probe_group;
using quillfern::tests::probe_leaf;
using quillfern::tests::SandboxMachine;
using O = ApplicabilityOutcome;

namespace {


// The tools set is complete and holds "present"; the capabilities set is incomplete.
ApplicationInventory fixed_inventory() {
    ApplicationInventory inventory;
    inventory.tools = {"present"};
    // This flag turns a missing tool into a firm no. Without it a miss would only mean that the
    // tool had not been seen.
    inventory.tools_complete = true;
    return inventory;
}

// A probe with a fixed outcome over `fixed_inventory`, touching nothing.
ApplicabilityProbe fixed_probe(O outcome) {
    // The capabilities are not known to be complete, so a name missing from them leaves the answer
    // open.
    if (outcome == O::Undetermined) return probe_leaf(ProbeKind::CapabilityAvailable, {"unknown"});
    // Both names are looked up in the complete tools set: "present" is found, and "absent" is
    // missing and therefore refused.
    return probe_leaf(ProbeKind::ExecutableAvailable, {outcome == O::Satisfied ? "present" : "absent"});
}

// Wraps the probe in a rule of its own. A rule's probes combine like AllOf, so with a single probe
// the rule's outcome is that probe's outcome. A null processes pointer means that no snapshot was
// taken, which differs from a snapshot with no match.
O evaluate(const ApplicabilityProbe& probe, const ApplicationInventory& inventory = fixed_inventory(),
           const ProcessNameIndex* processes = nullptr, std::vector<WindowsPath> roots = {}) {
    CleanupRule rule;
    rule.roots = std::move(roots);
    rule.applicability = {probe};
    return evaluate_applicability(*quillfern::core::filesystem::file_system(), inventory, rule, processes);
}

const char* name(O outcome) { return outcome == O::Satisfied ? "satisfied" : outcome == O::Unsatisfied ? "unsatisfied" : "undetermined"; }

}  // namespace

TEST(Applicability, CombinatorTruthTables) {
    SandboxMachine machine;  // the probes reach the file system: a sandbox, never the host's default machine
    // The same order indexes the rows and columns of both tables. With a = 1 and b = 2,
    // unsatisfied meets undetermined: AnyOf stays undetermined because the second item might still
    // hold, while AllOf is already unsatisfied.
    const O all[] = {O::Satisfied, O::Unsatisfied, O::Undetermined};
    // rows: first item, columns: second item
    const O any_of[3][3] = {{O::Satisfied, O::Satisfied, O::Satisfied},
                            {O::Satisfied, O::Unsatisfied, O::Undetermined},
                            {O::Satisfied, O::Undetermined, O::Undetermined}};
    // Both tables are symmetric, so swapping the two items must not change the outcome.
    const O all_of[3][3] = {{O::Satisfied, O::Unsatisfied, O::Undetermined},
                            {O::Unsatisfied, O::Unsatisfied, O::Unsatisfied},
                            {O::Undetermined, O::Unsatisfied, O::Undetermined}};
    for (int a = 0; a < 3; ++a) {
        for (int b = 0; b < 3; ++b) {
            std::vector<ApplicabilityProbe> items{fixed_probe(all[a]), fixed_probe(all[b])};
            EXPECT_EQ(evaluate(probe_group(ProbeKind::AnyOf, items)), any_of[a][b]) << name(all[a]) << " " << name(all[b]);
            EXPECT_EQ(evaluate(probe_group(ProbeKind::AllOf, items)), all_of[a][b]) << name(all[a]) << " " << name(all[b]);
            // The rule's own probe list combines like allOf.
            CleanupRule rule;
            // The probes are set on the rule directly, because the evaluate helper takes only one.
            rule.applicability = items;
            EXPECT_EQ(evaluate_applicability(*quillfern::core::filesystem::file_system(), fixed_inventory(), rule, nullptr), all_of[a][b]);
        }
        // Not swaps the two firm answers and leaves undetermined alone: the opposite of something
        // unknown is still unknown. Applying it twice must therefore return each starting outcome.
        const O negated = all[a] == O::Satisfied ? O::Unsatisfied : all[a] == O::Unsatisfied ? O::Satisfied : O::Undetermined;
        EXPECT_EQ(evaluate(probe_group(ProbeKind::Not, {fixed_probe(all[a])})), negated);
        EXPECT_EQ(evaluate(probe_group(ProbeKind::Not, {probe_group(ProbeKind::Not, {fixed_probe(all[a])})})), all[a]);
    }
    // An empty AnyOf has no item that could hold, and an empty AllOf has none that could fail. A
    // rule without probes follows AllOf and applies.
    EXPECT_EQ(evaluate(probe_group(ProbeKind::AnyOf, {})), O::Unsatisfied);
    EXPECT_EQ(evaluate(probe_group(ProbeKind::AllOf, {})), O::Satisfied);
    EXPECT_EQ(evaluate_applicability(*quillfern::core::filesystem::file_system(), fixed_inventory(), CleanupRule{}, nullptr), O::Satisfied);
    // A rule unavailable on this machine never applies, whatever its probes say.
    CleanupRule unavailable;
    // The check just above shows that a rule without probes is satisfied, so the refusal here can
    // come only from the reason text. Adding a satisfied probe afterwards shows that the probes
    // cannot override it.
    unavailable.unavailable_reason = "a root cannot be resolved";
    EXPECT_EQ(evaluate_applicability(*quillfern::core::filesystem::file_system(), fixed_inventory(), unavailable, nullptr), O::Unsatisfied);
    unavailable.applicability = {fixed_probe(O::Satisfied)};
    EXPECT_EQ(evaluate_applicability(*quillfern::core::filesystem::file_system(), fixed_inventory(), unavailable, nullptr), O::Unsatisfied);
}

TEST(Applicability, InventoryProbesNeedCompleteKnowledgeToSayNo) {
    SandboxMachine machine;  // the probes reach the file system: a sandbox, never the host's default machine
    struct Case {
        std::string name;
        ApplicabilityProbe probe;
        // Edits a freshly constructed inventory, so a case states only the knowledge it needs and
        // the other sets stay incomplete.
        std::function<void(ApplicationInventory&)> inventory;
        O outcome;
    };
    // One matching identifier is enough: in the first case "Other" is not installed, but " DISCORD
    // " is.
    auto installed = [](std::vector<std::string> ids) { return probe_leaf(ProbeKind::ApplicationInstalled, std::move(ids)); };
    // A missing application counts as not installed only when both flags are set; with
    // applications_complete alone the answer stays undetermined.
    auto complete = [](ApplicationInventory& i) { i.applications_complete = i.system_complete = true; };
    // The minimum belongs to the range and the maximum does not. Either may be left out, and that
    // side is then open.
    auto version = [](std::string identifier, std::optional<std::string> minimum, std::optional<std::string> maximum = {}) {
        ApplicabilityProbe probe = probe_leaf(ProbeKind::ApplicationVersion);
        probe.identifier = std::move(identifier);
        probe.minimum = std::move(minimum);
        probe.maximum_exclusive = std::move(maximum);
        return probe;
    };
    auto system = [](std::optional<std::string> maximum) {
        ApplicabilityProbe probe = probe_leaf(ProbeKind::SystemVersion);
        probe.maximum_exclusive = std::move(maximum);
        return probe;
    };
    // The text is captured by value because the returned lambda is called long after this one has
    // ended.
    auto system_text = [](std::string text) { return [text](ApplicationInventory& i) { i.system_version = text; }; };
    auto nothing = [](ApplicationInventory&) {};
    // Names are compared after trimming and lower-casing, so " DISCORD " finds "discord", but
    // "Disc" does not. With a minimum of 10, versions 9.5 and 11.0 satisfy the probe through 11.0,
    // while 9 and "unknown" leave it open, as the unreadable one might be in range. An installed
    // application without a version entry is undetermined, but an entry with an empty list is
    // unsatisfied.
    const std::vector<Case> cases{
        {"identifier matched by key", installed({"Other", " DISCORD "}), [](ApplicationInventory& i) { i.applications = {"discord"}; }, O::Satisfied},
        {"no prefix matching", installed({"Disc"}), [&](ApplicationInventory& i) { i.applications = {"discord"}; complete(i); }, O::Unsatisfied},
        {"full lower-case mapping", installed({"ÉDITEUR"}), [](ApplicationInventory& i) { i.applications = {"éditeur"}; }, O::Satisfied},
        {"miss with the system incomplete", installed({"x"}), [](ApplicationInventory& i) { i.applications_complete = true; }, O::Undetermined},
        {"miss with both flags", installed({"x"}), complete, O::Unsatisfied},
        {"tool miss needs only its flag", probe_leaf(ProbeKind::ExecutableAvailable, {"go.exe"}),
         [](ApplicationInventory& i) { i.tools_complete = true; }, O::Unsatisfied},
        {"tool miss, incomplete", probe_leaf(ProbeKind::ExecutableAvailable, {"go.exe"}), nothing, O::Undetermined},
        {"file system", probe_leaf(ProbeKind::FileSystemIn, {"NTFS"}), [](ApplicationInventory& i) { i.file_systems = {"ntfs"}; }, O::Satisfied},
        {"file system miss", probe_leaf(ProbeKind::FileSystemIn, {"refs"}), [](ApplicationInventory& i) { i.file_systems_complete = true; }, O::Unsatisfied},
        {"capability miss", probe_leaf(ProbeKind::CapabilityAvailable, {"usn-journal"}), [](ApplicationInventory& i) { i.capabilities_complete = true; }, O::Unsatisfied},
        {"installed, no version recorded", version("App", "1"), [](ApplicationInventory& i) { i.applications = {"app"}; }, O::Undetermined},
        {"empty version list", version("App", "1"), [](ApplicationInventory& i) { i.application_versions_by_key["app"] = {}; }, O::Unsatisfied},
        {"any recorded version in range", version("App", "10"), [](ApplicationInventory& i) { i.application_versions_by_key["app"] = {"9.5", "11.0"}; }, O::Satisfied},
        {"unreadable version", version("App", "10"), [](ApplicationInventory& i) { i.application_versions_by_key["app"] = {"9", "unknown"}; }, O::Undetermined},
        {"not installed, complete", version("App", "1"), complete, O::Unsatisfied},
        {"not installed, incomplete", version("App", "1"), nothing, O::Undetermined},
        {"system below the maximum", system("10.0.22000"), system_text("10.0.19045"), O::Satisfied},
        {"system at the maximum", system("10.0.22000"), system_text("10.0.22000"), O::Unsatisfied},
        {"system above the maximum", system("10.0.22000"), system_text("10.0.22000.1"), O::Unsatisfied},
        {"system unknown", system("10.0.22000"), system_text("UNKNOWN"), O::Undetermined},
        {"system empty", system("10.0.22000"), nothing, O::Undetermined},
    };
    for (const auto& c : cases) {
        // Built anew for each case, so that no completeness flag or name carries over to the next.
        ApplicationInventory inventory;
        c.inventory(inventory);
        EXPECT_EQ(evaluate(c.probe, inventory), c.outcome) << c.name;
    }
    // The empty inventory decides none of the inventory probes.
    for (const auto& c : cases) {
        if (c.probe.kind == ProbeKind::ApplicationVersion && c.name == "empty version list") continue;
        // The case's own inventory is not applied here, so even probes that got a firm answer
        // above become undetermined.
        EXPECT_EQ(evaluate(c.probe, ApplicationInventory::empty()), O::Undetermined) << c.name;
    }
}

TEST(Applicability, RunningProcesses) {
    SandboxMachine machine;  // the probes reach the file system: a sandbox, never the host's default machine
    ProcessNameIndex index;
    // The process is listed with and without its extension, so a rule may name it either way.
    index.keys = {"discord.exe", "discord"};
    // The full path is reduced to its file name and lower-cased, giving "discord.exe". "Other" is
    // not running, but one match is enough.
    const auto running = probe_leaf(ProbeKind::ProcessRunning, {"Other", R"(C:\Apps\Discord.EXE)"});
    EXPECT_EQ(evaluate(running, {}, &index), O::Satisfied);
    EXPECT_EQ(evaluate(probe_leaf(ProbeKind::ProcessRunning, {"discord"}), {}, &index), O::Satisfied);
    // A snapshot is taken as complete knowledge of what is running, so a name missing from it is a
    // firm no.
    EXPECT_EQ(evaluate(probe_leaf(ProbeKind::ProcessRunning, {"slack"}), {}, &index), O::Unsatisfied);
    EXPECT_EQ(evaluate(probe_leaf(ProbeKind::ProcessRunning, {}), {}, &index), O::Unsatisfied);
    // With no names to look for, a snapshot gives unsatisfied, yet without one the answer is
    // undetermined: the missing snapshot outweighs the empty list.
    EXPECT_EQ(evaluate(probe_leaf(ProbeKind::ProcessRunning, {}), {}, nullptr), O::Undetermined);

    CleanupRule rule;
    // The process probe sits two groups deep, inside Not inside AnyOf, so the search for it has to
    // go down through nested groups.
    rule.applicability = {probe_leaf(ProbeKind::AnyRootExists), probe_group(ProbeKind::AnyOf, {probe_group(ProbeKind::Not, {running})})};
    EXPECT_TRUE(applicability_needs_process_snapshot(rule));
    // Removes the AnyOf group and leaves only the root probe, which needs no snapshot.
    rule.applicability.pop_back();
    EXPECT_FALSE(applicability_needs_process_snapshot(rule));
}

TEST(Applicability, RootsAndPathsOnTheMachine) {
    SandboxMachine machine;
    const std::string base = machine.profile().text() + R"(\AppData\Local)";
    machine.make_directory(base + R"(\Present)");
    // The target does not exist, but the link itself does, and that is enough for the root to
    // count as present further down.
    machine.make_symlink(base + R"(\Dangling)", (machine.root() / "nowhere").string());
    machine.make_directory(base + R"(\Locked)");
    // Both the open and the directory lookup fail, so neither can tell whether the folder is
    // there. The result must be undetermined, although the folder was in fact never created.
    machine.faults().add(FaultRule::fail("create_file", base + R"(\Locked\Cache)", 5));
    machine.faults().add(FaultRule::fail("find_first_file", base + R"(\Locked\Cache)", 5));
    const WindowsPath present(base + R"(\Present)"), dangling(base + R"(\Dangling)"), missing(base + R"(\Missing\Cache)"),
        locked(base + R"(\Locked\Cache)");
    const auto roots_exist = probe_leaf(ProbeKind::AnyRootExists);
    const auto empty = ApplicationInventory::empty();

    // Roots combine like the items of AnyOf. With none the answer is no, one that is present
    // settles it even beside a locked one, and a locked root beside a missing one leaves it open.
    EXPECT_EQ(evaluate(roots_exist, empty, nullptr, {}), O::Unsatisfied);
    EXPECT_EQ(evaluate(roots_exist, empty, nullptr, {missing}), O::Unsatisfied);
    EXPECT_EQ(evaluate(roots_exist, empty, nullptr, {missing, dangling}), O::Satisfied);
    EXPECT_EQ(evaluate(roots_exist, empty, nullptr, {locked, missing}), O::Undetermined);
    EXPECT_EQ(evaluate(roots_exist, empty, nullptr, {locked, present}), O::Satisfied);
    EXPECT_EQ(probe_path_presence(*quillfern::core::filesystem::file_system(), WindowsPath(R"(Q:\x)")), O::Unsatisfied);  // no such drive

    ApplicabilityProbe path = probe_leaf(ProbeKind::PathExists);
    path.path = present;
    EXPECT_EQ(evaluate(path, empty), O::Satisfied);
    path.path = missing;
    EXPECT_EQ(evaluate(path, empty), O::Unsatisfied);

    // The shape of the embedded rules: never unsatisfied without a usable inventory.
    const auto shaped = probe_group(ProbeKind::AnyOf, {probe_leaf(ProbeKind::ApplicationInstalled, {"Vendor"}), roots_exist});
    // The empty inventory cannot answer the application probe, so the root decides. If it is
    // present the group is satisfied; if it is missing, the application might still be installed
    // and the group stays undetermined.
    EXPECT_EQ(evaluate(shaped, empty, nullptr, {present}), O::Satisfied);
    EXPECT_EQ(evaluate(shaped, empty, nullptr, {missing}), O::Undetermined);
}

TEST(Applicability, VersionTexts) {
    struct Case {
        std::string a, b;
        VersionOrder order;
    };
    // Runs of digits are the components and everything between them only separates, so "release
    // 2.1-beta3" reads as 2, 1, 3. Missing components count as zero, which makes 1.2 equal to
    // 1.2.0. A run of 23 nines is too long to hold and is dropped, leaving 1, 3, while
    // 18446744073709551615, the largest unsigned 64-bit value, is still compared exactly.
    const std::vector<Case> cases{
        {"1.2", "1.2.0", VersionOrder::Equal},
        {"1.10", "1.9", VersionOrder::Greater},
        {"2024.3 build 7", "2024.3.7", VersionOrder::Equal},
        {"release 2.1-beta3", "2.1.3", VersionOrder::Equal},
        {"6.1 (build 7601)", "6.1.7602", VersionOrder::Less},
        {"1." + std::string(23, '9') + ".3", "1.3", VersionOrder::Equal},
        {"1.18446744073709551615", "1.18446744073709551614", VersionOrder::Greater},
        {"no digits", "0", VersionOrder::Equal},
    };
    for (const auto& c : cases) EXPECT_EQ(compare_versions(c.a, c.b), c.order) << c.a << " vs " << c.b;

    // A version equal to the minimum is in range, and 9.9 is below 10 because components are
    // compared as numbers.
    EXPECT_EQ(version_in_range("10", "10", std::nullopt), O::Satisfied);
    EXPECT_EQ(version_in_range("9.9", "10", std::nullopt), O::Unsatisfied);
    // A text without digits is undetermined even when no bounds are given, although
    // compare_versions treats such a text as equal to 0. With a readable version and no bounds, as
    // in the last check, the answer is satisfied.
    EXPECT_EQ(version_in_range("abc", std::nullopt, std::nullopt), O::Undetermined);
    EXPECT_EQ(version_in_range("  ", std::nullopt, std::nullopt), O::Undetermined);
    EXPECT_EQ(version_in_range("3", std::nullopt, std::nullopt), O::Satisfied);
}

}  // namespace applicability_test
