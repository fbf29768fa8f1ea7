#pragma once
// The process's parallel building blocks: how many processors it may use, a bounded channel from
// several senders to one receiver, and a runner of scoped worker threads.
#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>

namespace quillfern::core::shared::concurrency {

// The processors this process may run on (its CPU affinity), not all the machine has; at least 1.
std::size_t available_processors();

// A channel with several senders and one receiver; a sender blocks while it is full.
template <typename Message>
class BoundedChannel {
public:
    BoundedChannel(std::size_t capacity, std::size_t senders) : capacity_(std::max<std::size_t>(capacity, 1)), senders_(senders) {}

    // False once the receiver is gone.
    bool send(Message message) {
        std::unique_lock lock(mutex_);
        not_full_.wait(lock, [&] { return queue_.size() < capacity_ || receiver_gone_; });
        if (receiver_gone_) return false;
        queue_.push_back(std::move(message));
        not_empty_.notify_one();
        return true;
    }
    // None once every sender is done and nothing is left.
    std::optional<Message> receive() {
        std::unique_lock lock(mutex_);
        not_empty_.wait(lock, [&] { return !queue_.empty() || senders_ == 0; });
        if (queue_.empty()) return std::nullopt;
        Message message = std::move(queue_.front());
        queue_.pop_front();
        not_full_.notify_one();
        return message;
    }
    // What a bounded wait for a message found: the message, or none and whether every sender is
    // done (false: the wait timed out).
    struct Received {
        std::optional<Message> message;
        bool senders_done = false;
    };
    Received receive_for(std::chrono::steady_clock::duration timeout) {
        std::unique_lock lock(mutex_);
        not_empty_.wait_for(lock, timeout, [&] { return !queue_.empty() || senders_ == 0; });
        if (queue_.empty()) return {std::nullopt, senders_ == 0};
        Received received{std::move(queue_.front()), false};
        queue_.pop_front();
        not_full_.notify_one();
        return received;
    }
    void sender_done() {
        std::lock_guard lock(mutex_);
        if (senders_ > 0) --senders_;
        not_empty_.notify_all();
    }
    void close_receiver() {
        std::lock_guard lock(mutex_);
        receiver_gone_ = true;
        not_full_.notify_all();
    }

private:
    std::mutex mutex_;
    std::condition_variable not_full_;
    std::condition_variable not_empty_;
    std::deque<Message> queue_;
    std::size_t capacity_;
    std::size_t senders_;
    bool receiver_gone_ = false;
};

// Starts threads running `work(0)`, `work(1)`, … up to `count` of them, stopping at the first
// thread the system refuses; then runs `meanwhile(started)` on the calling thread while they work;
// returns the number started once every one has ended (also when `meanwhile` throws). `work` must
// not throw: a worker that lets an exception out ends the process.
std::size_t run_scoped_workers(std::size_t count, const std::function<void(std::size_t index)>& work,
                               const std::function<void(std::size_t started)>& meanwhile = {});

}  // namespace quillfern::core::shared::concurrency
