/*
 * Serves shell requests against the emulated drives: an item is checked there, translated to its
 * host path, recorded in the shell section of the state document and, where allowed, handed to
 * xdg-open. The requests that name an item look for an injected fault first, and one that fails
 * before its record is written leaves no trace in the document. launch_allowed governs only what
 * goes to the opener; shell_execute_ex starts executables itself and records them afterwards, when
 * the process id or the error is known. The setting broadcast touches no item and is only
 * recorded.
 */
#include "platform/win32/emulated/emulated_shell.hpp"

#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/command_line.hpp"
#include "platform/win32/emulated/failure.hpp"
#include "platform/win32/emulated/host_entry.hpp"
#include "platform/win32/emulated/host_launch.hpp"
#include "platform/win32/processes.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>

#include <chrono>
#include <optional>
#include <thread>
#include <utility>

// POSIX leaves it to the program to declare this variable.
extern char** environ;

namespace quillfern::platform::win32::emulated {

namespace fs = core::filesystem;

namespace {

constexpr std::string_view shell_log_target = "quillfern_platform::win32::emulated::shell";
constexpr std::size_t kept_requests = 64;
constexpr const char* host_opener = "/usr/bin/xdg-open";
// How long a request may take to be accepted by the host desktop before it is taken as accepted.
constexpr auto acceptance_wait = std::chrono::seconds(5);

// One child process on the host. A child still running when its owner lets go is waited for on
// a thread of its own, so that it never lingers as a zombie.
class OpenerChild {
public:
    // Starts `program` with one argument, the standard streams on /dev/null and the process's
    // environment (the desktop session's variables); the errno of a failed start.
    static std::expected<OpenerChild, int> spawn(const char* program, const std::string& argument) {
        posix_spawn_file_actions_t actions;
        if (int error = ::posix_spawn_file_actions_init(&actions); error != 0) return std::unexpected(error);
        // The streams are opened in the child, so the opener neither reads this process's input
        // nor writes into its output.
        for (int stream : {0, 1, 2}) ::posix_spawn_file_actions_addopen(&actions, stream, "/dev/null", stream == 0 ? O_RDONLY : O_WRONLY, 0);
        // argv needs writable char pointers, hence the copies, which stay alive until posix_spawn
        // has returned.
        std::string program_text(program);
        std::string argument_text(argument);
        char* argv[] = {program_text.data(), argument_text.data(), nullptr};
        pid_t pid = -1;
        // posix_spawn takes the path as given, without a PATH search, and returns the error number
        // instead of setting errno.
        int error = ::posix_spawn(&pid, program, &actions, nullptr, argv, environ);
        ::posix_spawn_file_actions_destroy(&actions);
        if (error != 0) return std::unexpected(error);
        return OpenerChild(pid);
    }

    // The source gives up its pid, so that exactly one object is left to reap the child.
    OpenerChild(OpenerChild&& other) noexcept : pid_(std::exchange(other.pid_, -1)) {}
    OpenerChild& operator=(OpenerChild&&) = delete;
    OpenerChild(const OpenerChild&) = delete;
    OpenerChild& operator=(const OpenerChild&) = delete;
    ~OpenerChild() {
        // The thread gets a copy of the pid because the object is gone by the time the child ends.
        // A child already reaped has pid_ at -1 and needs no thread.
        if (pid_ > 0) std::thread([pid = pid_] { ::waitpid(pid, nullptr, 0); }).detach();
    }

    // The exit status once the child has ended within `limit`; none while it runs on.
    std::optional<int> wait_for(std::chrono::milliseconds limit) {
        // The child is polled every 10 ms against a steady clock, so changes to the system time do
        // not alter the wait. The first poll comes before the deadline test, so even a limit of
        // zero checks once.
        const auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            int status = 0;
            pid_t done = ::waitpid(pid_, &status, WNOHANG);
            // An interrupted call is simply tried again; another error means there is no child
            // left to wait for.
            if (done == pid_ || (done < 0 && errno != EINTR)) {
                // Once reaped, the pid may be reused by the system, so it is forgotten here and
                // the destructor does not wait for it again.
                pid_ = -1;
                // Follows the shell's convention: exit code 3 gives 3, death by signal 9 gives
                // 137. A failed wait counts as 1.
                return done == -1 ? 1 : (WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
            }
            if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

private:
    explicit OpenerChild(pid_t pid) : pid_(pid) {}
    pid_t pid_ = -1;
};

// Hands a host path to the desktop's opener and waits until it has accepted or refused it
// (xdg-open: 0 accepted, 2 no such file, anything else no handler).
IoStatus launch_on_host(const std::filesystem::path& target) {
    // A host without the opener is reported like a file without a handler.
    if (::access(host_opener, X_OK) != 0) return fail(error_no_association);
    auto child = OpenerChild::spawn(host_opener, target.string());
    if (!child) return fail(error_no_association);
    auto status = child->wait_for(std::chrono::duration_cast<std::chrono::milliseconds>(acceptance_wait));
    // An opener still running after the limit counts as success; leaving the function then passes
    // the child to the reaping thread.
    if (!status || *status == 0) return {};
    return fail(*status == 2 ? core::shared::win32_error::file_not_found : error_no_association);
}

}  // namespace

// Both pointers are dereferenced unchecked by the methods below and must not be null.
EmulatedShell::EmulatedShell(std::shared_ptr<MachineState> state, std::shared_ptr<EmulatedFileSystem> files)
    : state_(std::move(state)), files_(std::move(files)) {}

// A boolean "launch" decides by itself. Without one, or with another type such as the string
// "false", launching is allowed only when the document has no path.
bool EmulatedShell::launch_allowed() const {
    auto section = state_->document.section(section::shell);
    if (section && section->is_object()) {
        auto launch = section->find("launch");
        if (launch != section->end() && launch->is_boolean()) return launch->get<bool>();
    }
    return !state_->document.path().has_value();
}

void EmulatedShell::record(nlohmann::json request) {
    auto written = state_->document.modify([&](nlohmann::json& document) {
        nlohmann::json& shell = document[std::string(section::shell)];
        // A section or list of the wrong type is replaced by an empty one, so a hand-edited
        // document cannot make the push below throw.
        if (!shell.is_object()) shell = nlohmann::json::object();
        nlohmann::json& requests = shell["requests"];
        if (!requests.is_array()) requests = nlohmann::json::array();
        // The oldest entries go first: the 65th request pushes out the first one.
        requests.push_back(std::move(request));
        while (requests.size() > kept_requests) requests.erase(requests.begin());
    });
    // A failed write is only logged, so the outcome of the shell call does not depend on the
    // record.
    if (!written) core::log::warn(shell_log_target, "shell_request_unrecorded error_digest={}", core::log::error_digest(written.error().message));
}

IoStatus EmulatedShell::shell_execute(std::string_view verb, const WindowsPath& file) {
    if (auto code = state_->faults.check("shell_execute", file.text())) return fail(*code);
    if (verb != shell_verb::open && verb != shell_verb::explore) return fail(error_no_association);
    // What the item leads to must exist; links are never followed on this machine.
    auto opened = files_->create_file(file, fs::OpenRequest::following_links());
    // The handle serves to prove that the item exists and to read its kind; its data is not read.
    if (!opened) return std::unexpected(opened.error());
    auto information = files_->file_information(*opened);
    if (!information) return std::unexpected(information.error());
    if (verb == shell_verb::explore && !information->is_directory()) return fail(error_no_association);
    auto host = files_->host_path(file);
    if (!host) return std::unexpected(host.error());
    // Recorded before the launch, so the entry is there even when the opener refuses the file or
    // launching is switched off.
    record({{"operation", "shell_execute"}, {"verb", verb}, {"path", file.text()}, {"hostPath", host->string()}});
    if (!launch_allowed()) return {};
    return launch_on_host(*host);
}

IoStatus EmulatedShell::open_folder_and_select_item(const WindowsPath& item) {
    if (auto code = state_->faults.check("open_folder_and_select_item", item.text())) return fail(*code);
    // The item itself (a link is shown, not followed) and the folder that holds it.
    if (auto opened = files_->create_file(item, fs::OpenRequest::entry_itself()); !opened) return std::unexpected(opened.error());
    auto host = files_->host_path(item);
    if (!host) return std::unexpected(host.error());
    auto parent = item.parent();
    // An item without a parent, such as a drive root, stands in for its own folder.
    auto folder = parent ? files_->host_path(*parent) : host;
    if (!folder) return std::unexpected(folder.error());
    record({{"operation", "open_folder_and_select_item"}, {"path", item.text()}, {"hostPath", host->string()},
            {"folderHostPath", folder->string()}});
    if (!launch_allowed()) return {};
    // The opener is given the folder alone; which item was to be selected can be seen only in the
    // record.
    return launch_on_host(*folder);
}

IoStatus EmulatedShell::launch_installer(const WindowsPath& installer, std::string_view parameters) {
    if (auto code = state_->faults.check("launch_installer", installer.text())) return fail(*code);
    // The installer itself, never what a link leads to.
    auto opened = files_->create_file(installer, fs::OpenRequest::entry_itself());
    if (!opened) return std::unexpected(opened.error());
    auto information = files_->file_information(*opened);
    if (!information) return std::unexpected(information.error());
    // Folders and links are refused before a record is written.
    if (information->is_directory() || information->is_reparse_point()) return fail(error_bad_exe_format);
    auto host = files_->host_path(installer);
    if (!host) return std::unexpected(host.error());
    // The parameters go into the record only, as launch_on_host passes the opener nothing but the
    // path.
    record({{"operation", "launch_installer"}, {"path", installer.text()}, {"hostPath", host->string()},
            {"parameters", parameters}});
    if (!launch_allowed()) return {};
    return launch_on_host(*host);
}

IoResult<ShellExecuteResult> EmulatedShell::shell_execute_ex(const ShellExecuteRequest& request) {
    const WindowsPath& file = request.file;
    if (auto code = state_->faults.check("shell_execute_ex", file.text())) return fail(*code);
    const bool runas = core::shared::unicode::ascii_iequals(request.verb, shell_verb::runas);
    // An empty verb means open, and case is ignored, so "RunAs" is accepted as well.
    if (!runas && !request.verb.empty() && !core::shared::unicode::ascii_iequals(request.verb, shell_verb::open))
        return fail(error_no_association);
    // The file itself; links are never followed on this machine.
    auto opened = files_->create_file(file, fs::OpenRequest::entry_itself());
    if (!opened) return std::unexpected(opened.error());
    auto information = files_->file_information(*opened);
    if (!information) return std::unexpected(information.error());
    if (information->is_reparse_point()) return fail(core::shared::win32_error::cant_access_file);
    auto entry = host_entry(*files_, file);
    if (!entry) return std::unexpected(entry.error());
    auto host = entry->path();
    if (!host) return std::unexpected(host.error());
    struct stat st {};
    // A regular file with at least one execute bit is a program: mode 0755 qualifies, 0644 makes
    // it a document. lstat judges the entry itself, so a symbolic link on the host does not count.
    const bool program = !information->is_directory() && ::lstat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
                         (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
    // Only a program can be started elevated.
    if (runas && !program) return fail(error_no_association);

    // Built before the prompt so that each way out below can add its own field and then record the
    // same entry.
    nlohmann::json record_entry{{"operation", "shell_execute_ex"}, {"verb", request.verb}, {"path", file.text()},
                                {"hostPath", *host}, {"parameters", request.parameters}};
    const SessionAccess& session = state_->session;
    // A session that is already elevated gets no prompt, and its record has no "prompt" field.
    // Accepting is the one answer that goes on to the start.
    if (runas && !session.elevated) {
        // The prompt: an administrator confirms, any other user gives an administrator's credentials.
        switch (session.prompt) {
            case ElevationPrompt::decline:
                record_entry["prompt"] = "declined";
                record(std::move(record_entry));
                return fail(core::shared::win32_error::cancelled);
            case ElevationPrompt::fail:
                record_entry["prompt"] = "failed";
                record(std::move(record_entry));
                return fail(session.prompt_error);
            case ElevationPrompt::unavailable:
                record_entry["prompt"] = "unavailable";
                record(std::move(record_entry));
                return fail(core::shared::win32_error::access_denied);
            case ElevationPrompt::accept:
                record_entry["prompt"] = "accepted";
                break;
        }
    }
    ShellExecuteResult result;
    if (!program) {
        // A document goes to its handler, a process of its own this call hands no handle to.
        record(std::move(record_entry));
        // The result then holds no process, so callers must be ready for a success without one.
        if (!launch_allowed()) return result;
        if (auto launched = launch_on_host(*host); !launched) return std::unexpected(launched.error());
        return result;
    }
    HostLaunch launch;
    launch.program = *host;
    launch.arguments = split_command_line_arguments(request.parameters);
    launch.streams = ChildStreams::null_device;
    launch.close_ends_tree = false;
    // Elevation is inherited: a plain open from an elevated session also starts an elevated child.
    launch.elevated = runas || session.elevated;
    launch.end_with_parent = request.end_with_caller;
    auto started = start_host_process(launch);
    if (!started) {
        // A failed start is recorded too, with the Windows code in place of a process id.
        record_entry["error"] = core::shared::windows_code_of(started.error());
        record(std::move(record_entry));
        return std::unexpected(started.error());
    }
    // The id has to be read before the process is moved into the result, and added before the
    // entry is moved into record.
    record_entry["processId"] = started->process->process_id();
    record(std::move(record_entry));
    result.process = std::move(started->process);
    return result;
}

std::uint64_t EmulatedShell::broadcast_setting_change(std::string_view area, std::uint32_t flags, std::uint32_t timeout_ms) {
    // As with SendMessageTimeout, 0 means failure. An injected fault therefore shows only as 0,
    // without its code, and nothing is sent; the timeout is recorded but not waited for.
    const std::uint64_t result = state_->faults.check("send_message_timeout", area) ? 0 : 1;
    record({{"operation", "broadcast_setting_change"}, {"message", wm_settingchange}, {"area", area}, {"flags", flags},
            {"timeoutMs", timeout_ms}, {"result", result}});
    return result;
}

}  // namespace quillfern::platform::win32::emulated
