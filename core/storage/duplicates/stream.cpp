/*
 * Turns pushed groups into a few rate-limited events for a callback. push_groups updates the found
 * counters, queues groups up to a cap and tries to send; flush makes one last attempt. Both read
 * the clock once and pass that time to emit_batch, which takes groups from the front of the queue.
 * No timer runs, so queued groups wait for the next call.
 */
#include "core/storage/duplicates/stream.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/saturating.hpp"

#include <algorithm>
#include <iterator>

namespace quillfern::core::storage::duplicates {

using shared::saturating_add;

namespace {

// A wall clock can be set back; the difference is then 0 instead of wrapping round.
std::uint64_t since(std::uint64_t now, std::uint64_t start) { return now > start ? now - start : 0; }

}  // namespace

DuplicateGroupStream::DuplicateGroupStream(DuplicateGroupsCallback callback, std::uint64_t operation_id,
                                           shared::progress::WallClock clock)
    : callback_(std::move(callback)), clock_(std::move(clock)), operation_id_(operation_id), started_at_ms_(clock_()) {}

bool DuplicateGroupStream::within_interval(std::uint64_t now) const {
    // Sequence 0 means nothing has been sent yet, so the first batch never waits.
    return sequence_ != 0 && since(now, last_batch_at_ms_) < batch_interval_ms;
}

void DuplicateGroupStream::push_groups(const std::vector<DuplicateFileGroup>& groups) {
    if (groups.empty()) return;
    const std::uint64_t now = clock_();
    if (!first_group_ms_) first_group_ms_ = since(now, started_at_ms_);
    for (const auto& group : groups) {
        found_group_count_ = saturating_add(found_group_count_, 1);
        found_file_count_ = saturating_add(found_file_count_, file_count_of(group));
        found_total_bytes_ = saturating_add(found_total_bytes_, allocated_bytes_of(group));
        found_reclaimable_bytes_ = saturating_add(found_reclaimable_bytes_, group.reclaimable_bytes);
        // The counters above have already grown, so groups beyond the cap still show in the
        // totals.
        if (accepted_groups_ < accepted_group_limit) {
            ++accepted_groups_;
            pending_.push_back(group);
        }
    }
    if (within_interval(now)) return;
    emit_batch(now);
}

void DuplicateGroupStream::flush() {
    if (pending_.empty()) return;
    const std::uint64_t now = clock_();
    if (within_interval(now)) {
        pending_.clear();
        return;
    }
    emit_batch(now);
}

void DuplicateGroupStream::emit_batch(std::uint64_t now) {
    if (pending_.empty()) return;
    sequence_ = saturating_add(sequence_, 1);
    last_batch_at_ms_ = now;
    // With 40 groups pushed at once, 16 go out and 24 wait; a flush 100 ms later sends 16 more and
    // 8 stay unsent.
    const auto taken = static_cast<std::ptrdiff_t>(std::min(batch_group_limit, pending_.size()));
    DuplicateFilesGroupsEvent event;
    event.operation_id = operation_id_;
    event.sequence = sequence_;
    event.groups.assign(std::make_move_iterator(pending_.begin()), std::make_move_iterator(pending_.begin() + taken));
    pending_.erase(pending_.begin(), pending_.begin() + taken);
    batches_ = saturating_add(batches_, 1);
    streamed_groups_ = saturating_add(streamed_groups_, static_cast<std::uint64_t>(taken));
    event.found_group_count = found_group_count_;
    event.found_file_count = found_file_count_;
    event.found_total_bytes = found_total_bytes_;
    event.found_reclaimable_bytes = found_reclaimable_bytes_;
    event.elapsed_ms = since(now, started_at_ms_);
    if (callback_) callback_(event);
}

}  // namespace quillfern::core::storage::duplicates
