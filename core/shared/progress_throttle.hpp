#pragma once
// The gate of a throttled progress emitter: of the reports made from any thread, one goes out per
// interval. A clock set back counts as no time passed.
#include <atomic>
#include <cstdint>

namespace quillfern::core::shared::progress {

class ProgressThrottle {
public:
    explicit ProgressThrottle(std::uint64_t interval_ms) : interval_ms_(interval_ms) {}
    ProgressThrottle(const ProgressThrottle&) = delete;
    ProgressThrottle& operator=(const ProgressThrottle&) = delete;

    // True for exactly one of several racing callers when nothing went out yet, the gate was
    // reopened or the interval has passed since the last send; that caller sends.
    bool claim(std::uint64_t now_ms) {
        auto last = last_sent_ms_.load(std::memory_order_relaxed);
        if (last != 0) {
            const auto since = now_ms >= last ? now_ms - last : 0;
            if (since < interval_ms_) return false;
        }
        return last_sent_ms_.compare_exchange_strong(last, now_ms, std::memory_order_relaxed);
    }
    // A send outside the gate (a forced one) starts the interval afresh.
    void sent_at(std::uint64_t now_ms) { last_sent_ms_.store(now_ms, std::memory_order_relaxed); }
    // The next report goes out at once.
    void reopen() { last_sent_ms_.store(0, std::memory_order_relaxed); }

private:
    std::uint64_t interval_ms_;
    std::atomic<std::uint64_t> last_sent_ms_{0};
};

}  // namespace quillfern::core::shared::progress
