#pragma once
// Fault injection for the emulated machine: any facility call can be made to fail with a chosen
// Windows error code, for one path or subtree, from the first call or after N calls, once or
// repeatedly, the way Windows fails (sharing violations, access denied, devices not ready ...).
// A rule may instead run an action when it fires (for example to change the disk between two
// calls) and let the call go on.
#include <cstdint>
#include <functional>
#include <map>
#include <atomic>
#include <mutex>
#include <shared_mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32::emulated {

struct FaultRule {
    // The facility call, as the backend names it ("create_file", "list_directory",
    // "disk_free_space", "known_folder_path" ...), or "*" for every call.
    std::string operation = "*";
    // The call's subject: a Windows path (compared by comparison key) or, for calls without a
    // path, the name of what they ask for (a known folder id such as "Profile"). Absent: any.
    std::optional<std::string> subject;
    // Also match every path below the subject.
    bool subtree = false;
    // The Windows error code to answer; 0 lets the call go on (used with `action`).
    std::uint32_t code = 0;
    // Matching calls that pass before the rule fires.
    std::uint64_t after_calls = 0;
    // How often the rule fires; 0: every matching call from then on.
    std::uint64_t times = 0;
    // Runs when the rule fires, before the call goes on or fails (outside any backend lock).
    std::function<void()> action;

    // FaultRule::fail("create_file", R"(C:\x)", 32).after(1).only(1)
    static FaultRule fail(std::string operation, std::optional<std::string> subject, std::uint32_t code) {
        FaultRule rule;
        rule.operation = std::move(operation);
        rule.subject = std::move(subject);
        rule.code = code;
        return rule;
    }
    // FaultRule::run("create_file", R"(C:\x)", [&] { swap_directories(); }).after(2).only(1)
    static FaultRule run(std::string operation, std::optional<std::string> subject, std::function<void()> action) {
        FaultRule rule = fail(std::move(operation), std::move(subject), 0);
        rule.action = std::move(action);
        return rule;
    }
    FaultRule& and_below() { subtree = true; return *this; }
    FaultRule& after(std::uint64_t calls) { after_calls = calls; return *this; }
    FaultRule& only(std::uint64_t count) { times = count; return *this; }
};

class FaultInjector {
public:
    using RuleId = std::uint64_t;

    RuleId add(FaultRule rule);
    void remove(RuleId id);
    void clear();

    // Called by the backend at the start of each call: the error code to answer, if any.
    std::optional<std::uint32_t> check(std::string_view operation, std::string_view subject = {});

    // How many times the backend was asked for `operation` (faults or not).
    std::uint64_t calls(std::string_view operation) const;

private:
    struct Entry {
        FaultRule rule;
        std::string subject_key;
        std::uint64_t seen = 0;
        std::uint64_t fired = 0;
    };
    // Counting a call takes the lock shared (walks call from several threads at once); adding a
    // counter or a rule, and matching rules, take it alone.
    mutable std::shared_mutex mutex_;
    std::map<RuleId, Entry> rules_;
    std::atomic<bool> has_rules_{false};
    std::map<std::string, std::atomic<std::uint64_t>, std::less<>> calls_;
    RuleId next_id_ = 1;
};

}  // namespace quillfern::platform::win32::emulated
