/*
 * Checks how startup items reported by several sources become one catalogue of items, groups,
 * coverage and a revision. Small builders make platform items and reports, which go through
 * build_catalog; the group tests skip that step and hand finished items straight to build_group.
 * Output lists must not depend on the order of the reports, while the revision must, so several
 * tests build two catalogues and compare them. The remaining tests cover which broken entries
 * count as removable and the exact text an item is written as. No state is shared between tests.
 */
#include "core/startup/aggregation.hpp"
#include "core/shared/record_codec.hpp"

#include <gtest/gtest.h>

#include <algorithm>

namespace aggregation_test {

namespace {

using namespace quillfern::core::startup;
namespace aggregation = quillfern::core::startup::aggregation;
namespace codec = quillfern::core::shared::record_codec;

// The display name is copied from the stored id, because provider_id has been moved from by then.
// An empty target_key leaves the item with nothing to be grouped by, so it ends up in a group of
// its own.
PlatformStartupItem run_item(std::string provider_id, std::string target_key = {}) {
    PlatformStartupItem item;
    item.provider_item_id = std::move(provider_id);
    item.source_kind = StartupSourceKind::RegistryRun;
    item.triggers = {StartupTrigger::UserLogon};
    item.display_name = item.provider_item_id;
    item.target.identity_key = std::move(target_key);
    item.configured_state = StartupConfiguredState::Enabled;
    item.control_capability = StartupControlCapability::Toggleable;
    item.identity_confidence = StartupIdentityConfidence::Strong;
    return item;
}

// By default a report is required and complete, which keeps the catalogue complete; tests pass the
// last two arguments to change that.
PlatformStartupSourceReport report(std::string source, std::vector<PlatformStartupItem> items, bool required = true,
                                   StartupCoverageStatus status = StartupCoverageStatus::Complete) {
    PlatformStartupSourceReport out;
    out.source_id = std::move(source);
    out.items = std::move(items);
    out.required = required;
    out.status = status;
    return out;
}

// Builds the finished item that build_group reads, not the platform item that build_catalog reads.
// The id is the same for each call, so tests that look at item_ids must set their own.
StartupItem member(StartupConfiguredState state, StartupControlCapability capability,
                   StartupTrust trust = StartupTrust::Unknown) {
    StartupItem item;
    item.item_id = "x";
    item.display_name = "x";
    item.configured_state = state;
    item.control_capability = capability;
    item.trust = trust;
    return item;
}

using C = StartupConfiguredState;
using K = StartupControlCapability;

TEST(StartupGroups, StatesFollowTheTable) {
    struct Case {
        std::vector<C> states;
        std::vector<K> capabilities;
        StartupGroupConfiguredState configured;
        StartupGroupControlState control;
    };
    // One member decides alone; several must agree. Enabled with Disabled is PartiallyEnabled, but
    // Enabled with Unknown or NotApplicable makes the whole group Unknown. For control, Toggleable
    // mixed with ViewOnly or ElevationRequired is PartiallyManageable, and a group with only
    // RemoveOnly, PolicyManaged or SystemManaged members is ViewOnly.
    const std::vector<Case> cases{
        {{C::Enabled}, {K::Toggleable}, StartupGroupConfiguredState::AllEnabled, StartupGroupControlState::AllToggleable},
        {{C::Disabled}, {K::ElevationRequired}, StartupGroupConfiguredState::AllDisabled, StartupGroupControlState::RequiresElevation},
        {{C::Unknown}, {K::RemoveOnly}, StartupGroupConfiguredState::Unknown, StartupGroupControlState::ViewOnly},
        {{C::Enabled, C::Disabled}, {K::Toggleable, K::ViewOnly}, StartupGroupConfiguredState::PartiallyEnabled,
         StartupGroupControlState::PartiallyManageable},
        {{C::Enabled, C::Unknown}, {K::RemoveOnly, K::ViewOnly}, StartupGroupConfiguredState::Unknown, StartupGroupControlState::ViewOnly},
        {{C::Enabled, C::NotApplicable}, {K::Toggleable, K::ElevationRequired}, StartupGroupConfiguredState::Unknown,
         StartupGroupControlState::PartiallyManageable},
        {{C::Disabled, C::Disabled}, {K::PolicyManaged, K::SystemManaged}, StartupGroupConfiguredState::AllDisabled,
         StartupGroupControlState::ViewOnly},
    };
    for (const auto& c : cases) {
        std::vector<StartupItem> items;
        // States and capabilities are paired by index, so both lists of a row must have the same
        // length.
        for (std::size_t i = 0; i < c.states.size(); ++i) items.push_back(member(c.states[i], c.capabilities[i]));
        // The pointers are taken only after items is full, since a push_back that reallocates
        // would leave earlier pointers dangling.
        std::vector<const StartupItem*> pointers;
        for (const auto& item : items) pointers.push_back(&item);
        auto group = aggregation::build_group("key", pointers);
        EXPECT_EQ(group.configured_state, c.configured) << items.size();
        EXPECT_EQ(group.control_state, c.control) << items.size();
    }
}

TEST(StartupGroups, TheBestIdentifiedMemberNamesTheGroupAndListsAreSortedWithoutRepeats) {
    StartupItem first = member(C::Enabled, K::Toggleable, StartupTrust::System);
    first.item_id = "a";
    first.owner_name = "Strong owner";
    first.identity_confidence = StartupIdentityConfidence::Strong;
    first.source_kind = StartupSourceKind::Service;
    first.triggers = {StartupTrigger::UserLogon, StartupTrigger::Boot};
    StartupItem second = member(C::Enabled, K::Toggleable, StartupTrust::System);
    second.item_id = "b";
    second.display_name = "Exact one";
    second.identity_confidence = StartupIdentityConfidence::Exact;
    second.source_kind = StartupSourceKind::RegistryRun;
    second.triggers = {StartupTrigger::UserLogon};
    // The Exact member stands second, so taking the first member's name would fail the check.
    // Service is listed before RegistryRun and UserLogon appears in both members, so the expected
    // lists need both sorting and the removal of repeats.
    std::vector<const StartupItem*> members{&first, &second};
    auto group = aggregation::build_group("key", members);
    EXPECT_EQ(group.name, "Exact one");
    EXPECT_EQ(group.identity_confidence, StartupIdentityConfidence::Exact);
    EXPECT_EQ(group.item_ids, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(group.source_kinds, (std::vector<StartupSourceKind>{StartupSourceKind::RegistryRun, StartupSourceKind::Service}));
    EXPECT_EQ(group.triggers, (std::vector<StartupTrigger>{StartupTrigger::Boot, StartupTrigger::UserLogon}));
    EXPECT_TRUE(group.system_item);
    // A group without members has no one to take a name from; the call must throw instead of
    // returning an empty group.
    EXPECT_THROW(aggregation::build_group("key", {}), std::logic_error);
}

TEST(StartupCatalog, NoReportsGiveAnEmptyCompleteCatalog) {
    auto aggregate = aggregation::build_catalog({});
    EXPECT_TRUE(aggregate.items.empty());
    EXPECT_TRUE(aggregate.groups.empty());
    EXPECT_TRUE(aggregate.coverage.empty());
    EXPECT_TRUE(aggregate.complete);
    EXPECT_EQ(aggregate.summary, StartupCatalogSummary{});
    // Even an empty catalogue has a full-length revision, and building it twice gives the same
    // one.
    EXPECT_EQ(aggregate.catalog_revision.size(), 64u);
    EXPECT_EQ(aggregate.catalog_revision, aggregation::build_catalog({}).catalog_revision);
}

TEST(StartupCatalog, TheRevisionCountsOrderAndIdentityButNotDisplayFieldsOrCoverage) {
    // A lambda and not a shared value, because the changes below edit the reports in place and
    // need a fresh copy.
    auto base = [] {
        return std::vector<PlatformStartupSourceReport>{report("a", {run_item("one", "path:c:\\one.exe"), run_item("two")}),
                                                        report("b", {})};
    };
    const auto revision = aggregation::build_catalog(base()).catalog_revision;
    struct Change {
        std::string what;
        std::function<void(std::vector<PlatformStartupSourceReport>&)> apply;
        bool changes_revision;
    };
    // Identity and state count: the target key, both states, the modification time and the
    // provider id. So does the shape of the input, even an additional report with no items. The
    // target's path does not count although its identity key does, and neither does any field of
    // the coverage row.
    const std::vector<Change> changes{
        {"reports reordered", [](auto& r) { std::swap(r[0], r[1]); }, true},
        {"items reordered", [](auto& r) { std::swap(r[0].items[0], r[0].items[1]); }, true},
        {"an empty report more", [](auto& r) { r.push_back(report("c", {})); }, true},
        {"target key", [](auto& r) { r[0].items[0].target.identity_key = "path:c:\\other.exe"; }, true},
        {"configured state", [](auto& r) { r[0].items[0].configured_state = C::Disabled; }, true},
        {"runtime state", [](auto& r) { r[0].items[0].runtime_state = StartupRuntimeState::Running; }, true},
        {"modification time", [](auto& r) { r[0].items[1].modified_at_ms = 5; }, true},
        {"provider id", [](auto& r) { r[0].items[1].provider_item_id = "three"; }, true},
        {"display name", [](auto& r) { r[0].items[0].display_name = "Renamed"; }, false},
        {"publisher and path", [](auto& r) { r[0].items[0].publisher = "P"; r[0].items[0].target.path = "C:\\x.exe"; }, false},
        {"diagnostics", [](auto& r) { r[0].items[0].issues = {StartupItemDiagnostic::MissingTarget}; }, false},
        {"coverage", [](auto& r) { r[1].status = StartupCoverageStatus::Failed; r[1].required = false; r[1].elapsed_ms = 9; }, false},
    };
    for (const auto& change : changes) {
        auto reports = base();
        change.apply(reports);
        // Both sides are booleans: whether the revision moved, and whether it should have.
        EXPECT_EQ(aggregation::build_catalog(std::move(reports)).catalog_revision != revision, change.changes_revision)
            << change.what;
    }
}

TEST(StartupCatalog, ItemsGroupsAndCoverageComeOutSortedWhateverTheReportOrder) {
    // Both catalogues get the same two reports in opposite order. The source ids are chosen so
    // that forward order is not sorted order: "z.source" comes first but must end up after
    // "a.source".
    auto forward = aggregation::build_catalog({report("z.source", {run_item("p", "path:c:\\a.exe")}),
                                               report("a.source", {run_item("q", "path:c:\\a.exe")}, false,
                                                      StartupCoverageStatus::Failed)});
    auto backward = aggregation::build_catalog({report("a.source", {run_item("q", "path:c:\\a.exe")}, false,
                                                       StartupCoverageStatus::Failed),
                                                report("z.source", {run_item("p", "path:c:\\a.exe")})});
    EXPECT_EQ(forward.items, backward.items);
    EXPECT_EQ(forward.groups, backward.groups);
    EXPECT_EQ(forward.coverage, backward.coverage);
    // The revision is the one part that still sees the report order.
    EXPECT_NE(forward.catalog_revision, backward.catalog_revision);
    ASSERT_EQ(forward.coverage.size(), 2u);
    EXPECT_EQ(forward.coverage[0].source_id, "a.source");
    EXPECT_TRUE(std::is_sorted(forward.items.begin(), forward.items.end(),
                               [](const StartupItem& a, const StartupItem& b) { return a.item_id < b.item_id; }));
    // A failed source that is not required keeps the catalogue complete; both items share a target.
    EXPECT_TRUE(forward.complete);
    ASSERT_EQ(forward.groups.size(), 1u);
    EXPECT_EQ(forward.groups[0].item_ids.size(), 2u);
    // run_item sets Strong, yet the result is Probable: being joined only through a shared target
    // key lowers the confidence.
    EXPECT_EQ(forward.items[0].identity_confidence, StartupIdentityConfidence::Probable);

    // Partial is enough to make the catalogue incomplete when the source is required. The coverage
    // row is present even though the source gave no items.
    auto failed = aggregation::build_catalog({report("s", {}, true, StartupCoverageStatus::Partial)});
    EXPECT_FALSE(failed.complete);
    EXPECT_EQ(failed.coverage[0].item_count, 0u);
}

TEST(StartupCatalog, GroupKeysComeFromOwnerThenTargetElseTheItemAlone) {
    // The two owned items have different targets and different source kinds, so only the common
    // owner key can bring them together. With the two lone items, four items give three groups.
    auto owned_a = run_item("a", "path:c:\\one.exe");
    owned_a.owner_identity_key = "path:c:\\owner";
    auto owned_b = run_item("b", "path:c:\\two.exe");
    owned_b.owner_identity_key = "path:c:\\owner";
    owned_b.source_kind = StartupSourceKind::Service;
    auto lone_1 = run_item("c");
    auto lone_2 = run_item("d");
    auto aggregate = aggregation::build_catalog({report("s", {owned_a, owned_b, lone_1, lone_2})});
    ASSERT_EQ(aggregate.groups.size(), 3u);
    // The group is found by its size, because its place in the list depends on how the keys sort.
    auto owner_group = std::find_if(aggregate.groups.begin(), aggregate.groups.end(),
                                    [](const StartupGroup& g) { return g.item_ids.size() == 2; });
    ASSERT_NE(owner_group, aggregate.groups.end());
    EXPECT_EQ(owner_group->source_kinds,
              (std::vector<StartupSourceKind>{StartupSourceKind::RegistryRun, StartupSourceKind::Service}));
    // Grouped by owner or alone: the source's confidence stays.
    for (const auto& item : aggregate.items) EXPECT_EQ(item.identity_confidence, StartupIdentityConfidence::Strong);
}

TEST(StartupCatalog, DuplicateIdsStayNextToEachOtherInCollectionOrder) {
    auto first = run_item("same");
    first.display_name = "first";
    auto second = run_item("same");
    second.display_name = "second";
    // "other" stands between the two duplicates, and sorting by id alone would not fix which
    // duplicate comes first. The names show that equal ids keep the order in which they were
    // collected.
    auto aggregate = aggregation::build_catalog({report("s", {first, run_item("other"), second})});
    std::vector<std::string> names;
    for (const auto& item : aggregate.items)
        if (item.item_id == aggregation::item_id("s", "same")) names.push_back(item.display_name);
    EXPECT_EQ(names, (std::vector<std::string>{"first", "second"}));
}

TEST(StartupCatalog, RemovableOrphansFollowSourceKindCapabilityAndExtension) {
    struct Case {
        StartupSourceKind kind;
        K capability;
        std::optional<std::string> configuration;
        bool missing;
        bool removable;
    };
    // The accepted capability depends on the kind: RemoveOnly suits a RegistryRun entry but not a
    // StartupFolder one, which must be Toggleable here. File-based kinds also need the right
    // extension in any letter case, so "App.LNK" and "a.PLIST" pass, while "App.lnk2" or no path
    // at all fails. Without the missing-target diagnostic an entry is no orphan.
    const std::vector<Case> cases{
        {StartupSourceKind::RegistryRun, K::RemoveOnly, std::nullopt, true, true},
        {StartupSourceKind::RegistryRun, K::PolicyManaged, std::nullopt, true, false},
        {StartupSourceKind::RegistryRun, K::Toggleable, std::nullopt, false, false},
        {StartupSourceKind::StartupFolder, K::Toggleable, R"(C:\S\App.LNK)", true, true},
        {StartupSourceKind::StartupFolder, K::RemoveOnly, R"(C:\S\App.lnk)", true, false},
        {StartupSourceKind::StartupFolder, K::Toggleable, R"(C:\S\App.lnk2)", true, false},
        {StartupSourceKind::StartupFolder, K::Toggleable, std::nullopt, true, false},
        {StartupSourceKind::LaunchAgent, K::ElevationRequired, "/L/a.PLIST", true, true},
        {StartupSourceKind::Service, K::Toggleable, std::nullopt, true, false},
    };
    for (const auto& c : cases) {
        auto item = run_item("x");
        item.source_kind = c.kind;
        item.control_capability = c.capability;
        item.configuration_path = c.configuration;
        if (c.missing) item.issues = {StartupItemDiagnostic::MissingTarget};
        EXPECT_EQ(aggregation::is_removable_orphan(item), c.removable) << static_cast<int>(c.kind) << " " << c.configuration.value_or("");
    }
}

TEST(StartupCatalog, AnItemWritesEveryKeyInOrderWithNulls) {
    auto item = run_item("x");
    item.target.path = R"(\\?\C:\Apps\x.exe)";
    auto aggregate = aggregation::build_catalog({report("s", {item})});
    auto text = codec::to_text(aggregate.items.at(0), codec::Layout::Compact);
    ASSERT_TRUE(text);
    EXPECT_EQ(*text, R"({"itemId":")" + aggregation::item_id("s", "x") +
                         R"(","sourceId":"s","sourceKind":"registryRun","scope":"currentUser","triggers":["userLogon"],)"
                         R"("displayName":"x","configurationPath":null,"target":{"kind":"unknown","path":"C:\\Apps\\x.exe",)"
                         R"("executableName":null,"arguments":[]},"ownerName":null,"publisher":null,"summary":null,)"
                         R"("summarySource":"unavailable","version":null,"iconPath":null,"identityConfidence":"strong",)"
                         R"("configuredState":"enabled","runtimeState":"unknown","controlCapability":"toggleable",)"
                         R"("trust":"unknown","modifiedAtMs":null,"diagnostics":[],"removableOrphan":false})");
}

}  // namespace

}  // namespace aggregation_test
