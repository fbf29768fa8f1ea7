// Closing the processes of application targets: match them in a snapshot, ask each verified
// process to close (a close message to its top-level windows) or terminate it, then re-take
// snapshots every 100 ms until the targets' processes are gone or the deadline has passed.
#include "platform/windows/process_control.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/processes.hpp"
#include "platform/windows/path_identity.hpp"

#include <algorithm>
#include <chrono>
#include <thread>
#include <unordered_map>
#include <unordered_set>

namespace quillfern::platform::windows::process_control {

using core::applications::ApplicationCloseMode;
using core::applications::ProcessCloseOutcome;
using core::applications::ProcessCloseTarget;

namespace {

using core::filesystem::WindowsPath;
using core::shared::PlatformError;
using core::shared::PlatformResult;
using Snapshot = std::vector<ProcessRecord>;

constexpr std::chrono::milliseconds poll_interval{100};

PlatformError close_failure(std::string_view message) {
    return PlatformError::make(core::shared::PlatformErrorKind::OperationFailed, std::string(message));
}

// A target without names and paths could match nothing, so close_processes answers it with an
// error instead of an empty success.
bool has_identity(const ProcessCloseTarget& target) {
    return !target.executable_names.empty() || !target.image_paths.empty();
}

// Both sides of every path comparison here, targets and processes alike, must go through this key,
// or equal files would stop matching.
std::string path_key(const WindowsPath& path) { return path_identity::comparison_key(path); }

// The last normal component of a text read as a Windows path ("\" and "/" both separate).
std::string_view last_component(std::string_view text) {
    while (!text.empty() && (text.back() == '\\' || text.back() == '/')) text.remove_suffix(1);
    const auto separator = text.find_last_of("\\/");
    std::string_view name = separator == std::string_view::npos ? text : text.substr(separator + 1);
    // A bare drive is no file name: "C:\" loses its trailing separator, leaves "C:" and gives an
    // empty result, while "C:\Apps\Foo.exe" gives "Foo.exe".
    if (name == "." || name == ".." || (name.size() == 2 && name[1] == ':')) return {};
    return name;
}

using KeySet = std::unordered_set<std::string>;

void add_keys(KeySet& keys, std::string_view text) {
    for (auto& key : name_keys(text)) keys.insert(std::move(key));
}

// One shared key is enough, so a target named "Foo" matches the process "FOO.EXE": the process
// yields "foo.exe" and "foo", and the second is in the set.
bool any_key_in(std::string_view text, const KeySet& keys) {
    return std::ranges::any_of(name_keys(text), [&](const std::string& key) { return keys.contains(key); });
}

// What one target is matched by: its path keys, or (without paths) its names' keys; with paths,
// the name keys of the paths' file names serve processes whose image cannot be read.
struct TargetKeys {
    bool has_paths = false;
    std::unordered_set<std::string> paths;
    KeySet names;
    bool names_in_folder_only = false;
    std::optional<WindowsPath> name_folder;
    std::unordered_set<std::string> others_programs;
};

// Computed once per target, because close_processes matches the same keys again in every polling
// round. Executable names are used only when the target has no paths.
TargetKeys target_keys(const ProcessCloseTarget& target) {
    TargetKeys keys;
    keys.has_paths = !target.image_paths.empty();
    for (const auto& path : target.image_paths) {
        keys.paths.insert(path_key(path));
        // Lets a process with an unreadable image still count by its file name. Such a match is
        // reported but never closed, see close_processes.
        add_keys(keys.names, path.text());
    }
    if (!keys.has_paths)
        for (const auto& name : target.executable_names) add_keys(keys.names, name);
    keys.names_in_folder_only = target.names_in_folder_only;
    keys.name_folder = target.name_folder;
    for (const auto& program : target.others_programs) keys.others_programs.insert(path_key(program));
    return keys;
}

bool path_matches(const TargetKeys& keys, const ProcessRecord& process) {
    return process.image_path && keys.paths.contains(path_key(*process.image_path));
}

// A process matched by name lies where the target's names stand: anywhere, or (for an
// application's own programs) with its image in the application's folder, known and readable, and
// none of the programs other applications keep there.
bool name_place_matches(const TargetKeys& keys, const ProcessRecord& process) {
    // With the folder rule on, a process whose image cannot be read fails the test below, since
    // its place is unknown; so does every process when the target gives no folder.
    if (!keys.names_in_folder_only) return true;
    return keys.name_folder && process.image_path &&
           core::filesystem::path_identity::strip_root(*process.image_path, *keys.name_folder).has_value() &&
           !keys.others_programs.contains(path_key(*process.image_path));
}

// The indexes of the snapshot's processes that belong to the target, in snapshot order.
std::vector<std::size_t> match_target(const TargetKeys& keys, const Snapshot& snapshot, std::uint32_t own_id) {
    std::vector<std::size_t> matches;
    for (std::size_t i = 0; i < snapshot.size(); ++i) {
        const auto& process = snapshot[i];
        if (process.process_id == own_id) continue;
        // The condition is "has paths and the image is readable"; the name test is the other
        // branch, not a second chance. With the target path C:\A\app.exe, a process running
        // C:\B\app.exe is therefore rejected although the names agree.
        const bool matched = keys.has_paths && process.image_path ? path_matches(keys, process)
                                                                  : any_key_in(process.executable_name, keys.names) && name_place_matches(keys, process);
        if (matched) matches.push_back(i);
    }
    return matches;
}

// A close message to every top-level window of the process; true when at least one was posted.
bool post_close_to_windows(win32::Processes& processes, std::uint32_t process_id) {
    bool posted = false;
    for (const auto& window : processes.top_level_windows())
        if (window.process_id == process_id) posted = processes.post_message(window.handle, win32::wm_close).has_value() || posted;
    return posted;
}

// True means that the request was delivered, not that the process has ended; the polling in
// close_processes finds that out. The handle stays open until the return, and Windows does not
// reuse an id while a handle to its process is open, so the windows looked up by id belong to the
// verified process.
bool request_close(win32::Processes& processes, const ProcessRecord& process, ApplicationCloseMode mode) {
    auto handle = open_verified_process(processes, process, mode);
    if (!handle) return false;
    if (mode == ApplicationCloseMode::Force) return handle->terminate(1).has_value();
    return post_close_to_windows(processes, process.process_id);
}

// Keeps one result per target in target order. A target's own missing-identity error takes
// precedence over the shared one.
std::vector<PlatformResult<ProcessCloseOutcome>> per_target_error(const std::vector<std::optional<PlatformError>>& checks,
                                                                  const PlatformError& error) {
    std::vector<PlatformResult<ProcessCloseOutcome>> results;
    for (const auto& check : checks) results.push_back(std::unexpected(check ? *check : error));
    return results;
}

}  // namespace

std::vector<std::string> name_keys(std::string_view text) {
    const auto name = last_component(core::shared::unicode::trim_white_space(text));
    // The whole lower-case name must stay first, because open_verified_process compares only the
    // front keys. "C:\Apps\Foo.exe" gives "foo.exe", then "foo".
    std::vector<std::string> keys{core::shared::unicode::to_lower_full(name)};
    if (keys[0].size() > 3 && keys[0].ends_with(".exe")) keys.push_back(keys[0].substr(0, keys[0].size() - 4));
    return keys;
}

std::vector<std::string> remaining_process_names(std::vector<std::string> names) {
    std::ranges::stable_sort(names, [](const std::string& a, const std::string& b) {
        return core::shared::unicode::ascii_lower(a) < core::shared::unicode::ascii_lower(b);
    });
    // Only identical neighbours merge: "b.exe", "A.exe", "b.exe" becomes "A.exe", "b.exe", while
    // "App.exe" and "app.exe" both stay.
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::unique_ptr<win32::ProcessHandle> open_verified_process(win32::Processes& processes, const ProcessRecord& process,
                                                            ApplicationCloseMode mode) {
    if (process.process_id == 0 || process.process_id == processes.current_process_id()) return nullptr;
    // Graceful closing needs only the right to query the image, so it can also open processes that
    // would refuse the right to terminate.
    std::uint32_t access = win32::process_access::query_limited_information;
    if (mode == ApplicationCloseMode::Force) access |= win32::process_access::terminate;
    auto handle = processes.open_process(process.process_id, access);
    if (!handle) return nullptr;
    auto current = (*handle)->full_image_name();
    if (!current) return nullptr;
    const WindowsPath current_path(*current);
    if (process.image_path) {
        // The id alone proves nothing, since the process may have ended after the snapshot and its
        // id may have gone to another one.
        if (path_key(*process.image_path) != path_key(current_path)) return nullptr;
    } else {
        // Without a recorded path the file names must agree in full: the entry "App.exe" accepts
        // an image C:\X\app.exe, but the entry "App" does not, because the front keys are "app"
        // and "app.exe".
        const auto current_keys = name_keys(current_path.text());
        const auto entry_keys = name_keys(process.executable_name);
        if (last_component(current_path.text()).empty() || current_keys.empty() || entry_keys.empty() ||
            current_keys.front() != entry_keys.front())
            return nullptr;
    }
    return std::move(*handle);
}

std::vector<PlatformResult<ProcessCloseOutcome>> close_processes(const std::vector<ProcessCloseTarget>& targets,
                                                                 ApplicationCloseMode mode) {
    if (targets.empty()) return {};
    std::vector<std::optional<PlatformError>> checks;
    for (const auto& target : targets)
        checks.push_back(has_identity(target) ? std::nullopt : std::optional(close_failure(no_identity_message)));
    // When no target can be matched, nothing is captured or closed. The default error passed here
    // is never used, as every check holds its own.
    if (std::ranges::all_of(checks, [](const auto& check) { return check.has_value(); })) return per_target_error(checks, {});

    auto processes = win32::processes();
    const std::uint32_t own_id = processes->current_process_id();
    auto first = capture_snapshot();
    if (!first) return per_target_error(checks, first.error());

    std::vector<TargetKeys> keys;
    // Holds indexes into the first snapshot, which must therefore stay unchanged until the results
    // are built.
    std::vector<std::vector<std::size_t>> initial(targets.size());
    for (std::size_t t = 0; t < targets.size(); ++t) {
        // Keys are added for rejected targets too, so that keys[t] keeps belonging to targets[t].
        keys.push_back(target_keys(targets[t]));
        if (!checks[t]) initial[t] = match_target(keys[t], *first, own_id);
    }

    // Keyed by process id and shared by all targets: a process that belongs to two targets is
    // asked once when the first request succeeds, and tried again for the second when it failed.
    std::unordered_map<std::uint32_t, bool> requested;
    for (std::size_t t = 0; t < targets.size(); ++t) {
        for (const std::size_t index : initial[t]) {
            const auto& process = (*first)[index];
            if (keys[t].has_paths && !path_matches(keys[t], process)) {
                // try_emplace leaves an earlier true in place when another target already had this
                // process closed.
                requested.try_emplace(process.process_id, false);  // matched by name only: never closed
                continue;
            }
            if (auto known = requested.find(process.process_id); known != requested.end() && known->second) continue;
            requested[process.process_id] = request_close(*processes, process, mode);
        }
    }

    const auto deadline = std::chrono::steady_clock::now() +
                          std::chrono::seconds(mode == ApplicationCloseMode::Force ? 2 : 5);
    // Outlives the loop because the names still remaining are read from the final snapshot.
    Snapshot last;
    for (;;) {
        auto snapshot = capture_snapshot();
        // The requests have already been sent at this point, so an error here does not mean that
        // nothing was closed.
        if (!snapshot) return per_target_error(checks, snapshot.error());
        last = std::move(*snapshot);
        bool running = false;
        // Matches by keys and not by the ids asked earlier, so an instance started during the wait
        // also counts as running. Stops at the first target that still has a process.
        for (std::size_t t = 0; t < targets.size() && !running; ++t)
            running = !checks[t] && !match_target(keys[t], last, own_id).empty();
        // Tested after the snapshot, so at least one is taken after the requests, and no sleep
        // follows the last one.
        if (!running || std::chrono::steady_clock::now() >= deadline) break;
        std::this_thread::sleep_for(poll_interval);
    }

    std::vector<PlatformResult<ProcessCloseOutcome>> results;
    for (std::size_t t = 0; t < targets.size(); ++t) {
        if (checks[t]) {
            results.push_back(std::unexpected(*checks[t]));
            continue;
        }
        ProcessCloseOutcome outcome;
        std::vector<std::string> remaining;
        for (const std::size_t index : match_target(keys[t], last, own_id)) remaining.push_back(last[index].executable_name);
        outcome.remaining_process_names = remaining_process_names(std::move(remaining));
        outcome.matched_process_count = initial[t].size();
        // Counts per process id, including requests made on behalf of another target. With three
        // initial matches, one of them by name only and the others asked successfully, matched is
        // 3 and requested is 2.
        outcome.requested_process_count = static_cast<std::uint64_t>(std::ranges::count_if(initial[t], [&](std::size_t index) {
            auto found = requested.find((*first)[index].process_id);
            return found != requested.end() && found->second;
        }));
        results.push_back(std::move(outcome));
    }
    return results;
}

}  // namespace quillfern::platform::windows::process_control
