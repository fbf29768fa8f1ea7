// The in-memory hash cache: snapshots for the same roots and settings only, the 500,000-entry
// limit, invalidation by deletions in both directions, and an unusable lock.
#include "core/storage/duplicates/hash_cache.hpp"

#include "core/shared/log.hpp"
#include "tests/support/scripted_scan_port.hpp"

#include <gtest/gtest.h>

namespace hash_cache_test {

using namespace quillfern;
using namespace quillfern::core::storage::duplicates;
using core::filesystem::WindowsPath;

namespace {

// Numbers the tokens by position, so the first root gets token 0 and the second token 1.
cache_validation::TokenList tokens(std::vector<std::string> roots) {
    cache_validation::TokenList list;
    for (std::size_t i = 0; i < roots.size(); ++i) list.push_back({WindowsPath(roots[i]), tests::change_token(static_cast<std::int64_t>(i))});
    return list;
}

// Every entry gets its own path and identity, so none can merge with another: entries(3) gives
// C:\r\0, C:\r\1 and C:\r\2.
std::vector<hash_cache::DuplicateHashCacheEntry> entries(std::size_t count) {
    std::vector<hash_cache::DuplicateHashCacheEntry> list(count);
    for (std::size_t i = 0; i < count; ++i) {
        list[i].path = WindowsPath("C:\\r\\" + std::to_string(i));
        list[i].identity = CandidateIdentity{1, i};
    }
    return list;
}

// The same paths, in the same order, as the tokens published in the first test. The lookup there
// depends on both.
const std::vector<WindowsPath> roots{WindowsPath(R"(\\?\C:\Data)"), WindowsPath(R"(\\?\D:\Media)")};

}  // namespace

// A published generation is found only with the exact roots, minimum and plan it was published
// for. An empty cache and a mismatch are both successful calls without a snapshot, not errors.
TEST(DuplicateHashCache, SnapshotsOnlyForTheSameRootsMinimumAndPlan) {
    hash_cache::DuplicateHashCache cache;
    auto empty = cache.snapshot_for_scan(roots, 10, hash_cache::sample_plan);
    ASSERT_TRUE(empty);
    EXPECT_FALSE(empty->snapshot);  // nothing published yet

    auto published = cache.publish(tokens({R"(\\?\C:\Data)", R"(\\?\D:\Media)"}), 2, 10, hash_cache::sample_plan, entries(3), {});
    ASSERT_TRUE(published);
    EXPECT_EQ(published->entries, 3u);
    struct Case {
        std::vector<WindowsPath> roots;
        std::uint64_t minimum;
        std::string_view plan;
        bool found;
    };
    // Each row after the first changes one thing: the order of the roots, their number, the
    // minimum from 10 to 11, or the plan. One difference is enough to find nothing.
    for (const Case& c : {Case{roots, 10, hash_cache::sample_plan, true}, Case{{roots[1], roots[0]}, 10, hash_cache::sample_plan, false},
                          Case{{roots[0]}, 10, hash_cache::sample_plan, false}, Case{roots, 11, hash_cache::sample_plan, false},
                          Case{roots, 10, "head-16k", false}}) {
        auto snapshot = cache.snapshot_for_scan(c.roots, c.minimum, c.plan);
        ASSERT_TRUE(snapshot);
        EXPECT_EQ(snapshot->snapshot.has_value(), c.found);
    }
    // A snapshot keeps its entries when the slot is replaced.
    auto snapshot = cache.snapshot_for_scan(roots, 10, hash_cache::sample_plan);
    ASSERT_TRUE(snapshot && snapshot->snapshot);
    EXPECT_EQ(snapshot->snapshot->tokens.size(), 2u);
    // Replaces the generation with one of another root and a single entry while the earlier
    // snapshot is still held.
    auto replaced = cache.publish(tokens({R"(\\?\E:\)"}), 1, 0, hash_cache::sample_plan, entries(1), {});
    ASSERT_TRUE(replaced);
    EXPECT_EQ(snapshot->snapshot->entries->size(), 3u);
    // Entries are looked up by path text. This is the last of the three that entries(3) made.
    EXPECT_EQ(snapshot->snapshot->entries->count(R"(C:\r\2)"), 1u);
}

// The limit itself is allowed: 500,000 entries are kept, one more is refused as a whole and not
// cut down to fit.
TEST(DuplicateHashCache, HoldsAtMost500000Entries) {
    hash_cache::DuplicateHashCache cache;
    auto at_limit = cache.publish(tokens({R"(\\?\C:\Data)"}), 1, 0, hash_cache::sample_plan, entries(500'000), {});
    ASSERT_TRUE(at_limit);
    EXPECT_EQ(at_limit->entries, 500'000u);
    EXPECT_TRUE(cache.holds_generation());

    core::log::ScopedCapture capture;
    // Going over the limit is no error. The call succeeds with 0 entries, and the generation
    // published before is dropped as well.
    auto over = cache.publish(tokens({R"(\\?\C:\Data)"}), 1, 0, hash_cache::sample_plan, entries(500'001), {});
    ASSERT_TRUE(over);
    EXPECT_EQ(over->entries, 0u);
    EXPECT_FALSE(cache.holds_generation());  // emptied, not kept
    EXPECT_EQ(capture->matching("duplicate_hash_cache_skipped"),
              (std::vector<std::string>{"duplicate_hash_cache_skipped entry_count=500001 limit=500000"}));
}

// A deletion that touches one root empties the whole cache, including what was stored for the
// other root.
TEST(DuplicateHashCache, DeletionsAtBelowOrAboveARootEmptyIt) {
    struct Case {
        const char* deleted;
        bool emptied;
    };
    for (const Case& c : {Case{R"(\\?\D:\Media\a\b.bin)", true}, Case{R"(\\?\D:\Media)", true}, Case{R"(\\?\C:\)", true},
                          Case{R"(\\?\C:\DataX\b.bin)", false}, Case{R"(\\?\E:\Data)", false}}) {
        SCOPED_TRACE(c.deleted);
        // An emptied cache would spoil the next row, so each starts with its own.
        hash_cache::DuplicateHashCache cache;
        auto published = cache.publish(tokens({R"(\\?\C:\Data)", R"(\\?\D:\Media)"}), 2, 0, hash_cache::sample_plan, entries(2), {});
        ASSERT_TRUE(published);
        cache.invalidate_path(WindowsPath(c.deleted));
        EXPECT_EQ(cache.holds_generation(), !c.emptied);
    }
}

TEST(DuplicateHashCache, AnUnusableLockOrACancelLeavesTheCacheAlone) {
    hash_cache::DuplicateHashCache cache;
    auto published = cache.publish(tokens({R"(\\?\C:\Data)"}), 1, 0, hash_cache::sample_plan, entries(1), {});
    ASSERT_TRUE(published);
    std::stop_source stop;
    stop.request_stop();
    // The cancelled call names another root. Finding the old root's snapshot afterwards shows that
    // the cancel took effect before anything was replaced.
    EXPECT_EQ(cache.publish(tokens({R"(\\?\C:\Other)"}), 1, 0, hash_cache::sample_plan, entries(1), stop.get_token()),
              std::unexpected(std::string("operation cancelled")));
    EXPECT_TRUE(cache.snapshot_for_scan({WindowsPath(R"(\\?\C:\Data)")}, 0, hash_cache::sample_plan)->snapshot);

    // From here on every call meets the unusable lock, so the checks that need a working cache
    // come before this.
    cache.poison();
    EXPECT_EQ(cache.snapshot_for_scan({WindowsPath(R"(\\?\C:\Data)")}, 0, hash_cache::sample_plan),
              std::unexpected(std::string("duplicate hash cache lock is unavailable")));
    EXPECT_EQ(cache.publish(tokens({R"(\\?\C:\Data)"}), 1, 0, hash_cache::sample_plan, entries(1), {}),
              std::unexpected(std::string("duplicate hash cache lock is unavailable")));
    core::log::ScopedCapture capture;
    // Here the unusable lock shows only in the log: the caller gets no error to act on, while
    // snapshot and publish return one.
    cache.invalidate_path(WindowsPath(R"(\\?\C:\Data\x)"));
    EXPECT_EQ(capture->matching("duplicate_hash_cache_invalidation_failed"),
              (std::vector<std::string>{"duplicate_hash_cache_invalidation_failed reason=poisoned_lock"}));
}

}  // namespace hash_cache_test
