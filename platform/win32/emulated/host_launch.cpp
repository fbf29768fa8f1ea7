#include "platform/win32/emulated/host_launch.hpp"

#include "platform/win32/emulated/failure.hpp"
#include "platform/win32/emulated/host_io.hpp"
#include "platform/win32/emulated/machine_document.hpp"
#include "platform/win32/emulated/wide_exit_code.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

extern char** environ;

namespace quillfern::platform::win32::emulated {

using core::shared::IoError;

namespace {

constexpr std::uint32_t access_denied = 5;

// ---- the job of a process started to end with its launcher -------------------------------------
//
// On Windows such a process runs in a job object with kill-on-close, and what it starts joins the
// job (its helpers also put their own children in a job of theirs): its children end with it,
// however it ends. Here a guardian does it: a small process forked from this one on its first
// launch, which learns the process group of every child through a socket and, once the socket
// closes (this process has ended, even by SIGKILL), kills those groups and ends. It runs in a group
// of its own, so that a kill of this process's group leaves it to do its work.

// Held by the guardian's socket: a group to watch (positive) or one that has ended (negative).
using GroupNotice = std::int32_t;

// The guardian's life, in the forked child of a threaded process: only async-signal-safe calls.
[[noreturn]] void guard_children(int socket) {
    ::setpgid(0, 0);
    if (socket != 3) {
        ::dup2(socket, 3);
    }
    if (::syscall(SYS_close_range, 4u, ~0u, 0u) != 0) {
        for (int fd = 4; fd < 1024; ++fd) ::close(fd);
    }
    const int null_fd = ::open("/dev/null", O_RDWR);
    if (null_fd >= 0) {
        ::dup2(null_fd, 0);
        ::dup2(null_fd, 1);
        ::dup2(null_fd, 2);
        if (null_fd > 2) ::close(null_fd);
    }
    static GroupNotice groups[4096];
    std::size_t count = 0;
    unsigned char buffer[64 * sizeof(GroupNotice)];
    std::size_t held = 0;
    for (;;) {
        const ssize_t got = ::read(3, buffer + held, sizeof buffer - held);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        held += static_cast<std::size_t>(got);
        const std::size_t whole = held / sizeof(GroupNotice);
        for (std::size_t i = 0; i < whole; ++i) {
            GroupNotice notice = 0;
            std::memcpy(&notice, buffer + i * sizeof notice, sizeof notice);
            if (notice > 0 && count < std::size(groups)) {
                groups[count++] = notice;
            } else if (notice < 0) {
                for (std::size_t j = 0; j < count; ++j) {
                    if (groups[j] != -notice) continue;
                    groups[j] = groups[--count];
                    break;
                }
            }
        }
        held -= whole * sizeof(GroupNotice);
        std::memmove(buffer, buffer + whole * sizeof(GroupNotice), held);
    }
    for (std::size_t i = 0; i < count; ++i) ::kill(-groups[i], SIGKILL);
    ::_exit(0);
}

class ChildrenGuardian {
public:
    // From now on the children of this process end with it.
    void enable() {
        std::lock_guard lock(mutex_);
        enabled_ = true;
    }

    // A child's group, just created.
    void watch(pid_t group) { tell(static_cast<GroupNotice>(group), true); }

    // A child's group that has no process left (its number may be given to another one).
    void forget(pid_t group) {
        if (::kill(-group, 0) == 0 || errno != ESRCH) return;
        tell(-static_cast<GroupNotice>(group), false);
    }

private:
    void tell(GroupNotice notice, bool start) {
        std::lock_guard lock(mutex_);
        if (!enabled_) return;
        if (!socket_.valid() && start) start_guardian();
        if (!socket_.valid()) return;
        [[maybe_unused]] ssize_t sent = ::send(socket_.get(), &notice, sizeof notice, MSG_NOSIGNAL);
    }

    void start_guardian() {
        int ends[2] = {-1, -1};
        if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0) return;
        UniqueFd ours(ends[0]);
        UniqueFd theirs(ends[1]);
        const pid_t guardian = ::fork();
        if (guardian == 0) guard_children(theirs.get());
        if (guardian > 0) socket_ = std::move(ours);
    }

    std::mutex mutex_;
    bool enabled_ = false;
    UniqueFd socket_;
};

ChildrenGuardian& children_guardian() {
    static ChildrenGuardian* guardian = new ChildrenGuardian();  // used until the process ends
    return *guardian;
}

// The process groups this process created, each with the launch clock at its creation.
struct LaunchedGroups {
    std::mutex mutex;
    std::map<std::uint32_t, std::uint64_t> groups;
    std::uint64_t clock = 0;
};

LaunchedGroups& launched_groups() {
    static LaunchedGroups groups;
    return groups;
}

void remember_group(pid_t group) {
    auto& launched = launched_groups();
    std::lock_guard lock(launched.mutex);
    launched.groups[static_cast<std::uint32_t>(group)] = ++launched.clock;
}

// The write end of a child's standard input: non-blocking, so that a write waiting for room can
// be cancelled, and with SIGPIPE held back, so that a child that went away is an error value.
class HostInputPipe final : public InputPipe {
public:
    HostInputPipe(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

    IoResult<std::size_t> write(std::span<const std::byte> bytes) override {
        if (!fd_.valid()) return fail(error_no_data);
        for (;;) {
            std::array<pollfd, 2> fds{pollfd{fd_.get(), POLLOUT, 0}, pollfd{wake_.get(), POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return fail_errno(errno);
            }
            if (fds[1].revents & POLLIN) return fail(error_operation_aborted);
            if (fds[0].revents & (POLLERR | POLLHUP)) return fail(error_no_data);
            if (fds[0].revents == 0) continue;
            sigset_t pipe_signal, previous;
            sigemptyset(&pipe_signal);
            sigaddset(&pipe_signal, SIGPIPE);
            ::pthread_sigmask(SIG_BLOCK, &pipe_signal, &previous);
            ssize_t n = ::write(fd_.get(), bytes.data(), bytes.size());
            const int error = errno;
            if (n < 0 && error == EPIPE) {
                const timespec none{0, 0};
                while (::sigtimedwait(&pipe_signal, nullptr, &none) < 0 && errno == EINTR) {
                }
            }
            ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (error == EINTR || error == EAGAIN) continue;
            if (error == EPIPE) return fail(error_no_data);
            return fail_errno(error);
        }
    }

    void close() override { fd_ = UniqueFd(); }

    void cancel_writes() override {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    }

private:
    UniqueFd fd_;
    UniqueFd wake_;
};

class HostPipe final : public OutputPipe {
public:
    HostPipe(UniqueFd fd, UniqueFd wake) : fd_(std::move(fd)), wake_(std::move(wake)) {}

    IoResult<std::size_t> read(std::span<std::byte> buffer) override {
        for (;;) {
            if (budget_) {
                // Cancelled: hand back what the pipe held when the cancellation was seen.
                if (*budget_ == 0 || buffer.empty()) return fail(error_operation_aborted);
                ssize_t n = ::read(fd_.get(), buffer.data(), std::min(buffer.size(), *budget_));
                if (n < 0 && errno == EINTR) continue;
                if (n < 0) return fail(error_operation_aborted);
                *budget_ -= static_cast<std::size_t>(n);
                return static_cast<std::size_t>(n);
            }
            std::array<pollfd, 2> fds{pollfd{fd_.get(), POLLIN, 0}, pollfd{wake_.get(), POLLIN, 0}};
            if (::poll(fds.data(), fds.size(), -1) < 0) {
                if (errno == EINTR) continue;
                return fail_errno(errno);
            }
            if (fds[1].revents & POLLIN) {
                int available = 0;
                if (::ioctl(fd_.get(), FIONREAD, &available) != 0 || available < 0) available = 0;
                budget_ = static_cast<std::size_t>(available);
                continue;
            }
            if (fds[0].revents == 0) continue;
            ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno == EINTR || errno == EAGAIN) continue;
            if (errno == EPIPE) return 0;
            return fail_errno(errno);
        }
    }

    void cancel_reads() override {
        std::uint64_t one = 1;
        [[maybe_unused]] ssize_t ignored = ::write(wake_.get(), &one, sizeof one);
    }

private:
    UniqueFd fd_;
    UniqueFd wake_;
    std::optional<std::size_t> budget_;  // set once a cancellation has been seen
};

class HostChild final : public ChildProcess {
public:
    HostChild(pid_t pid, std::optional<WideExitCodeChannel> channel, bool close_ends_tree)
        : pid_(pid), channel_(std::move(channel)), close_ends_tree_(close_ends_tree) {}

    ~HostChild() override {
        if (exit_code_) return;
        if (!close_ends_tree_) {
            // It runs on; reaped when it ends, so that it never lingers as a zombie.
            std::thread([pid = pid_, channel = std::move(channel_)] {
                while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
                }
                children_guardian().forget(pid);
            }).detach();
            return;
        }
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        children_guardian().forget(pid_);
    }

    std::uint32_t process_id() const override { return static_cast<std::uint32_t>(pid_); }

    IoResult<std::optional<std::uint32_t>> try_exit_code() override {
        while (!exit_code_) {
            int status = 0;
            pid_t reaped = ::waitpid(pid_, &status, WNOHANG);
            if (reaped == 0) break;
            if (reaped < 0) {
                if (errno == EINTR) continue;
                return fail_errno(errno);
            }
            record(status);
        }
        return IoResult<std::optional<std::uint32_t>>(std::in_place, exit_code_);
    }

    IoResult<std::uint32_t> wait() override {
        if (exit_code_) return *exit_code_;
        for (;;) {
            int status = 0;
            if (::waitpid(pid_, &status, 0) < 0) {
                if (errno == EINTR) continue;
                return fail_errno(errno);
            }
            record(status);
            return *exit_code_;
        }
    }

    IoStatus terminate(std::uint32_t exit_code) override {
        // Only while the child is not reaped: until then its id names its group and nothing else.
        if (exit_code_) return fail(access_denied);
        terminate_code_ = exit_code;
        if (::kill(-pid_, SIGKILL) != 0) return fail_errno(errno);
        return {};
    }

private:
    void record(int status) {
        if (WIFEXITED(status)) {
            std::optional<std::uint32_t> wide = channel_ ? channel_->take() : std::nullopt;
            exit_code_ = wide.value_or(static_cast<std::uint32_t>(WEXITSTATUS(status)));
        } else if (WIFSIGNALED(status)) {
            // Ended by our termination: the code it was given; by another signal: 128 + signal, as shells report it.
            exit_code_ = terminate_code_ && WTERMSIG(status) == SIGKILL ? *terminate_code_
                                                                        : 128u + static_cast<std::uint32_t>(WTERMSIG(status));
        } else {
            exit_code_ = 1;
        }
        channel_.reset();
        children_guardian().forget(pid_);
    }

    pid_t pid_;
    std::optional<WideExitCodeChannel> channel_;
    bool close_ends_tree_;
    std::optional<std::uint32_t> terminate_code_;
    std::optional<std::uint32_t> exit_code_;
};

// posix_spawn's attribute and file-action objects, destroyed on every path.
struct SpawnSetup {
    posix_spawnattr_t attributes;
    posix_spawn_file_actions_t actions;
    SpawnSetup() {
        posix_spawnattr_init(&attributes);
        posix_spawn_file_actions_init(&actions);
    }
    ~SpawnSetup() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attributes);
    }
    SpawnSetup(const SpawnSetup&) = delete;
    SpawnSetup& operator=(const SpawnSetup&) = delete;
};

bool named(std::string_view entry, std::string_view name) {
    return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
}

// The launch's environment without the variables the backend sets, then those.
std::vector<std::string> child_environment(const HostLaunch& launch, const std::optional<WideExitCodeChannel>& channel) {
    std::vector<std::string> block;
    auto own = [&](std::string_view entry) {
        return named(entry, exit_code_file_variable) || named(entry, elevation_mark_variable) || named(entry, launcher_mark_variable) ||
               (launch.machine_document && named(entry, machine_document_variable));
    };
    if (launch.environment) {
        for (const auto& entry : *launch.environment)
            if (!own(entry)) block.push_back(entry);
    } else {
        for (char** entry = environ; entry && *entry; ++entry)
            if (!own(*entry)) block.emplace_back(*entry);
    }
    if (channel) block.push_back(std::string(exit_code_file_variable) + "=" + channel->file_path());
    block.push_back(std::string(elevation_mark_variable) + (launch.elevated ? "=1" : "=0"));
    if (launch.end_with_parent) block.push_back(std::string(launcher_mark_variable) + "=" + std::to_string(::getpid()));
    if (launch.machine_document) block.push_back(std::string(machine_document_variable) + "=" + *launch.machine_document);
    return block;
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    out.reserve(texts.size() + 1);
    for (auto& text : texts) out.push_back(text.data());
    out.push_back(nullptr);
    return out;
}

}  // namespace

std::optional<bool> elevation_mark() {
    const char* value = std::getenv(elevation_mark_variable);
    if (!value) return std::nullopt;
    if (std::string_view(value) == "1") return true;
    if (std::string_view(value) == "0") return false;
    return std::nullopt;
}

std::vector<std::string> host_environment(const std::vector<std::pair<std::string, std::string>>& variables) {
    std::vector<std::string> block;
    for (const auto& [name, value] : variables) block.push_back(name + "=" + value);
    for (const char* host : {"HOME", "TMPDIR", "LANG"}) {
        const char* value = std::getenv(host);
        bool given = std::any_of(block.begin(), block.end(), [&](const std::string& e) { return named(e, host); });
        if (value && !given) block.push_back(std::string(host) + "=" + value);
    }
    return block;
}

IoResult<LaunchedProcess> start_host_process(const HostLaunch& launch) {
    std::optional<WideExitCodeChannel> channel = WideExitCodeChannel::create();
    std::vector<std::string> environment = child_environment(launch, channel);
    std::vector<std::string> argument_texts;
    argument_texts.push_back(launch.program);
    argument_texts.insert(argument_texts.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv = pointers(argument_texts);
    std::vector<char*> envp = pointers(environment);

    const bool piped = launch.streams == ChildStreams::pipes;
    UniqueFd out_read, out_write, err_read, err_write, out_wake, err_wake;
    if (piped) {
        int out_pipe[2];
        int err_pipe[2];
        if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
        out_read = UniqueFd(out_pipe[0]);
        out_write = UniqueFd(out_pipe[1]);
        if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
        err_read = UniqueFd(err_pipe[0]);
        err_write = UniqueFd(err_pipe[1]);
        out_wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        err_wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!out_wake.valid() || !err_wake.valid()) return fail_errno(errno);
    }

    UniqueFd in_read, in_write, in_wake;
    if (launch.input_pipe) {
        int in_pipe[2];
        if (::pipe2(in_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
        in_read = UniqueFd(in_pipe[0]);
        in_write = UniqueFd(in_pipe[1]);
        if (::fcntl(in_write.get(), F_SETFL, O_NONBLOCK) != 0) return fail_errno(errno);
        in_wake = UniqueFd(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
        if (!in_wake.valid()) return fail_errno(errno);
    }

    SpawnSetup setup;
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&setup.attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &signals);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (launch.working_directory >= 0) posix_spawn_file_actions_addfchdir_np(&setup.actions, launch.working_directory);
    if (in_read.valid())
        posix_spawn_file_actions_adddup2(&setup.actions, in_read.get(), STDIN_FILENO);
    else
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    if (piped) {
        posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
        posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&setup.actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
        posix_spawn_file_actions_addopen(&setup.actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, launch.program.c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0) return fail_errno(rc);
    remember_group(pid);
    children_guardian().watch(pid);

    LaunchedProcess launched;
    launched.process = std::make_unique<HostChild>(pid, std::move(channel), launch.close_ends_tree);
    if (piped) {
        launched.stdout_pipe = std::make_unique<HostPipe>(std::move(out_read), std::move(out_wake));
        launched.stderr_pipe = std::make_unique<HostPipe>(std::move(err_read), std::move(err_wake));
    }
    if (in_write.valid()) launched.stdin_pipe = std::make_unique<HostInputPipe>(std::move(in_write), std::move(in_wake));
    return launched;
}

std::uint32_t launched_group_parent(std::uint32_t process_id, std::uint32_t parent_id, std::uint32_t group,
                                    const std::unordered_map<std::uint32_t, std::uint32_t>& groups) {
    if (group == process_id || group == 0) return parent_id;
    auto parent_group = groups.find(parent_id);
    if (parent_group != groups.end() && parent_group->second == group) return parent_id;
    auto& launched = launched_groups();
    std::lock_guard lock(launched.mutex);
    return launched.groups.contains(group) ? group : parent_id;
}

void forget_ended_groups(const std::unordered_set<std::uint32_t>& live_groups, std::uint64_t listing_started) {
    auto& launched = launched_groups();
    std::lock_guard lock(launched.mutex);
    std::erase_if(launched.groups, [&](const auto& entry) {
        return entry.second <= listing_started && !live_groups.contains(entry.first);
    });
}

std::uint64_t launch_clock() {
    auto& launched = launched_groups();
    std::lock_guard lock(launched.mutex);
    return launched.clock;
}

}  // namespace quillfern::platform::win32::emulated

namespace quillfern::platform::win32 {

void end_with_launcher() {
    const char* mark = std::getenv(emulated::launcher_mark_variable);
    if (mark == nullptr) return;
    const std::string text(mark);
    // Out of the environment before any thread runs that could read it, and before any program
    // this one starts could inherit it.
    ::unsetenv(emulated::launcher_mark_variable);
    pid_t launcher = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), launcher);
    if (error != std::errc{} || end != text.data() + text.size() || launcher <= 1) ::_exit(1);
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, launcher, 0));
    // The launcher is still this process's parent after the descriptor was opened: the descriptor
    // is the launcher's, not that of a process given its id after it ended (which would have made
    // another process this one's parent).
    if (pidfd < 0 || ::getppid() != launcher) ::_exit(1);
    // As in the launcher's job, what this process starts ends with it.
    emulated::children_guardian().enable();
    std::thread([pidfd] {
        pollfd watched{pidfd, POLLIN, 0};
        while (::poll(&watched, 1, -1) < 0 && errno == EINTR) {
        }
        ::_exit(1);
    }).detach();
}

}  // namespace quillfern::platform::win32
