#pragma once
// A value behind a mutex that becomes unusable for good once a holder leaves by an exception: the
// value may then be half-changed, so every later `lock` answers none and the caller reports its
// own "unavailable" failure. For process-wide stores whose callers must never see torn state.
#include <atomic>
#include <chrono>
#include <exception>
#include <expected>
#include <mutex>
#include <optional>
#include <utility>

namespace quillfern::core::shared {

template <typename T>
class PoisoningMutex {
public:
    // Access to the value while the lock is held. Destroyed during stack unwinding (an exception
    // left the holder's scope), it poisons the mutex before letting it go.
    class Guard {
    public:
        Guard(Guard&& other) noexcept
            : owner_(std::exchange(other.owner_, nullptr)), lock_(std::move(other.lock_)), exceptions_(other.exceptions_) {}
        Guard& operator=(Guard&&) = delete;
        Guard(const Guard&) = delete;
        ~Guard() {
            if (owner_ != nullptr && std::uncaught_exceptions() > exceptions_) owner_->poisoned_ = true;
        }

        T& operator*() const { return owner_->value_; }
        T* operator->() const { return &owner_->value_; }
        // Poisons the mutex for good, for a holder that caught a failure which may have left the
        // value half-changed.
        void poison() const { owner_->poisoned_ = true; }
        // Lets the lock go while waiting on `condition` (a std::condition_variable_any), and holds
        // it again on return. The mutex may have been poisoned meanwhile: ask `poisoned()`.
        template <typename Condition>
        void wait(Condition& condition) {
            condition.wait(lock_);
        }
        // As `wait`, until `done()` holds or `deadline` has passed; answers `done()`.
        template <typename Condition, typename Clock, typename Duration, typename Predicate>
        bool wait_until(Condition& condition, const std::chrono::time_point<Clock, Duration>& deadline, Predicate done) {
            return condition.wait_until(lock_, deadline, std::move(done));
        }
        bool poisoned() const { return owner_->poisoned_; }

    private:
        friend class PoisoningMutex;
        Guard(PoisoningMutex& owner, std::unique_lock<std::timed_mutex> lock)
            : owner_(&owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

        PoisoningMutex* owner_;
        std::unique_lock<std::timed_mutex> lock_;
        int exceptions_;
    };

    PoisoningMutex() = default;
    explicit PoisoningMutex(T value) : value_(std::move(value)) {}
    PoisoningMutex(const PoisoningMutex&) = delete;
    PoisoningMutex& operator=(const PoisoningMutex&) = delete;

    // Waits for the lock; none when the mutex is poisoned.
    std::optional<Guard> lock() {
        std::unique_lock lock(mutex_);
        if (poisoned_) return std::nullopt;
        return Guard(*this, std::move(lock));
    }

    // Why try_lock_for came back without the lock.
    enum class TryLockFailure { TimedOut, Poisoned };

    // Waits at most `timeout` for the lock (not at all for a zero timeout); Poisoned when the
    // mutex is poisoned, as found once the lock is taken.
    template <typename Rep, typename Period>
    std::expected<Guard, TryLockFailure> try_lock_for(const std::chrono::duration<Rep, Period>& timeout) {
        std::unique_lock lock(mutex_, std::defer_lock);
        if (!(timeout.count() <= 0 ? lock.try_lock() : lock.try_lock_for(timeout))) return std::unexpected(TryLockFailure::TimedOut);
        if (poisoned_) return std::unexpected(TryLockFailure::Poisoned);
        return Guard(*this, std::move(lock));
    }

    bool poisoned() const { return poisoned_; }
    // Makes the value unusable for good, as a holder that failed would (for tests).
    void poison() {
        std::lock_guard lock(mutex_);
        poisoned_ = true;
    }

private:
    std::timed_mutex mutex_;
    std::atomic<bool> poisoned_{false};
    T value_{};
};

}  // namespace quillfern::core::shared
