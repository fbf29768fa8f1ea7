// Opening, terminating and closing the windows of host processes on the emulated machine.
//
// A process handle holds a pidfd, so that terminating it can never reach another process that
// later got the same id. Top-level windows are not a host notion: the machine document's
// "processes" section lists the executable names whose processes have one
// ({"windowedExecutables": ["App.exe"]}, names compared ignoring ASCII case); each such process
// shows one window whose handle is its process id, and a close message to it is SIGTERM.
#include "platform/win32/emulated/emulated_processes.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/host_files.hpp"
#include "core/shared/unicode.hpp"
#include "core/shared/unique_fd.hpp"
#include "platform/win32/emulated/failure.hpp"
#include "platform/win32/emulated/machine_state.hpp"

#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdint>
#include <sstream>
#include <string>

namespace quillfern::platform::win32::emulated {

using core::shared::IoError;

namespace {

namespace code = core::shared::win32_error;

int pidfd_open(std::uint32_t process_id) { return static_cast<int>(::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0)); }

bool pidfd_signal(int pidfd, int signal) { return ::syscall(SYS_pidfd_send_signal, pidfd, signal, nullptr, 0) == 0; }

class HostProcessHandle final : public ProcessHandle {
public:
    HostProcessHandle(EmulatedProcesses& processes, std::uint32_t process_id, int pidfd, std::uint32_t access)
        : processes_(processes), process_id_(process_id), pidfd_(pidfd), access_(access) {}
    HostProcessHandle(const HostProcessHandle&) = delete;
    HostProcessHandle& operator=(const HostProcessHandle&) = delete;

    int descriptor() const { return pidfd_.get(); }
    std::uint32_t process_id() const override { return process_id_; }

    IoResult<std::string> full_image_name() override {
        auto image = processes_.full_image_name(process_id_);
        // Read by id: valid only when the process the handle holds is still the one running.
        if (!pidfd_signal(pidfd_.get(), 0)) return fail(code::access_denied);
        return image;
    }

    IoStatus terminate(std::uint32_t) override {
        if ((access_ & process_access::terminate) == 0) return fail(code::access_denied);
        if (!pidfd_signal(pidfd_.get(), SIGKILL)) return fail(code::access_denied);  // it has ended
        return {};
    }

    // The pidfd reads as ready once the process has ended (reaped or not).
    IoResult<bool> wait(std::uint32_t timeout_ms) override {
        if ((access_ & process_access::synchronize) == 0) return fail(code::access_denied);
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout_ms);
        for (;;) {
            const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
            pollfd ready{pidfd_.get(), POLLIN, 0};
            const int polled = ::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left, 0, 1'000'000)));
            if (polled > 0) return true;
            if (polled == 0) {
                if (left <= 0 || std::chrono::steady_clock::now() >= deadline) return false;
                continue;
            }
            if (errno != EINTR) return fail(core::shared::windows_error_from_errno(errno));
        }
    }

    // The host's start time of the process (clock ticks after boot, field 22 of its stat line) on
    // the boot time: the same for the process's whole life, and another for a later process
    // given the same id.
    IoResult<std::uint64_t> creation_time() override {
        constexpr std::uint64_t proc_read_limit = 4u << 20;
        const auto stat = core::shared::host_files::read_regular_file("/proc/" + std::to_string(process_id_) + "/stat", proc_read_limit);
        const auto boot = core::shared::host_files::read_regular_file("/proc/stat", proc_read_limit);
        if (!pidfd_signal(pidfd_.get(), 0) || !stat || !boot) return fail(code::access_denied);
        // The command name in parentheses may hold spaces and parentheses: fields count from the last ')'.
        const auto name_end = stat->rfind(')');
        if (name_end == std::string::npos) return fail(code::access_denied);
        std::istringstream fields(stat->substr(name_end + 1));
        std::string field;
        // A process that has ended but was not yet reaped (a zombie) has ended all the same.
        if (!(fields >> field) || field == "Z" || field == "X") return fail(code::access_denied);
        for (int index = 4; index <= 22 && fields >> field; ++index)
            if (index == 22) {
                const auto boot_line = boot->find("\nbtime ");
                if (boot_line == std::string::npos) return fail(code::access_denied);
                const std::int64_t boot_seconds = std::stoll(boot->substr(boot_line + 7));
                const std::int64_t ticks = std::stoll(field);
                const std::int64_t per_second = ::sysconf(_SC_CLK_TCK);
                const std::int64_t unix_ns =
                    boot_seconds * 1'000'000'000 + ticks / per_second * 1'000'000'000 + ticks % per_second * (1'000'000'000 / per_second);
                return core::filesystem::metadata::file_time_of_unix_ns(unix_ns);
            }
        return fail(code::access_denied);
    }

private:
    EmulatedProcesses& processes_;
    std::uint32_t process_id_;
    core::shared::UniqueFd pidfd_;
    std::uint32_t access_;
};

}  // namespace

IoResult<std::unique_ptr<ProcessHandle>> EmulatedProcesses::open_process(std::uint32_t process_id, std::uint32_t access) {
    if (process_id == 0) return fail(code::invalid_parameter);
    const int pidfd = pidfd_open(process_id);
    if (pidfd < 0) return fail(errno == ESRCH ? code::invalid_parameter : code::access_denied);
    return std::make_unique<HostProcessHandle>(*this, process_id, pidfd, access);
}

std::vector<std::string> EmulatedProcesses::windowed_executables() const {
    std::vector<std::string> names;
    if (!files_) return names;
    auto section = files_->state()->document.section(section::processes);
    if (!section || !section->is_object()) return names;
    auto listed = section->find("windowedExecutables");
    if (listed == section->end() || !listed->is_array()) return names;
    for (const auto& name : *listed)
        if (name.is_string()) names.push_back(name.get<std::string>());
    return names;
}

std::string EmulatedProcesses::shell_executable() const {
    std::string name(default_shell_executable);
    if (!files_) return name;
    auto section = files_->state()->document.section(section::processes);
    if (!section || !section->is_object()) return name;
    auto listed = section->find("shellExecutable");
    if (listed != section->end() && listed->is_string()) name = listed->get<std::string>();
    return name;
}

bool EmulatedProcesses::only_on_drives() const {
    if (!files_) return false;
    auto section = files_->state()->document.section(section::processes);
    if (!section || !section->is_object()) return false;
    auto flag = section->find("onlyOnDrives");
    return flag != section->end() && flag->is_boolean() && flag->get<bool>();
}

std::uint64_t EmulatedProcesses::shell_window() {
    const auto shell = shell_executable();
    auto snapshot = create_snapshot();
    if (!snapshot) return 0;
    // The first desktop shell in the listing; a process that has ended is never it.
    while (auto entry = (*snapshot)->next())
        if (core::shared::unicode::ascii_iequals(shell, entry->exe_file)) return entry->process_id;
    return 0;
}

std::uint32_t EmulatedProcesses::window_process_id(std::uint64_t window) {
    if (window == 0 || window > UINT32_MAX) return 0;
    if (window == shell_window()) return static_cast<std::uint32_t>(window);
    for (const auto& listed : top_level_windows())
        if (listed.handle == window) return listed.process_id;
    return 0;
}

std::vector<TopLevelWindow> EmulatedProcesses::top_level_windows() {
    std::vector<TopLevelWindow> windows;
    const auto windowed = windowed_executables();
    if (windowed.empty()) return windows;
    auto snapshot = create_snapshot();
    if (!snapshot) return windows;
    while (auto entry = (*snapshot)->next()) {
        const bool has_window = std::ranges::any_of(
            windowed, [&](const std::string& name) { return core::shared::unicode::ascii_iequals(name, entry->exe_file); });
        if (has_window) windows.push_back({entry->process_id, entry->process_id});
    }
    return windows;
}

IoStatus EmulatedProcesses::post_message(std::uint64_t window, std::uint32_t message) {
    const auto windows = top_level_windows();
    const bool exists = std::ranges::any_of(windows, [window](const TopLevelWindow& w) { return w.handle == window; });
    if (!exists) return fail(error_invalid_window_handle);
    if (message != wm_close) return {};  // no other message means anything to a host process
    auto handle = open_process(static_cast<std::uint32_t>(window), process_access::query_limited_information);
    if (!handle) return std::unexpected(handle.error());
    if (!pidfd_signal(static_cast<HostProcessHandle&>(**handle).descriptor(), SIGTERM)) return fail(error_invalid_window_handle);
    return {};
}

}  // namespace quillfern::platform::win32::emulated
