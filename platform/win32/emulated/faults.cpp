/*
 * Counts facility calls by name and decides from a set of rules whether a call fails, runs an
 * action or simply passes. Changes to the rules happen under the exclusive lock and keep
 * has_rules_ in step with the map. A check bumps the call's counter first and then returns early
 * while that flag is false, so with no rules set, a call whose counter exists takes just the
 * shared lock.
 */
#include "platform/win32/emulated/faults.hpp"

#include "core/filesystem/path_identity.hpp"

namespace quillfern::platform::win32::emulated {

namespace path_identity = core::filesystem::path_identity;

FaultInjector::RuleId FaultInjector::add(FaultRule rule) {
    std::lock_guard lock(mutex_);
    std::string key = rule.subject ? path_identity::comparison_key(*rule.subject) : std::string();
    RuleId id = next_id_++;
    rules_.emplace(id, Entry{std::move(rule), std::move(key)});
    has_rules_.store(true, std::memory_order_release);
    return id;
}

void FaultInjector::remove(RuleId id) {
    std::lock_guard lock(mutex_);
    rules_.erase(id);
    has_rules_.store(!rules_.empty(), std::memory_order_release);
}

void FaultInjector::clear() {
    std::lock_guard lock(mutex_);
    rules_.clear();
    has_rules_.store(false, std::memory_order_release);
}

std::optional<std::uint32_t> FaultInjector::check(std::string_view operation, std::string_view subject) {
    std::function<void()> action;
    std::optional<std::uint32_t> code;
    bool counted = false;
    {
        std::shared_lock lock(mutex_);
        if (auto found = calls_.find(operation); found != calls_.end()) {
            found->second.fetch_add(1, std::memory_order_relaxed);
            counted = true;
        }
    }
    if (!counted) {
        // Another thread may have added the counter between the two locks; try_emplace then finds
        // that one, and no count is lost.
        std::lock_guard lock(mutex_);
        calls_.try_emplace(std::string(operation), 0).first->second.fetch_add(1, std::memory_order_relaxed);
    }
    if (!has_rules_.load(std::memory_order_acquire)) return std::nullopt;
    {
        std::lock_guard lock(mutex_);
        if (rules_.empty()) return std::nullopt;
        bool fired = false;
        std::string key = subject.empty() ? std::string() : path_identity::comparison_key(std::string(subject));
        for (auto& [id, entry] : rules_) {
            const FaultRule& rule = entry.rule;
            if (rule.operation != "*" && rule.operation != operation) continue;
            if (rule.subject) {
                if (subject.empty()) continue;
                bool hit = rule.subtree ? path_identity::key_is_within(key, entry.subject_key) : key == entry.subject_key;
                if (!hit) continue;
            }
            ++entry.seen;  // every matching rule counts the call; the first that is due fires
            // With after_calls 2 and times 1, matching calls 1 and 2 pass, call 3 fires, and call
            // 4 stops at the next test. A spent rule leaves `fired` unset, so a rule with a higher
            // id can still act.
            if (fired || entry.seen <= rule.after_calls) continue;
            if (rule.times != 0 && entry.fired >= rule.times) continue;
            ++entry.fired;
            fired = true;
            // Copied so that it can run after the lock is released, even if the rule is removed
            // meanwhile; the action may itself add or remove rules without deadlocking.
            action = rule.action;
            if (rule.code != 0) code = rule.code;
        }
    }
    if (action) action();
    return code;
}

std::uint64_t FaultInjector::calls(std::string_view operation) const {
    std::shared_lock lock(mutex_);
    auto found = calls_.find(operation);
    return found == calls_.end() ? 0 : found->second.load(std::memory_order_relaxed);
}

}  // namespace quillfern::platform::win32::emulated
