// The group stream against an injected wall clock: one batch at once, at most 16 groups per
// batch and 40 ever, the next batch only 100 ms after the last, found counters over everything
// pushed, and nothing at all for a scan without groups.
#include "core/storage/duplicates/stream.hpp"

#include <gtest/gtest.h>

namespace stream_test {

using namespace quillfern::core::storage::duplicates;

namespace {

// `count` groups of two copies of 4,096 allocated bytes each.
std::vector<DuplicateFileGroup> groups(std::size_t count, std::size_t first = 0) {
    std::vector<DuplicateFileGroup> list;
    for (std::size_t i = first; i < first + count; ++i) {
        DuplicateFileGroup group;
        group.id = std::to_string(i);
        group.hash = std::to_string(i);
        group.bytes_per_file = 10;
        group.entries = {DuplicateFileEntry{"a", "C:\\a", "C:\\", 10, 4096, {}}, DuplicateFileEntry{"b", "C:\\b", "C:\\", 10, 4096, {}}};
        group.reclaimable_bytes = 4096;
        list.push_back(std::move(group));
    }
    return list;
}

struct Stream : ::testing::Test {
    std::uint64_t now = 1'000;
    std::vector<DuplicateFilesGroupsEvent> events;
    DuplicateGroupStream stream{[this](const DuplicateFilesGroupsEvent& event) { events.push_back(event); }, 9,
                                [this] { return now; }};
};

}  // namespace

TEST_F(Stream, SendsAFewGroupsAtOnceInOneBatch) {
    now += 7;
    stream.push_groups(groups(12));
    ASSERT_EQ(events.size(), 1u);
    const auto& event = events[0];
    EXPECT_EQ(event.operation_id, 9u);
    EXPECT_EQ(event.sequence, 1u);
    EXPECT_EQ(event.groups.size(), 12u);
    EXPECT_EQ(event.groups.front().id, "0");
    EXPECT_EQ(event.found_group_count, 12u);
    EXPECT_EQ(event.found_file_count, 24u);
    EXPECT_EQ(event.found_total_bytes, 12u * 8192);
    EXPECT_EQ(event.found_reclaimable_bytes, 12u * 4096);
    EXPECT_EQ(event.elapsed_ms, 7u);
    EXPECT_EQ(stream.first_group_ms(), 7u);

    now += 500;
    stream.flush();
    EXPECT_EQ(events.size(), 1u) << "nothing was left to flush";
    EXPECT_EQ(stream.batches(), 1u);
    EXPECT_EQ(stream.streamed_groups(), 12u);
}

TEST_F(Stream, SendsNothingWithoutGroups) {
    stream.push_groups({});
    stream.flush();
    EXPECT_TRUE(events.empty());
    EXPECT_EQ(stream.first_group_ms(), std::nullopt);
    EXPECT_EQ(stream.batches(), 0u);
}

TEST_F(Stream, FlushesOneMoreBatchOfFortyOnlyAHundredMillisecondsAfterTheFirst) {
    for (std::uint64_t gap : {99u, 100u}) {
        SCOPED_TRACE(gap);
        events.clear();
        DuplicateGroupStream fresh{[this](const DuplicateFilesGroupsEvent& event) { events.push_back(event); }, 9,
                                   [this] { return now; }};
        fresh.push_groups(groups(40));
        ASSERT_EQ(events.size(), 1u);
        EXPECT_EQ(events[0].groups.size(), 16u);
        EXPECT_EQ(events[0].groups.back().id, "15");
        EXPECT_EQ(events[0].found_group_count, 40u) << "the counters cover every pushed group";
        EXPECT_EQ(events[0].found_file_count, 80u);
        EXPECT_EQ(events[0].found_reclaimable_bytes, 40u * 4096);
        EXPECT_EQ(fresh.pending_count(), 24u);

        now += gap;
        fresh.flush();
        if (gap < 100) {
            EXPECT_EQ(events.size(), 1u) << "too soon: the rest is dropped";
            EXPECT_EQ(fresh.pending_count(), 0u);
            EXPECT_EQ(fresh.streamed_groups(), 16u);
            continue;
        }
        // One more batch, and a batch holds at most 16 groups: the last 8 never go out (the
        // answer that follows carries all 40).
        ASSERT_EQ(events.size(), 2u);
        EXPECT_EQ(events[1].sequence, 2u);
        EXPECT_EQ(events[1].groups.size(), 16u);
        EXPECT_EQ(events[1].groups.front().id, "16");
        EXPECT_EQ(events[1].found_group_count, 40u);
        EXPECT_EQ(events[1].elapsed_ms, 100u);
        EXPECT_EQ(fresh.batches(), 2u);
        EXPECT_EQ(fresh.streamed_groups(), 32u);
    }
}

TEST_F(Stream, AcceptsFortyGroupsButCountsEveryOne) {
    stream.push_groups(groups(30));
    now += 10;
    stream.push_groups(groups(30, 30));  // within 100 ms: waits
    EXPECT_EQ(events.size(), 1u);
    EXPECT_EQ(stream.pending_count(), 24u);  // 14 of the first push and 10 of the second
    now += 100;
    stream.push_groups(groups(5, 60));  // counted, not kept
    ASSERT_EQ(events.size(), 2u);
    EXPECT_EQ(events[1].groups.size(), 16u);
    EXPECT_EQ(events[1].groups.front().id, "16");
    EXPECT_EQ(events[1].found_group_count, 65u);
    now += 100;
    stream.flush();
    ASSERT_EQ(events.size(), 3u);
    EXPECT_EQ(events[2].groups.size(), 8u);
    EXPECT_EQ(events[2].groups.back().id, "39");
    EXPECT_EQ(stream.streamed_groups(), 40u);
    EXPECT_EQ(stream.first_group_ms(), 0u);
}

}  // namespace stream_test
