#include "core/history/progress.hpp"

#include "core/shared/log.hpp"

#include <algorithm>

namespace quillfern::core::history {

namespace {
constexpr std::string_view progress_log_target = "quillfern_core::history::service";
}

RecordProgress::RecordProgress(const HistoryStore& store, OpenRecord open, std::chrono::milliseconds interval)
    : RecordProgress(store, std::move(open), Source{}, interval) {}

RecordProgress::RecordProgress(const HistoryStore& store, OpenRecord open, Source source, std::chrono::milliseconds interval)
    : store_(store), open_(std::move(open)), interval_(interval), source_(std::move(source)) {
    if (open_.held()) writer_ = std::jthread([this](std::stop_token stop) { write_loop(std::move(stop)); });
}

RecordProgress::~RecordProgress() { finish(); }

void RecordProgress::update(OperationRecord record) {
    if (!writer_.joinable()) return;
    bool waiting;
    {
        std::lock_guard lock(mutex_);
        waiting = latest_.has_value() || source_changed_;
        latest_ = std::move(record);
    }
    // The writer was already told of a record it has not taken yet: it takes this one instead.
    if (!waiting) changed_.notify_one();
}

void RecordProgress::changed() {
    if (!writer_.joinable() || !source_) return;
    bool waiting;
    {
        std::lock_guard lock(mutex_);
        waiting = latest_.has_value() || source_changed_;
        source_changed_ = true;
    }
    // One wake per write, not one per item: a change the writer was already told of is still to be taken.
    if (!waiting) changed_.notify_one();
}

OpenRecord RecordProgress::finish() {
    if (writer_.joinable()) {
        writer_.request_stop();
        writer_.join();
    }
    return std::move(open_);
}

std::size_t RecordProgress::stored_count() const {
    std::lock_guard lock(mutex_);
    return stored_;
}

bool RecordProgress::store_now(OperationRecord record, std::chrono::milliseconds wait) {
    if (!writer_.joinable()) return false;
    {
        std::lock_guard writing(write_mutex_);
        {
            std::lock_guard lock(mutex_);
            latest_.reset();
            source_changed_ = false;
        }
        auto stored = store_.record_progress(record, open_, LockWait{std::chrono::steady_clock::now() + wait, {}});
        if (stored) {
            std::lock_guard lock(mutex_);
            ++stored_;
            return true;
        }
        log::warn(progress_log_target, "history_progress_save_failed error_digest={}", log::error_digest(stored.error().diagnostic));
    }
    update(std::move(record));
    return false;
}

void RecordProgress::write_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!changed_.wait(lock, stop, [&] { return latest_.has_value() || source_changed_; })) return;
        lock.unlock();
        bool stored = false;
        const auto began = std::chrono::steady_clock::now();
        {
            std::lock_guard writing(write_mutex_);
            std::optional<OperationRecord> handed;
            bool from_source = false;
            {
                std::lock_guard taking(mutex_);
                handed = std::move(latest_);
                latest_.reset();
                from_source = source_changed_;
                source_changed_ = false;
            }
            if (handed || from_source) {
                OperationRecord record = handed ? std::move(*handed) : source_();
                // A stop request ends a wait for the history's locks: the complete record follows anyway.
                auto saved = store_.record_progress(std::move(record), open_, LockWait{std::nullopt, stop});
                if (!saved && saved.error().code != shared::CoreErrorCode::OperationCancelled)
                    log::warn(progress_log_target, "history_progress_save_failed error_digest={}",
                              log::error_digest(saved.error().diagnostic));
                stored = saved.has_value();
            }
        }
        // The next write waits for the interval (or the end) whatever arrives meanwhile, and a
        // write that took long (a record of thousands of items) for four times as long as it
        // took: the writer keeps to a fifth of the operation's time, whatever the record's size.
        const auto pause = std::max<std::chrono::steady_clock::duration>(interval_, (std::chrono::steady_clock::now() - began) * 4);
        lock.lock();
        if (stored) ++stored_;
        (void)changed_.wait_for(lock, stop, pause, [] { return false; });
        if (stop.stop_requested()) return;
    }
}

}  // namespace quillfern::core::history
