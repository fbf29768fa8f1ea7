/*
 * Carries process identities from the code that launches uninstallers to the observer set for the
 * current thread, and later tells whether such an identity still names a running process. A
 * ScopedStartedObserver sets the thread's pointer, the tell functions read it, and the destructor
 * puts the previous one back, so scopes can nest. Reporting and checking read the creation time
 * through one helper, so the values compare exactly.
 */
#include "platform/windows/native_uninstall/started_process.hpp"

#include "platform/win32/processes.hpp"

#include <charconv>
#include <optional>
#include <string>

namespace quillfern::platform::windows::native_uninstall {

namespace {

// Borrowed, not owned: the observer must outlive its scope. Calls made on another thread do not
// see it.
thread_local const core::applications::NativeUninstallerStarted* current_observer = nullptr;

std::optional<std::uint64_t> creation_time_of(std::uint32_t process_id) {
    auto process = win32::processes()->open_process(process_id, win32::process_access::query_limited_information);
    if (!process) return std::nullopt;
    auto created = (*process)->creation_time();
    if (!created) return std::nullopt;
    return *created;
}

// The whole text must be a number that fits T: "12a", an empty text and an overflowing value give
// none.
template <typename T>
std::optional<T> number(std::string_view text) {
    T value{};
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (error != std::errc{} || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return value;
}

}  // namespace

ScopedStartedObserver::ScopedStartedObserver(const core::applications::NativeUninstallerStarted& started) : previous_(current_observer) {
    current_observer = &started;
}

ScopedStartedObserver::~ScopedStartedObserver() { current_observer = previous_; }

void tell_started(std::uint32_t process_id) {
    if (!current_observer || !*current_observer) return;
    const auto created = creation_time_of(process_id);
    if (!created) return;
    (*current_observer)(std::to_string(process_id) + ":" + std::to_string(*created));
}

void tell_tree_on_record() {
    if (current_observer && *current_observer) (*current_observer)(core::applications::uninstaller_tree_on_record);
}

bool process_identity_running(std::string_view process_identity) {
    const auto colon = process_identity.find(':');
    if (colon == std::string_view::npos) return false;
    const auto process_id = number<std::uint32_t>(process_identity.substr(0, colon));
    const auto created = number<std::uint64_t>(process_identity.substr(colon + 1));
    if (!process_id || !created || *process_id == 0) return false;
    // A process that cannot be opened gives none, which never equals the parsed time, so the
    // answer is false.
    return creation_time_of(*process_id) == created;
}

}  // namespace quillfern::platform::windows::native_uninstall
