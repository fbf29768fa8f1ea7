#pragma once
// Work handed from any thread to the workers of run_scoped_workers (concurrency.hpp): the most
// recently pushed item is taken first, so a tree walk's workers go depth first and the queue
// stays short. At most `limit` items are held at once: an item counts from the `pop` that takes
// it until its taker (or whoever it hands the result to) calls `release`, which bounds how far
// the workers run ahead of a slower consumer. `close` wakes every waiting worker with none.
#include <algorithm>
#include <condition_variable>
#include <cstddef>
#include <mutex>
#include <optional>
#include <vector>

namespace quillfern::core::shared::concurrency {

template <typename Item>
class WorkStack {
public:
    explicit WorkStack(std::size_t limit) : limit_(std::max<std::size_t>(limit, 1)) {}

    void push(Item item) {
        {
            std::lock_guard lock(mutex_);
            if (closed_) return;
            items_.push_back(std::move(item));
        }
        ready_.notify_one();
    }
    // The newest item, once one is there and fewer than `limit` are held; none once closed.
    std::optional<Item> pop() {
        std::unique_lock lock(mutex_);
        ready_.wait(lock, [&] { return closed_ || (!items_.empty() && held_ < limit_); });
        if (closed_) return std::nullopt;
        Item item = std::move(items_.back());
        items_.pop_back();
        ++held_;
        return item;
    }
    // One item taken by `pop` is done with.
    void release() {
        {
            std::lock_guard lock(mutex_);
            if (held_ > 0) --held_;
        }
        ready_.notify_one();
    }
    void close() {
        {
            std::lock_guard lock(mutex_);
            closed_ = true;
            items_.clear();
        }
        ready_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<Item> items_;
    std::size_t limit_;
    std::size_t held_ = 0;
    bool closed_ = false;
};

}  // namespace quillfern::core::shared::concurrency
