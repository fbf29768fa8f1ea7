#pragma once
// The result sessions of one kind of scan: the `Limit` newest results, newest first, each under a
// scan id from the store's own counter (1, 2, 3 … in publication order, never reused), kept in
// memory behind a poisoning mutex so that later commands can name a listed entry. A holder that
// fails while holding the results makes the store unavailable for good. Failures are the texts the
// store was made with.
#include "core/shared/error.hpp"
#include "core/shared/poisoning_mutex.hpp"

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::core::shared {

// `ScanId` reads a stored result's scan id (a member pointer or a function object).
template <typename Result, std::size_t Limit, auto ScanId = &Result::scan_id>
class ResultSessionStore {
public:
    using Results = std::vector<Result>;  // newest first

    ResultSessionStore(std::string_view unavailable_message, std::string_view expired_message)
        : unavailable_message_(unavailable_message), expired_message_(expired_message) {}
    ResultSessionStore(const ResultSessionStore&) = delete;
    ResultSessionStore& operator=(const ResultSessionStore&) = delete;

    // The next scan id; taken before anything else, so a failed publication still uses it up.
    std::uint64_t take_scan_id() { return next_scan_id_.fetch_add(1, std::memory_order_relaxed); }

    // The locked results; the unavailable text once a holder failed.
    std::expected<typename PoisoningMutex<Results>::Guard, std::string> lock() {
        auto guard = results_.lock();
        if (!guard) return std::unexpected(std::string(unavailable_message_));
        return std::move(*guard);
    }

    // Runs `work(results)` under the lock; the unavailable text once a holder failed.
    template <typename Work>
    auto locked(Work&& work) const -> decltype(work(std::declval<Results&>())) {
        auto results = results_.lock();
        if (!results) return std::unexpected(std::string(unavailable_message_));
        return work(**results);
    }

    // Runs `work(session, results)` on the session with `scan_id`; the expired text when it is
    // no longer kept.
    template <typename Work>
    auto with_session(std::uint64_t scan_id, Work&& work) const
        -> decltype(work(std::declval<Result&>(), std::declval<Results&>())) {
        return locked([&](Results& results) -> decltype(work(std::declval<Result&>(), std::declval<Results&>())) {
            auto session = std::ranges::find_if(results, [&](const Result& stored) { return std::invoke(ScanId, stored) == scan_id; });
            if (session == results.end()) return std::unexpected(std::string(expired_message_));
            return work(*session, results);
        });
    }

    // Puts `result` in front, after `replaces(stored)` dropped the stored results it takes the
    // place of, and drops the oldest beyond the limit.
    template <typename Replaces>
    std::expected<void, std::string> publish(Result result, Replaces&& replaces) {
        return locked([&](Results& results) -> std::expected<void, std::string> {
            std::erase_if(results, replaces);
            results.insert(results.begin(), std::move(result));
            if (results.size() > Limit) results.resize(Limit);
            return {};
        });
    }
    std::expected<void, std::string> publish(Result result) {
        return publish(std::move(result), [](const Result&) { return false; });
    }

    // A copy of the stored results, newest first; none when the store is unavailable.
    Results results() const {
        auto results = results_.lock();
        return results ? **results : Results{};
    }

private:
    mutable PoisoningMutex<Results> results_;
    std::atomic<std::uint64_t> next_scan_id_{1};
    std::string_view unavailable_message_;
    std::string_view expired_message_;
};

// The CoreError a command answers for the failure text of a result session store. The store's
// expired text (the scan id names no result it keeps) and the texts in `not_held` (the request
// names an item the result does not hold) are refusals that stand however often the request is
// sent: InvalidInput with the reason ScanExpired or NotInScan. Any other text (the store failed)
// is OperationFailed.
inline CoreError session_failure_error(std::string text, std::string_view expired,
                                       std::initializer_list<std::string_view> not_held) {
    if (text == expired) return CoreError::make(CoreErrorCode::InvalidInput, std::move(text), CoreErrorReason::ScanExpired);
    if (std::ranges::find(not_held, std::string_view(text)) != not_held.end())
        return CoreError::make(CoreErrorCode::InvalidInput, std::move(text), CoreErrorReason::NotInScan);
    return CoreError::make(CoreErrorCode::OperationFailed, std::move(text));
}

}  // namespace quillfern::core::shared
