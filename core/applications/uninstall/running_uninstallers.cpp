/*
 * Tracks which applications have an uninstaller running and mirrors that to a JSON file, so the
 * knowledge survives a kill. A claim enters the application in memory; its later calls record the
 * launch mark and the process identities, and releasing it takes all of them out again. What an
 * earlier run left is merged in by `keep_in` into separate collections, which a watcher thread
 * polls and which claims and checks also prune as they look. One mutex guards the shared state:
 * the `State` helpers expect the caller to hold it, and the callback for an ended uninstaller is
 * called without it.
 */
#include "core/applications/uninstall/running_uninstallers.hpp"

#include "core/shared/host_files.hpp"
#include "core/shared/log.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <cerrno>
#include <initializer_list>
#include <utility>

namespace quillfern::core::applications::uninstall {

namespace {

constexpr std::string_view log_target = "quillfern_core::applications::uninstall";
// A list of the uninstallers of one machine's applications stays far below this.
constexpr std::uint64_t running_list_read_limit = 16ull << 20;

// What the file says, still unjudged: `keep_in` decides which of these entries become earlier or
// unconfirmed ones.
struct Ledger {
    std::map<std::string, std::vector<std::string>, std::less<>> processes;
    std::set<std::string, std::less<>> starting;
};

// {"uninstallers": [{"applicationId": "...", "process": "<platform identity>"}, {"applicationId":
// "...", "starting": true}]}: one entry per process, so an application whose uninstaller tree has
// several processes has several entries, and one for an application whose uninstaller's first
// instants were not watched through. Read into `ledger`, beside what it holds; false when the
// document is missing or cannot be read.
bool read_ledger(const std::filesystem::path& file, Ledger& ledger) {
    auto bytes = shared::host_files::read_regular_file(file, running_list_read_limit);
    if (!bytes) {
        // A missing file is the normal case before anything was ever saved, so only other errors
        // are logged.
        if (bytes.error() != ENOENT) log::warn(log_target, "application_uninstall_running_list_unreadable");
        return false;
    }
    // With exceptions off, malformed text gives a discarded value, which is not an object and so
    // falls into the warning below.
    const auto document = nlohmann::json::parse(*bytes, nullptr, false);
    if (!document.is_object() || !document.contains("uninstallers") || !document["uninstallers"].is_array()) {
        log::warn(log_target, "application_uninstall_running_list_unreadable");
        return false;
    }
    for (const auto& entry : document["uninstallers"]) {
        // A malformed entry is skipped by itself, so one bad record does not lose the others.
        if (!entry.is_object()) continue;
        const auto id = entry.find("applicationId");
        if (id == entry.end() || !id->is_string()) continue;
        if (const auto starting = entry.find("starting"); starting != entry.end() && starting->is_boolean() && starting->get<bool>())
            ledger.starting.insert(id->get<std::string>());
        const auto process = entry.find("process");
        if (process == entry.end() || !process->is_string()) continue;
        // The map entry is created only once a process string is known to exist, so no application
        // gets an empty tree from here.
        auto& tree = ledger.processes[id->get<std::string>()];
        // The same process can stand in both the list and a temporary sibling; it is kept once.
        if (std::ranges::find(tree, process->get_ref<const std::string&>()) == tree.end()) tree.push_back(process->get<std::string>());
    }
    return true;
}

// What an earlier run left: the list, and any newer list a kill left in a temporary sibling
// before its rename (read, then removed).
Ledger read_left_list(const std::filesystem::path& file) {
    // The list and its siblings are united, not ranked: an entry found in either one counts, and
    // processes that have ended since are weeded out later by `keep_in`.
    Ledger ledger;
    read_ledger(file, ledger);
    std::error_code error;
    const auto name = file.filename().string();
    for (std::filesystem::directory_iterator entry(file.parent_path(), error), end; !error && entry != end; entry.increment(error))
        if (shared::host_files::is_temporary_sibling_name(entry->path().filename().string(), name)) {
            // A sibling cut short by the kill is no document and adds nothing.
            if (read_ledger(entry->path(), ledger))
                log::info(log_target, "application_uninstall_running_list_unrenamed_read");
        }
    shared::host_files::remove_leftover_temporary_siblings(file);
    return ledger;
}

}  // namespace

// Const because the earlier entries are mutable: checks that only read the list may prune it too.
// Without a way to ask about processes nothing is dropped. The result reports dropped processes,
// not dropped applications: a tree of two that loses one gives true while its application stays.
bool RunningUninstallers::State::forget_ended() const {
    if (!still_running) return false;
    bool dropped = false;
    for (auto& [id, tree] : earlier)
        if (std::erase_if(tree, [&](const auto& process) { return !still_running(process); }) != 0) dropped = true;
    std::erase_if(earlier, [](const auto& entry) { return entry.second.empty(); });
    return dropped;
}

bool RunningUninstallers::State::earlier_running(std::string_view application_id) const {
    const auto found = earlier.find(application_id);
    if (found == earlier.end()) return false;
    auto& tree = found->second;
    // Unlike in `forget_ended`, a missing `still_running` counts each process as ended here, so
    // the application is not held back by entries that nobody can check.
    const bool dropped = std::erase_if(tree, [&](const auto& process) { return !still_running || !still_running(process); }) != 0;
    const bool running = !tree.empty();
    if (!running) earlier.erase(found);
    // Written only when the tree shrank, so repeated checks of a live uninstaller cost no file
    // write.
    if (dropped) save();
    return running;
}

void RunningUninstallers::State::save() const {
    if (!file) return;
    nlohmann::json list = nlohmann::json::array();
    // The origin of an entry is not stored: this run's processes and an earlier run's look alike
    // in the file, since to the next start both are earlier ones. The same holds for the two
    // starting sets below.
    for (const Processes* entries : std::initializer_list<const Processes*>{&earlier, &processes})
        for (const auto& [id, tree] : *entries)
            for (const auto& process : tree) list.push_back(nlohmann::json{{"applicationId", id}, {"process", process}});
    using Ids = std::set<std::string, std::less<>>;
    for (const Ids* ids : std::initializer_list<const Ids*>{&unconfirmed, &starting})
        for (const auto& id : *ids) list.push_back(nlohmann::json{{"applicationId", id}, {"starting", true}});
    const nlohmann::json document{{"uninstallers", std::move(list)}};
    if (auto written = shared::host_files::write_file_atomically(*file, document.dump()); !written)
        log::warn(log_target, "application_uninstall_running_list_write_failed error={}", shared::host_files::errno_text(written.error().error));
}

// The claim held so far is released first; otherwise its application would stay listed with no
// owner left to remove it.
RunningUninstallers::Claim& RunningUninstallers::Claim::operator=(Claim&& other) noexcept {
    if (this != &other) {
        release();
        state_ = std::move(other.state_);
        application_id_ = std::move(other.application_id_);
    }
    return *this;
}

// A claim that was moved from or released has no state, and this and the calls below then do
// nothing. A repeated identity returns before the write.
void RunningUninstallers::Claim::started(std::string_view process_identity) {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    auto& tree = state_->processes[application_id_];
    if (std::ranges::find(tree, process_identity) != tree.end()) return;
    tree.emplace_back(process_identity);
    state_->save();
}

void RunningUninstallers::Claim::launching() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->starting.insert(application_id_).second) state_->save();
}

void RunningUninstallers::Claim::tree_on_record() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    if (state_->starting.erase(application_id_) != 0) state_->save();
}

// Release clears `state_`, so a copy keeps the state alive for the callback. The entry leaves the
// list before the callback runs, so a listener that asks again no longer finds this claim. The
// callback is copied under the lock but called outside it, because the mutex is not recursive and
// a listener calling `running` would deadlock.
void RunningUninstallers::Claim::end_left_running() {
    if (!state_) return;
    const auto state = state_;
    release();
    LeftRunningEnded ended;
    {
        std::lock_guard lock(state->mutex);
        ended = state->left_running_ended;
    }
    if (ended) ended();
}

void RunningUninstallers::Claim::release() noexcept {
    if (!state_) return;
    try {
        std::lock_guard lock(state_->mutex);
        if (const auto found = state_->application_ids.find(application_id_); found != state_->application_ids.end())
            state_->application_ids.erase(found);
        const bool was_starting = state_->starting.erase(application_id_) != 0;
        const bool had_processes = state_->processes.erase(application_id_) != 0;
        // The claimed ids themselves are not in the file, so a claim that was never launched ends
        // without a write.
        if (was_starting || had_processes) state_->save();
    } catch (...) {
        // A list that could not be written is read again at the next start; its ended entries go then.
    }
    // Stands outside the block that holds the lock: this may be the last reference, and the mutex
    // must not be destroyed while locked.
    state_.reset();
}

RunningUninstallers::~RunningUninstallers() {
    if (!earlier_watch_.joinable()) return;
    // The stop request also wakes the watcher from its pause, so the join does not wait out the
    // poll interval.
    earlier_watch_.request_stop();
    earlier_watch_.join();
}

void RunningUninstallers::keep_in(std::filesystem::path file, ProcessIdentityRunning still_running, LeftRunningEnded ended) {
    std::lock_guard lock(state_->mutex);
    state_->file = std::move(file);
    state_->still_running = std::move(still_running);
    state_->left_running_ended = std::move(ended);
    auto left = read_left_list(*state_->file);
    // An application this run already has processes for keeps its own entry; taking it as an
    // earlier one too would refuse it after its claim had ended.
    for (auto& [id, tree] : left.processes)
        if (!state_->processes.contains(id)) state_->earlier.insert_or_assign(id, std::move(tree));
    for (const auto& id : left.starting)
        if (!state_->application_ids.contains(id)) state_->unconfirmed.insert(id);
    state_->forget_ended();
    for (const auto& [id, tree] : state_->earlier)
        log::info(log_target, "application_uninstall_earlier_uninstaller_running application_id={}", id);
    for (const auto& id : state_->unconfirmed)
        log::info(log_target, "application_uninstall_earlier_uninstaller_unconfirmed application_id={}", id);
    state_->save();
    // The watcher exists only to tell the listener; without one, ended uninstallers are still
    // noticed when a claim or a check asks. At most one watcher is started.
    if (state_->earlier.empty() || !state_->left_running_ended || earlier_watch_.joinable()) return;
    // The thread holds its own reference to the state. It starts while `keep_in` still has the
    // lock, so its first snapshot waits until the merge is finished.
    earlier_watch_ = std::jthread([state = state_](std::stop_token stop) {
        const auto listed = [&] {
            std::vector<std::string> ids;
            for (const auto& [id, tree] : state->earlier) ids.push_back(id);
            return ids;
        };
        std::vector<std::string> before;
        {
            std::lock_guard lock(state->mutex);
            before = listed();
        }
        std::mutex pause_mutex;
        std::condition_variable_any pause;
        while (!before.empty()) {
            {
                std::unique_lock wait(pause_mutex);
                // The predicate is constantly false, so only the timeout or a stop request ends
                // the pause, not a spurious wakeup.
                pause.wait_for(wait, stop, earlier_uninstaller_poll_interval, [] { return false; });
            }
            if (stop.stop_requested()) return;
            bool ended = false;
            LeftRunningEnded tell;
            {
                std::lock_guard lock(state->mutex);
                if (state->forget_ended()) state->save();
                // Ended here or seen ended by a claim or a check meanwhile.
                ended = std::ranges::any_of(before, [&](const std::string& id) { return !state->earlier.contains(id); });
                before = listed();
                tell = state->left_running_ended;
            }
            if (ended && tell) tell();
        }
    });
}

std::optional<RunningUninstallers::Claim> RunningUninstallers::claim(std::string application_id) {
    std::lock_guard lock(state_->mutex);
    // The check and the insertion share one lock, so of two threads claiming the same application
    // only one gets it.
    if (state_->application_ids.contains(application_id) || state_->earlier_running(application_id)) return std::nullopt;
    state_->application_ids.insert(application_id);
    // Only the removed mark changes the file; a fresh claim first reaches it through `launching`
    // or `started`.
    if (state_->unconfirmed.erase(application_id) != 0) state_->save();
    return Claim(state_, std::move(application_id));
}

bool RunningUninstallers::running(std::string_view application_id) const {
    std::lock_guard lock(state_->mutex);
    return state_->application_ids.contains(application_id) || state_->earlier_running(application_id);
}

bool RunningUninstallers::unconfirmed(std::string_view application_id) const {
    std::lock_guard lock(state_->mutex);
    return state_->unconfirmed.contains(application_id);
}

bool RunningUninstallers::any_unconfirmed() const {
    std::lock_guard lock(state_->mutex);
    return !state_->unconfirmed.empty();
}

void RunningUninstallers::forget_unconfirmed(std::string_view application_id) const {
    std::lock_guard lock(state_->mutex);
    const auto found = state_->unconfirmed.find(application_id);
    if (found == state_->unconfirmed.end()) return;
    state_->unconfirmed.erase(found);
    state_->save();
}

RunningUninstallers& process_running_uninstallers() {
    // Built on first use, which the language makes safe when several threads arrive at once.
    static RunningUninstallers running;
    return running;
}

}  // namespace quillfern::core::applications::uninstall
