#pragma once
// The custom scans of the running process: which custom rules each of the 8 most recent ones
// scanned, and whether standard rules took part, under a scan id counted from 1. An execution of
// custom rules resolves the scan id first and goes on only with exactly the rules that were
// scanned. Memory only; failures are plain texts for the caller to report.
#include "core/cleanup/requests.hpp"
#include "core/shared/result_sessions.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::custom_session {

inline constexpr std::size_t max_sessions = 8;
inline constexpr std::string_view unavailable_message = "the custom cleanup result session is unavailable";
inline constexpr std::string_view expired_message = "the custom cleanup result expired; scan again";
inline constexpr std::string_view rules_changed_message = "the custom cleanup rules no longer match the scan result";
inline constexpr std::string_view scope_changed_message = "the custom cleanup scope no longer matches the scan result";

struct CustomCleanupSession {
    std::uint64_t scan_id = 0;
    std::vector<CustomCleanupRule> rules;  // exactly as the scan received them
    bool include_standard_rules = false;
};

using Sessions = shared::ResultSessionStore<CustomCleanupSession, max_sessions>;
// Newest first, at most `max_sessions`.
using SessionList = Sessions::Results;

// One store with its scan-id counter. The process uses one (the functions below); tests make
// their own.
class SessionStore {
public:
    SessionStore() : sessions_(unavailable_message, expired_message) {}

    // The new scan id (taken from the counter even when the store is unavailable), or the
    // unavailable text. The oldest sessions are dropped beyond `max_sessions`.
    std::expected<std::uint64_t, std::string> publish(std::vector<CustomCleanupRule> rules, bool include_standard_rules);
    // A copy of the rules scanned under the id, provided the requested rules and flag are exactly
    // those of the scan; the session stays and can be resolved again.
    std::expected<std::vector<CustomCleanupRule>, std::string> resolve(std::uint64_t scan_id,
                                                                       const std::vector<CustomCleanupRule>& requested_rules,
                                                                       bool requested_include_standard_rules);
    // The locked list, or the unavailable text when a holder failed while holding it.
    std::expected<shared::PoisoningMutex<SessionList>::Guard, std::string> lock_sessions();

private:
    Sessions sessions_;
};

// The process-wide store, created empty on first use.
SessionStore& process_store();

std::expected<std::uint64_t, std::string> publish(std::vector<CustomCleanupRule> rules, bool include_standard_rules);
std::expected<std::vector<CustomCleanupRule>, std::string> resolve(std::uint64_t scan_id,
                                                                   const std::vector<CustomCleanupRule>& requested_rules,
                                                                   bool requested_include_standard_rules);
std::expected<shared::PoisoningMutex<SessionList>::Guard, std::string> lock_sessions();

}  // namespace quillfern::core::cleanup::custom_session
