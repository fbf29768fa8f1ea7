#include "platform/win32/emulated/emulated_processes.hpp"

#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/host_entry.hpp"
#include "platform/win32/emulated/host_io.hpp"
#include "platform/win32/emulated/wide_exit_code.hpp"
#include "platform/win32/environment.hpp"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/wait.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>

extern char** environ;

namespace quillfern::platform::win32::emulated {

namespace fs = core::filesystem;
using core::shared::IoError;

namespace {

constexpr std::string_view log_target = "quillfern_platform::win32::emulated::processes";

namespace code {
constexpr std::uint32_t path_not_found = 3;
constexpr std::uint32_t access_denied = 5;
constexpr std::uint32_t invalid_parameter = 87;
}  // namespace code

std::unexpected<IoError> fail(std::uint32_t windows_code) { return fs::win32_failure(windows_code); }
std::unexpected<IoError> fail_errno(int e) { return std::unexpected(IoError::from_errno(e)); }

// The kernel marks the image of a process whose file was removed or replaced.
constexpr std::string_view deleted_suffix = " (deleted)";

std::optional<std::string> read_link(const std::string& link, int* error = nullptr) {
    std::array<char, 4096> buffer{};
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        if (error) *error = length < 0 ? errno : ENAMETOOLONG;
        return std::nullopt;
    }
    std::string text(buffer.data(), static_cast<std::size_t>(length));
    if (text.ends_with(deleted_suffix)) text.resize(text.size() - deleted_suffix.size());
    return text;
}

// The state letter of /proc/<pid>/stat (after the parenthesised name, which may hold anything).
std::optional<char> process_state(const std::string& proc_dir) {
    auto stat = read_host_file(proc_dir + "/stat");
    if (!stat) return std::nullopt;
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    return (*stat)[close + 2];
}

std::optional<std::string> process_name(const std::string& proc_dir) {
    if (auto image = read_link(proc_dir + "/exe")) {
        auto slash = image->rfind('/');
        return image->substr(slash == std::string::npos ? 0 : slash + 1);
    }
    auto comm = read_host_file(proc_dir + "/comm");
    if (!comm) return std::nullopt;
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return comm;
}

class ProcSnapshot final : public ProcessSnapshot {
public:
    explicit ProcSnapshot(std::vector<ProcessEntry> entries) : entries_(std::move(entries)) {}
    IoResult<ProcessEntry> next() override {
        if (next_ >= entries_.size()) return fail(error_no_more_files);
        return entries_[next_++];
    }

private:
    std::vector<ProcessEntry> entries_;
    std::size_t next_ = 0;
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
    HostChild(pid_t pid, std::optional<WideExitCodeChannel> channel) : pid_(pid), channel_(std::move(channel)) {}

    ~HostChild() override {
        if (exit_code_) return;
        ::kill(-pid_, SIGKILL);
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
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
        if (exit_code_) return fail(code::access_denied);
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
    }

    pid_t pid_;
    std::optional<WideExitCodeChannel> channel_;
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

// A child runs on the same emulated machine as its parent: besides the wide exit-code file, it is
// given the machine's document (QUILLFERN_EMULATED_MACHINE), whatever environment the launch
// asked for, so that stand-ins of external programs answer from that machine.
std::vector<std::string> child_environment(const ProcessLaunch& launch, const std::optional<WideExitCodeChannel>& channel,
                                           const std::optional<std::filesystem::path>& document) {
    const std::string channel_name = exit_code_file_variable;
    const std::string document_name(machine_document_variable);
    std::vector<std::string> block;
    auto named = [](std::string_view entry, std::string_view name) {
        return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '=';
    };
    if (launch.environment) {
        for (const auto& [name, value] : *launch.environment)
            if (name != channel_name && !(document && name == document_name)) block.push_back(name + "=" + value);
        for (const char* host : {"HOME", "TMPDIR", "LANG"}) {
            const char* value = std::getenv(host);
            bool given = std::any_of(block.begin(), block.end(), [&](const std::string& e) { return named(e, host); });
            if (value && !given) block.push_back(std::string(host) + "=" + value);
        }
    } else {
        for (char** entry = environ; entry && *entry; ++entry)
            if (!named(*entry, channel_name) && !(document && named(*entry, document_name))) block.emplace_back(*entry);
    }
    if (channel) block.push_back(channel_name + "=" + channel->file_path());
    if (document) block.push_back(document_name + "=" + document->string());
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

EmulatedProcesses::EmulatedProcesses(std::shared_ptr<EmulatedFileSystem> files) : files_(std::move(files)) {}

std::string EmulatedProcesses::shown_path(const std::string& host_path) const {
    if (files_)
        if (auto mapped = files_->windows_path_of_host(host_path)) return mapped->text();
    return host_path;
}

IoResult<std::unique_ptr<ProcessSnapshot>> EmulatedProcesses::create_snapshot() {
    DIR* proc = ::opendir("/proc");
    if (!proc) return fail_errno(errno);
    std::vector<ProcessEntry> entries;
    std::size_t skipped_names = 0;
    while (dirent* entry = ::readdir(proc)) {
        std::string_view name = entry->d_name;
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const std::string dir = "/proc/" + std::string(name);
        auto state = process_state(dir);
        if (!state || *state == 'Z' || *state == 'X') continue;  // vanished, or ended and not reaped
        auto exe = process_name(dir);
        if (!exe) continue;
        if (exe->empty() || !core::shared::unicode::is_valid_utf8(*exe)) {
            ++skipped_names;
            continue;
        }
        entries.push_back({static_cast<std::uint32_t>(std::strtoul(dir.c_str() + 6, nullptr, 10)), std::move(*exe)});
    }
    ::closedir(proc);
    if (skipped_names > 0) core::log::info(log_target, "emulated_process_names_skipped invalid_utf8={}", skipped_names);
    return std::make_unique<ProcSnapshot>(std::move(entries));
}

IoResult<std::string> EmulatedProcesses::full_image_name(std::uint32_t process_id) {
    const std::string dir = "/proc/" + std::to_string(process_id);
    int error = 0;
    auto image = read_link(dir + "/exe", &error);
    if (!image) {
        struct stat st{};
        if (::stat(dir.c_str(), &st) != 0) return fail(code::invalid_parameter);
        return fail(code::access_denied);  // a kernel thread or a process that is ending
    }
    if (!core::shared::unicode::is_valid_utf8(*image)) return fail(error_no_unicode_translation);
    return shown_path(*image);
}

std::uint32_t EmulatedProcesses::current_process_id() { return static_cast<std::uint32_t>(::getpid()); }

IoResult<WindowsPath> EmulatedProcesses::module_file_name() {
    int error = 0;
    auto image = read_link("/proc/self/exe", &error);
    if (!image) return fail_errno(error);
    if (files_)
        if (auto mapped = files_->windows_path_of_host(*image)) return *mapped;
    return fail(code::path_not_found);  // the program lies outside every mapped drive
}

IoResult<std::string> EmulatedProcesses::host_file_path(const WindowsPath& path) {
    if (!files_) return fail(code::path_not_found);
    auto entry = host_entry(*files_, path);
    if (!entry) return std::unexpected(entry.error());
    return entry->path();
}

bool EmulatedProcesses::is_executable_image(const WindowsPath& canonical_path) {
    auto host = host_file_path(canonical_path);
    if (!host) return false;
    struct stat st{};
    return ::lstat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

IoResult<LaunchedProcess> EmulatedProcesses::create_process(const ProcessLaunch& launch) {
    auto program = host_file_path(launch.application);
    if (!program) return std::unexpected(program.error());
    UniqueFd working_directory;
    if (launch.current_directory) {
        if (!files_) return fail(code::path_not_found);
        auto directory = files_->open_host_directory(*launch.current_directory);
        if (!directory) return std::unexpected(directory.error());
        working_directory = std::move(*directory);
    }

    std::optional<WideExitCodeChannel> channel = WideExitCodeChannel::create();
    std::optional<std::filesystem::path> document;
    if (files_) document = files_->state()->document.path();
    std::vector<std::string> environment = child_environment(launch, channel, document);
    std::vector<std::string> argument_texts;
    argument_texts.push_back(*program);
    argument_texts.insert(argument_texts.end(), launch.arguments.begin(), launch.arguments.end());
    std::vector<char*> argv = pointers(argument_texts);
    std::vector<char*> envp = pointers(environment);

    int out_pipe[2];
    int err_pipe[2];
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
    UniqueFd out_read(out_pipe[0]), out_write(out_pipe[1]);
    if (::pipe2(err_pipe, O_CLOEXEC) != 0) return fail_errno(errno);
    UniqueFd err_read(err_pipe[0]), err_write(err_pipe[1]);
    UniqueFd out_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    UniqueFd err_wake(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK));
    if (!out_wake.valid() || !err_wake.valid()) return fail_errno(errno);

    SpawnSetup setup;
    sigset_t signals;
    sigemptyset(&signals);
    posix_spawnattr_setsigmask(&setup.attributes, &signals);
    sigfillset(&signals);
    posix_spawnattr_setsigdefault(&setup.attributes, &signals);
    posix_spawnattr_setpgroup(&setup.attributes, 0);
    posix_spawnattr_setflags(&setup.attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    if (working_directory.valid()) posix_spawn_file_actions_addfchdir_np(&setup.actions, working_directory.get());
    posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, out_write.get(), STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&setup.actions, err_write.get(), STDERR_FILENO);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, STDERR_FILENO + 1);

    pid_t pid = -1;
    int rc = ::posix_spawn(&pid, program->c_str(), &setup.actions, &setup.attributes, argv.data(), envp.data());
    if (rc != 0) return fail_errno(rc);

    LaunchedProcess launched;
    launched.process = std::make_unique<HostChild>(pid, std::move(channel));
    launched.stdout_pipe = std::make_unique<HostPipe>(std::move(out_read), std::move(out_wake));
    launched.stderr_pipe = std::make_unique<HostPipe>(std::move(err_read), std::move(err_wake));
    return launched;
}

}  // namespace quillfern::platform::win32::emulated
