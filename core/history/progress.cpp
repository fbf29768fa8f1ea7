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

RecordProgress::RecordProgress(const HistoryStore& store, OpenRecord open, OperationRecord asked, std::chrono::milliseconds interval)
    : store_(store), open_(std::move(open)), interval_(interval) {
    if (!open_.held()) asked_ = std::move(asked);
    writer_ = std::jthread([this](std::stop_token stop) { write_loop(std::move(stop)); });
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
        // Not begun yet: the writer stores it once it has begun.
        if (!open_.held()) return update(std::move(record)), false;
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

bool RecordProgress::begin(std::stop_token stop) {
    if (!asked_) return true;
    bool reported = false;
    while (!stop.stop_requested()) {
        auto begun = store_.begin_record(*asked_, LockWait{std::nullopt, stop});
        if (begun) {
            std::lock_guard writing(write_mutex_);
            open_ = std::move(*begun);
            log::info(progress_log_target, "history_record_begun_late operation_id={}", asked_->operation_id);
            return true;
        }
        if (begun.error().code == shared::CoreErrorCode::OperationCancelled) break;
        if (!reported)
            log::warn(progress_log_target, "history_record_begin_retrying operation_id={} error_digest={}", asked_->operation_id,
                      log::error_digest(begun.error().diagnostic));
        reported = true;
        std::unique_lock lock(mutex_);
        (void)changed_.wait_for(lock, stop, interval_, [] { return false; });
    }
    return false;
}

void RecordProgress::write_loop(std::stop_token stop) {
    if (!begin(stop)) return;
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!changed_.wait(lock, stop, [&] { return latest_.has_value() || source_changed_; })) return;
        lock.unlock();
        bool stored = false;
        std::optional<std::chrono::steady_clock::time_point> began;
        {
            std::lock_guard writing(write_mutex_);
            // The record is taken (or built from the source) once the history's locks are held: a
            // wait for them stores what is done when the write begins, not what was done before.
            const auto take = [&] {
                began = std::chrono::steady_clock::now();
                std::optional<OperationRecord> handed;
                {
                    std::lock_guard taking(mutex_);
                    handed = std::move(latest_);
                    latest_.reset();
                    source_changed_ = false;
                }
                return handed ? std::move(*handed) : source_();
            };
            // `store_now`, which needs this lock, may have taken what was handed over.
            bool pending = false;
            {
                std::lock_guard taking(mutex_);
                pending = latest_.has_value() || source_changed_;
            }
            if (pending) {
                // A stop request ends a wait for the history's locks: the complete record follows anyway.
                auto saved = store_.record_progress(take, open_, LockWait{std::nullopt, stop});
                if (!saved && saved.error().code != shared::CoreErrorCode::OperationCancelled)
                    log::warn(progress_log_target, "history_progress_save_failed error_digest={}",
                              log::error_digest(saved.error().diagnostic));
                stored = saved.has_value();
            }
        }
        // The next write waits for the interval (or the end) whatever arrives meanwhile, and a
        // write that took long (a record of thousands of items) for four times as long as it
        // took: the writer keeps to a fifth of the operation's time, whatever the record's size.
        // A wait for the history's locks is not the write's own time.
        const auto took = began ? std::chrono::steady_clock::now() - *began : std::chrono::steady_clock::duration{};
        const auto pause = std::max<std::chrono::steady_clock::duration>(interval_, took * 4);
        lock.lock();
        if (stored) ++stored_;
        (void)changed_.wait_for(lock, stop, pause, [] { return false; });
        if (stop.stop_requested()) return;
    }
}

}  // namespace quillfern::core::history
