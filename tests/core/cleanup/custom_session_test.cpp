/*
 * Drives a store that keeps the rules and the include-standard-rules flag of each scan under a
 * numeric id, and hands the rules back when a later request repeats both. The tests publish first
 * and resolve afterwards, checking the returned value and the log lines caught by a ScopedCapture.
 * Most of them use a local SessionStore, so ids start at 1 and a poisoned store does not reach
 * other tests. The last one goes through the free functions, whose store lives as long as the
 * process.
 */
#include "core/cleanup/custom_session.hpp"

#include "core/shared/log.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace custom_session_test {

using namespace quillfern::core::cleanup;
using namespace quillfern::core::cleanup::custom_session;
using quillfern::core::log::ScopedCapture;

namespace {

// The id is the one thing that varies, so two rules built with the same id compare equal and a
// test can spoil a single field.
CustomCleanupRule rule(std::string id) {
    CustomCleanupRule out;
    out.schema_version = 1;
    out.id = std::move(id);
    out.name = "Logs";
    out.roots = {R"(C:\Work)"};
    out.name_patterns = {"*.log"};
    out.modified_time = OlderThan{30};
    out.recursive = true;
    return out;
}

const std::vector<CustomCleanupRule> scanned{rule("a"), rule("b")};

}  // namespace

TEST(CustomSessions, IdsCountFromOneAndNineScansDropTheOldest) {
    SessionStore store;
    ScopedCapture capture;
    EXPECT_EQ(store.publish(scanned, false), 1u);
    EXPECT_EQ(store.publish({rule("c")}, true), 2u);
    EXPECT_EQ(capture->matching("custom_cleanup_session_published"),
              (std::vector<std::string>{"custom_cleanup_session_published scan_id=1 rule_count=2 include_standard_rules=false",
                                        "custom_cleanup_session_published scan_id=2 rule_count=1 include_standard_rules=true"}));
    // Scans 1 and 2 are already stored, so ids 3 to 9 make nine in total and push out id 1, while
    // id 2 still resolves below.
    for (int i = 3; i <= 9; ++i) EXPECT_EQ(store.publish({rule("x")}, false), static_cast<std::uint64_t>(i));
    // The value from lock_sessions is a temporary that dies with this statement, so nothing is
    // still held when resolve runs next.
    EXPECT_EQ(store.lock_sessions().value()->size(), max_sessions);

    EXPECT_EQ(store.resolve(1, scanned, false).error(), "the custom cleanup result expired; scan again");
    // Read before id 10 is tried below, so the list holds just the failure of id 1.
    EXPECT_EQ(capture->matching("custom_cleanup_session_resolution_failed"),
              std::vector<std::string>{"custom_cleanup_session_resolution_failed scan_id=1 reason=notFound"});
    EXPECT_EQ(store.resolve(2, {rule("c")}, true), std::vector<CustomCleanupRule>{rule("c")});
    // Ids have reached 9, so 10 was never handed out; it is answered as expired rather than as a
    // rule mismatch.
    EXPECT_EQ(store.resolve(10, {}, false).error(), std::string(expired_message));
}

TEST(CustomSessions, ResolutionNeedsExactlyTheScannedRulesAndScope) {
    SessionStore store;
    const auto id = store.publish(scanned, true).value();
    EXPECT_EQ(store.resolve(id, scanned, true), scanned);
    EXPECT_EQ(store.resolve(id, scanned, true), scanned);  // resolving does not consume

    auto trailing_space = scanned;
    trailing_space[1].name += " ";
    auto other_days = scanned;
    // The number of days stays 30; the kind of age condition alone is enough to differ.
    other_days[0].modified_time = NewerThan{30};
    auto with_bound = scanned;
    // rule() leaves this bound untouched, so even an explicit zero counts as a change.
    with_bound[0].maximum_bytes = 0;
    struct Case {
        std::string label;
        std::vector<CustomCleanupRule> rules;
        std::size_t requested;
    };
    // Equal counts do not make a match: four of these cases request 2 rules against 2 expected and
    // still end in rulesChanged.
    const std::vector<Case> cases{
        {"reordered", {scanned[1], scanned[0]}, 2},
        {"one more", {scanned[0], scanned[1], rule("c")}, 3},
        {"one less", {scanned[0]}, 1},
        {"name with a trailing space", trailing_space, 2},
        {"other age kind", other_days, 2},
        {"an added bound", with_bound, 2},
    };
    for (const auto& c : cases) {
        ScopedCapture capture;
        EXPECT_EQ(store.resolve(id, c.rules, true).error(), "the custom cleanup rules no longer match the scan result") << c.label;
        EXPECT_EQ(capture->matching("custom_cleanup_session_resolution_failed"),
                  std::vector<std::string>{"custom_cleanup_session_resolution_failed scan_id=" + std::to_string(id) +
                                           " reason=rulesChanged expected_rule_count=2 requested_rule_count=" +
                                           std::to_string(c.requested)})
            << c.label;
    }

    // The rules are the scanned ones here, so the flag is the single difference and the reason
    // becomes scopeChanged.
    ScopedCapture capture;
    EXPECT_EQ(store.resolve(id, scanned, false).error(), "the custom cleanup scope no longer matches the scan result");
    EXPECT_EQ(capture->matching("custom_cleanup_session_resolution_failed"),
              std::vector<std::string>{"custom_cleanup_session_resolution_failed scan_id=" + std::to_string(id) +
                                       " reason=scopeChanged expected_include_standard_rules=true "
                                       "requested_include_standard_rules=false"});
}

TEST(CustomSessions, APoisonedStoreIsUnavailable) {
    SessionStore store;
    EXPECT_EQ(store.publish(scanned, false), 1u);
    // The exception has to leave the block while sessions is alive: destroying it during unwinding
    // is what poisons the store.
    try {
        auto sessions = store.lock_sessions();
        ASSERT_TRUE(sessions);
        throw std::runtime_error("failed while holding the store");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(store.lock_sessions().error(), "the custom cleanup result session is unavailable");
    EXPECT_EQ(store.publish(scanned, false).error(), "the custom cleanup result session is unavailable");
    // Id 1 was published before the throw and would otherwise resolve, so this error comes from
    // the poisoning and not from a lookup.
    EXPECT_EQ(store.resolve(1, scanned, false).error(), "the custom cleanup result session is unavailable");
}

TEST(CustomSessions, ProcessWideStore) {
    const auto first = publish(scanned, false);
    ASSERT_TRUE(first);
    const auto second = publish(scanned, true);
    ASSERT_TRUE(second);
    // Compared with each other instead of with 1 and 2, because other code in the same process may
    // already have published to this store.
    EXPECT_GT(*second, *first);
    EXPECT_EQ(resolve(*first, scanned, false), scanned);
    EXPECT_EQ(resolve(*second, scanned, true), scanned);
}

}  // namespace custom_session_test
