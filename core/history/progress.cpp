#include "core/history/progress.hpp"

#include "core/shared/log.hpp"

namespace quillfern::core::history {

namespace {
constexpr std::string_view progress_log_target = "quillfern_core::history::service";
}

RecordProgress::RecordProgress(const HistoryStore& store, OpenRecord open, std::chrono::milliseconds interval)
    : store_(store), open_(std::move(open)), interval_(interval) {
    if (open_.held()) writer_ = std::jthread([this](std::stop_token stop) { write_loop(std::move(stop)); });
}

RecordProgress::~RecordProgress() { finish(); }

void RecordProgress::update(OperationRecord record) {
    if (!writer_.joinable()) return;
    {
        std::lock_guard lock(mutex_);
        latest_ = std::move(record);
    }
    changed_.notify_one();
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

void RecordProgress::write_loop(std::stop_token stop) {
    std::unique_lock lock(mutex_);
    for (;;) {
        if (!changed_.wait(lock, stop, [&] { return latest_.has_value(); })) return;
        OperationRecord record = std::move(*latest_);
        latest_.reset();
        lock.unlock();
        // A stop request ends a wait for the history's locks: the complete record follows anyway.
        auto stored = store_.record_progress(std::move(record), open_, LockWait{std::nullopt, stop});
        if (!stored && stored.error().code != shared::CoreErrorCode::OperationCancelled)
            log::warn(progress_log_target, "history_progress_save_failed error_digest={}", log::error_digest(stored.error().diagnostic));
        lock.lock();
        if (stored) ++stored_;
        // The next write waits for the interval (or the end) whatever arrives meanwhile.
        (void)changed_.wait_for(lock, stop, interval_, [] { return false; });
        if (stop.stop_requested()) return;
    }
}

}  // namespace quillfern::core::history
