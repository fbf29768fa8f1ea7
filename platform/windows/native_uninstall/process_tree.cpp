// The process-tree wait: an uninstaller often starts a copy of itself (or a helper) and ends at
// once, so its own end says nothing; the wait follows every process it started, by parent ids.
#include "platform/windows/native_uninstall/launch.hpp"
#include "core/shared/elapsed.hpp"
#include "platform/windows/native_uninstall/started_process.hpp"

#include "core/shared/log.hpp"

#include <chrono>
#include <thread>
#include <unordered_set>
#include <utility>

namespace quillfern::platform::windows::native_uninstall {

namespace {

using Clock = std::chrono::steady_clock;
constexpr auto poll_interval = std::chrono::milliseconds(200);
constexpr std::uint8_t quiet_polls_needed = 3;
// How long the tree ends quiet before the wait ends: as long as the polls needed take.
constexpr auto quiet_time_needed = poll_interval * (quiet_polls_needed - 1);
// An uninstaller that hands over to a copy of itself does so in its first instants: the tree is
// looked at this often in its first second, so that the copy is on record almost as soon as it
// starts (a kill of this process then leaves it known as the uninstaller's).
constexpr auto close_watch = std::chrono::seconds(1);
constexpr auto close_poll_interval = std::chrono::milliseconds(10);

using Pairs = std::vector<std::pair<std::uint32_t, std::uint32_t>>;  // process id, parent id

// All processes as (id, parent id); the enumeration must end with 18.
std::expected<Pairs, NativeUninstallFailure> snapshot_pairs(win32::Processes& processes) {
    auto snapshot = processes.create_snapshot();
    if (!snapshot) return std::unexpected(NativeUninstallFailure::native(core::shared::windows_code_of(snapshot.error())));
    Pairs pairs;
    for (;;) {
        auto entry = (*snapshot)->next();
        if (!entry) {
            if (entry.error().windows_code == win32::error_no_more_files) break;
            return std::unexpected(NativeUninstallFailure::native(core::shared::windows_code_of(entry.error())));
        }
        pairs.emplace_back(entry->process_id, entry->parent_process_id);
    }
    return pairs;
}

// Adds every process whose parent is tracked, until the set stops growing; each one added is told
// (see tell_started), so that a tree whose root has ended is still known as the uninstaller's.
void extend_tracked(std::unordered_set<std::uint32_t>& tracked, const Pairs& pairs) {
    for (bool grown = true; grown;) {
        grown = false;
        for (const auto& [id, parent] : pairs) {
            if (id == parent || !tracked.contains(parent) || !tracked.insert(id).second) continue;
            grown = true;
            tell_started(id);
        }
    }
}

}  // namespace

LaunchResult wait_started_process_tree(win32::ChildProcess& process, std::uint32_t process_id) {
    const auto start = Clock::now();
    tell_started(process_id);
    auto processes = win32::processes();
    std::unordered_set<std::uint32_t> tracked{process_id};
    std::optional<std::uint32_t> root_code;
    std::optional<Clock::time_point> quiet_since;
    bool watched_through = false;
    for (;;) {
        const auto polled = Clock::now();
        auto pairs = snapshot_pairs(*processes);
        if (!pairs) return std::unexpected(pairs.error());
        extend_tracked(tracked, *pairs);
        if (!root_code) {
            auto code = process.try_exit_code();
            if (!code) return std::unexpected(NativeUninstallFailure::native(core::shared::windows_code_of(code.error())));
            root_code = *code;
        }
        bool descendant_alive = false;
        for (const auto& [id, parent] : *pairs)
            if (id != process_id && tracked.contains(id)) descendant_alive = true;
        if (!root_code || descendant_alive) quiet_since.reset();
        else if (!quiet_since) quiet_since = polled;
        if (quiet_since && polled - *quiet_since >= quiet_time_needed) {
            core::log::debug(log_target, "windows_uninstaller_process_tree_finished descendant_count={} elapsed_ms={}",
                             tracked.size() - 1, core::shared::elapsed_ms(start));
            return *root_code;
        }
        const bool close = polled - start < close_watch;
        if (!close && !watched_through) {
            watched_through = true;
            tell_tree_on_record();
        }
        std::this_thread::sleep_for(close ? close_poll_interval : poll_interval);
    }
}

LaunchResult wait_process_tree(const win32::ProcessLaunch& child) {
    auto launched = win32::processes()->create_process(child);
    if (!launched) return std::unexpected(NativeUninstallFailure::start_failed(core::shared::windows_code_of(launched.error())));
    // Its handles close when `launched` goes, on every path; closing them does not end it.
    return wait_started_process_tree(*launched->process, launched->process->process_id());
}

}  // namespace quillfern::platform::windows::native_uninstall
