/*
 * Ties an execution of custom rules to the scan that showed them. A scan publishes its rules and
 * flag and receives an id; the execution hands back all three to resolve, which returns the rules
 * only if they match. The free functions at the end forward to a single process-wide store.
 */
#include "core/cleanup/custom_session.hpp"

#include "core/shared/log.hpp"

#include <algorithm>

namespace quillfern::core::cleanup::custom_session {

namespace {

constexpr std::string_view log_target = "quillfern_core::cleanup::custom_session";

std::string_view flag(bool value) { return value ? "true" : "false"; }

}  // namespace

// The list stays locked as long as the returned guard lives, so keep it short: publish and resolve
// need the same list.
std::expected<shared::PoisoningMutex<SessionList>::Guard, std::string> SessionStore::lock_sessions() {
    return sessions_.lock();
}

// The id is taken before the session is stored, so a failed publish uses it up: if 4 fails, the
// next scan gets 5.
std::expected<std::uint64_t, std::string> SessionStore::publish(std::vector<CustomCleanupRule> rules, bool include_standard_rules) {
    const std::uint64_t scan_id = sessions_.take_scan_id();
    // Read before the rules are moved into the session, as the log line below still needs the
    // count.
    const std::size_t rule_count = rules.size();
    if (auto stored = sessions_.publish(CustomCleanupSession{scan_id, std::move(rules), include_standard_rules}); !stored)
        return std::unexpected(std::move(stored.error()));
    log::info(log_target, "custom_cleanup_session_published scan_id={} rule_count={} include_standard_rules={}", scan_id,
              rule_count, flag(include_standard_rules));
    return scan_id;
}

// Tests the id, then the rules, then the flag; the first mismatch decides the text returned. Rules
// are compared as vectors, so order counts: a scan of A, B does not match a request for B, A.
std::expected<std::vector<CustomCleanupRule>, std::string> SessionStore::resolve(std::uint64_t scan_id,
                                                                                 const std::vector<CustomCleanupRule>& requested_rules,
                                                                                 bool requested_include_standard_rules) {
    // Copies the session under the lock, so comparing and logging work on the copy. An error means
    // the store is unavailable, an empty optional that no kept session has this id.
    auto copied = sessions_.locked([&](SessionList& list) -> std::expected<std::optional<CustomCleanupSession>, std::string> {
        const auto session = std::ranges::find(list, scan_id, &CustomCleanupSession::scan_id);
        if (session == list.end()) return std::nullopt;
        return *session;
    });
    if (!copied) return std::unexpected(std::move(copied.error()));
    auto& found = *copied;
    if (!found) {
        log::warn(log_target, "custom_cleanup_session_resolution_failed scan_id={} reason=notFound", scan_id);
        return std::unexpected(std::string(expired_message));
    }
    if (found->rules != requested_rules) {
        log::warn(log_target,
                  "custom_cleanup_session_resolution_failed scan_id={} reason=rulesChanged expected_rule_count={} "
                  "requested_rule_count={}",
                  scan_id, found->rules.size(), requested_rules.size());
        return std::unexpected(std::string(rules_changed_message));
    }
    if (found->include_standard_rules != requested_include_standard_rules) {
        log::warn(log_target,
                  "custom_cleanup_session_resolution_failed scan_id={} reason=scopeChanged expected_include_standard_rules={} "
                  "requested_include_standard_rules={}",
                  scan_id, flag(found->include_standard_rules), flag(requested_include_standard_rules));
        return std::unexpected(std::string(scope_changed_message));
    }
    // Moves out of the local copy; the stored session keeps its rules for another resolve.
    return std::move(found->rules);
}

SessionStore& process_store() {
    static SessionStore store;
    return store;
}

std::expected<std::uint64_t, std::string> publish(std::vector<CustomCleanupRule> rules, bool include_standard_rules) {
    return process_store().publish(std::move(rules), include_standard_rules);
}

std::expected<std::vector<CustomCleanupRule>, std::string> resolve(std::uint64_t scan_id,
                                                                   const std::vector<CustomCleanupRule>& requested_rules,
                                                                   bool requested_include_standard_rules) {
    return process_store().resolve(scan_id, requested_rules, requested_include_standard_rules);
}

std::expected<shared::PoisoningMutex<SessionList>::Guard, std::string> lock_sessions() { return process_store().lock_sessions(); }

}  // namespace quillfern::core::cleanup::custom_session
