#pragma once
// The group stream of one duplicate scan: the first groups of the result reach the web UI as
// "duplicate-files-groups" events before the command answers. At most 40 groups are ever
// accepted, at most 16 go out per event, and no event follows the previous one by less than
// 100 ms (the first goes out at once); the found counters cover every pushed group, sent or not.
//
//   DuplicateGroupStream stream(callback, operation_id);
//   stream.push_groups(first_forty);
//   stream.flush();
#include "core/shared/progress.hpp"
#include "core/storage/duplicates/models.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

namespace quillfern::core::storage::duplicates {

// Receives each batch; may be called from the scan's thread and must not fail the scan.
using DuplicateGroupsCallback = std::function<void(const DuplicateFilesGroupsEvent&)>;

class DuplicateGroupStream {
public:
    static constexpr std::size_t accepted_group_limit = result_group_limit;
    static constexpr std::size_t batch_group_limit = 16;
    static constexpr std::uint64_t batch_interval_ms = 100;

    DuplicateGroupStream(DuplicateGroupsCallback callback, std::uint64_t operation_id,
                         shared::progress::WallClock clock = shared::progress::system_wall_clock_ms);
    DuplicateGroupStream(const DuplicateGroupStream&) = delete;
    DuplicateGroupStream& operator=(const DuplicateGroupStream&) = delete;

    // Counts every group, keeps the first 40 ever pushed, and sends a batch unless the last one
    // went out less than 100 ms ago. An empty list changes nothing.
    void push_groups(const std::vector<DuplicateFileGroup>& groups);
    // The end of the scan: one more batch of the pending groups goes out, or none when the last
    // batch went out less than 100 ms ago; what is still pending then is never sent.
    void flush();
    // Sends the first 16 pending groups with the counters as they stand.
    void emit_batch(std::uint64_t now);

    // Milliseconds from creation to the first non-empty push.
    std::optional<std::uint64_t> first_group_ms() const { return first_group_ms_; }
    std::uint64_t batches() const { return batches_; }
    std::uint64_t streamed_groups() const { return streamed_groups_; }
    std::size_t pending_count() const { return pending_.size(); }

private:
    bool within_interval(std::uint64_t now) const;

    std::optional<std::uint64_t> first_group_ms_;
    std::vector<DuplicateFileGroup> pending_;
    DuplicateGroupsCallback callback_;
    shared::progress::WallClock clock_;
    std::uint64_t operation_id_ = 0;
    std::uint64_t started_at_ms_ = 0;
    std::uint64_t last_batch_at_ms_ = 0;
    std::uint64_t sequence_ = 0;
    std::uint64_t accepted_groups_ = 0;
    std::uint64_t batches_ = 0;
    std::uint64_t streamed_groups_ = 0;
    std::uint64_t found_group_count_ = 0;
    std::uint64_t found_file_count_ = 0;
    std::uint64_t found_total_bytes_ = 0;
    std::uint64_t found_reclaimable_bytes_ = 0;
};

}  // namespace quillfern::core::storage::duplicates
