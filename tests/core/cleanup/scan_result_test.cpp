/*
 * Pins down what a cleanup scan reports: its JSON text, the totals derived from its candidates,
 * the mapping of categories and risks, and the list of sources shown for a candidate. Totals are
 * not kept up to date by the result itself, so the tests fill in the rules, call derive_totals and
 * then read or serialize the result. Source lists are built separately, from pairs of a path and
 * its aggregate, and come back filtered, sorted and capped.
 */
#include "core/cleanup/models_json.hpp"
#include "core/cleanup/scan/candidate_sources.hpp"

#include <gtest/gtest.h>

#include <fmt/format.h>

namespace quillfern::core::cleanup::scan_result_test {
namespace {

// Availability follows from the status: NotApplicable is the one status that makes a candidate
// unavailable. Selectable is passed separately because an available candidate, such as a
// ReviewOnly one, may still not be selectable.
CleanupCandidate candidate(std::string id, CleanupCandidateStatus status, bool selectable, CleanupRisk risk,
                           std::uint64_t bytes) {
    CleanupCandidate out;
    out.rule_id = std::move(id);
    out.status = status;
    out.available = status != CleanupCandidateStatus::NotApplicable;
    out.selectable = selectable;
    out.risk = risk;
    out.bytes = bytes;
    return out;
}

// The whole text is compared, so a renamed key, a changed order or an omitted null fails here. A
// change to the expected text is a change to the format that readers of the JSON see.
TEST(ScanResult, WritesEveryKeyInOrderWithNullsAndEscapes) {
    CleanupScanResult result;
    result.scanned_at_ms = 5;
    result.disk = {.name = "System", .mount_point = "C:\\", .total_bytes = 10, .available_bytes = 4, .used_bytes = 6};
    auto found = candidate("browser.cache", CleanupCandidateStatus::Found, true, CleanupRisk::Safe, 7);
    found.category = RuleCategory::Browser;
    // The group is a field of its own and does not follow an assignment to category, so it is set
    // again here.
    found.group = group_of(found.category);
    found.file_count = 2;
    found.running_processes = {"browser.exe"};
    // The path holds quotes and backslashes to exercise escaping. The source's identity has no key
    // in the expected JSON, while the missing modification time is written as null.
    found.sources = {{.path = "C:\\Users\\a \"q\"", .bytes = 7, .file_count = 2, .modified_at_ms = std::nullopt,
                      .block_reason = CleanupSourceBlockReason::RequiresClose, .identity = std::nullopt}};
    found.source_count = 1;
    result.rules = {found, candidate("x", CleanupCandidateStatus::Clean, false, CleanupRisk::Recoverable, 0)};
    result.application_icons = {{"browser.exe", "C:\\b.exe"}};
    // Must run before to_text: safeBytes 7, reclaimableBytes 7 and applicableRuleCount 2 in the
    // expected text come from this call.
    derive_totals(result);

    const std::string expected =
        R"({"schemaVersion":"1.8","customScanId":null,"scannedAtMs":5,)"
        R"("disk":{"name":"System","mountPoint":"C:\\","totalBytes":10,"availableBytes":4,"usedBytes":6},)"
        R"("rules":[{"ruleId":"browser.cache","category":"browser","group":"browser","risk":"safe",)"
        R"("defaultSelected":false,"recommendedSelected":false,"bytes":7,"fileCount":2,"available":true,)"
        R"("selectable":true,"status":"found","runningProcesses":["browser.exe"],"requiresAppClose":false,)"
        R"("sources":[{"path":"C:\\Users\\a \"q\"","bytes":7,"fileCount":2,"modifiedAtMs":null,)"
        R"("blockReason":"requiresClose"}],"sourceCount":1,"sourcesTruncated":false,"scanElapsedMs":0},)"
        R"({"ruleId":"x","category":"custom","group":"custom","risk":"recoverable","defaultSelected":false,)"
        R"("recommendedSelected":false,"bytes":0,"fileCount":0,"available":true,"selectable":false,)"
        R"("status":"clean","runningProcesses":[],"requiresAppClose":false,"sources":[],"sourceCount":0,)"
        R"("sourcesTruncated":false,"scanElapsedMs":0}],)"
        R"("applicationIcons":[{"processName":"browser.exe","iconPath":"C:\\b.exe"}],"warningCount":0,)"
        R"("safeBytes":7,"reclaimableBytes":7,"applicabilityElapsedMs":0,"applicableRuleCount":2,)"
        R"("filteredRuleCount":0,"inventoryApplicationCount":0,"inventoryProcessCount":0,"elapsedMs":0})";
    EXPECT_EQ(to_text(result), expected);

    // The same key that was null above now holds a plain number.
    result.custom_scan_id = 3;
    EXPECT_NE(to_text(result).find(R"("customScanId":3,)"), std::string::npos);
}

// Bytes count toward the totals when the candidate is selectable, and toward safe_bytes when its
// risk is Safe as well. In the first case a gives 10 to both sums, b adds 5 to the reclaimable
// one, and the 100 bytes of c are left out although c still counts as applicable. The last case
// adds 1 to the largest 64-bit value, and the sums must stay there instead of wrapping to 0.
TEST(ScanResult, TotalsCountOnlySelectableCandidates) {
    constexpr auto max = std::numeric_limits<std::uint64_t>::max();
    struct Case {
        std::vector<CleanupCandidate> rules;
        std::uint64_t safe, reclaimable, applicable, filtered;
    };
    const Case cases[] = {
        {{candidate("a", CleanupCandidateStatus::Found, true, CleanupRisk::Safe, 10),
          candidate("b", CleanupCandidateStatus::Found, true, CleanupRisk::Recoverable, 5),
          candidate("c", CleanupCandidateStatus::ReviewOnly, false, CleanupRisk::Safe, 100)},
         10, 15, 3, 0},
        {{candidate("a", CleanupCandidateStatus::NotApplicable, false, CleanupRisk::Safe, 0),
          candidate("b", CleanupCandidateStatus::NotApplicable, false, CleanupRisk::Safe, 0)},
         0, 0, 0, 2},
        {{candidate("a", CleanupCandidateStatus::Found, true, CleanupRisk::Safe, max),
          candidate("b", CleanupCandidateStatus::Found, true, CleanupRisk::Safe, 1)},
         max, max, 2, 0},
    };
    for (const auto& c : cases) {
        CleanupScanResult result;
        result.rules = c.rules;
        derive_totals(result);
        EXPECT_EQ(result.safe_bytes, c.safe);
        EXPECT_EQ(result.reclaimable_bytes, c.reclaimable);
        EXPECT_EQ(result.applicable_rule_count, c.applicable);
        EXPECT_EQ(result.filtered_rule_count, c.filtered);
    }
}

TEST(ScanResult, GroupFollowsCategoryAndOnlySafeIsSafe) {
    // Walking the enum's wire values brings a newly listed category under this check, so its group
    // needs the same wire name.
    for (auto category : shared::wire_values<RuleCategory>())
        EXPECT_EQ(shared::wire_name(group_of(category)), shared::wire_name(category));
    EXPECT_EQ(risk_of(rules::SourceRisk::Safe), CleanupRisk::Safe);
    EXPECT_EQ(risk_of(rules::SourceRisk::HighImpact), CleanupRisk::Recoverable);
}

using scan::CleanupSourceAggregate;

// An aggregate with neither bytes nor files is dropped, but C:\zero stays because it has three
// files, which leaves six of seven entries. Larger sources come first, and the three with 10 bytes
// are ordered by path: C:\a, C:\a\x, C:\b.
TEST(CandidateSources, DropEmptyShowDisplayPathsAndOrderBySize) {
    auto sources = scan::collect_candidate_sources({
        {"\\\\?\\C:\\Temp\\cache", {.bytes = 30, .file_count = 1, .latest_modified_ms = 9}},
        {"C:\\empty", {}},
        {"C:\\b", {.bytes = 10, .file_count = 1}},
        {"\\\\?\\UNC\\server\\share\\dir", {.bytes = 50, .file_count = 2}},
        {"C:\\a\\x", {.bytes = 10, .file_count = 1}},
        {"C:\\a", {.bytes = 10, .file_count = 1}},
        {"C:\\zero", {.bytes = 0, .file_count = 3}},
    });
    std::vector<std::string> paths;
    for (const auto& source : sources.sources) paths.push_back(source.path);
    EXPECT_EQ(paths, (std::vector<std::string>{"\\\\server\\share\\dir", "C:\\Temp\\cache", "C:\\a", "C:\\a\\x", "C:\\b",
                                               "C:\\zero"}));
    EXPECT_EQ(sources.source_count, 6u);
    EXPECT_FALSE(sources.truncated);
    // Index 1 is C:\Temp\cache, the one entry given a time; C:\a at index 2 has none and must
    // report no value, not 0.
    EXPECT_EQ(sources.sources[1].modified_at_ms, 9u);
    EXPECT_EQ(sources.sources[2].modified_at_ms, std::nullopt);
    EXPECT_EQ(sources.sources[5].file_count, 3u);
    // Collecting sources sets no block reason.
    for (const auto& source : sources.sources) EXPECT_EQ(source.block_reason, std::nullopt);

    EXPECT_EQ(scan::collect_candidate_sources({{"C:\\e", {}}}).source_count, 0u);
}

// The count tells how many sources there were, not how many are listed. With 300 sources of 1 to
// 300 bytes, the list runs from 300 down to 45 and is marked truncated; with exactly 256 it ends
// at 1 byte and is not.
TEST(CandidateSources, ListAtMost256OfTheLargest) {
    for (std::size_t count : {256u, 300u}) {
        scan::CleanupSourceMap map;
        for (std::size_t i = 0; i < count; ++i) map.push_back({fmt::format("C:\\s{:03}", i), {.bytes = i + 1, .file_count = 1}});
        auto sources = scan::collect_candidate_sources(std::move(map));
        EXPECT_EQ(sources.source_count, count);
        EXPECT_EQ(sources.truncated, count > 256);
        // Stops the test on a wrong size, since front and back on an empty list would be
        // undefined.
        ASSERT_EQ(sources.sources.size(), 256u);
        EXPECT_EQ(sources.sources.front().bytes, count);
        EXPECT_EQ(sources.sources.back().bytes, count - 255);
    }
}

}  // namespace
}  // namespace quillfern::core::cleanup::scan_result_test
