// The three uninstaller launches and the quoting of command-line pieces.
#include "platform/windows/native_uninstall/launch.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/elevation.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/shell.hpp"
#include "platform/windows/elevation_requests.hpp"

#include <chrono>
#include <optional>
#include <string>

namespace quillfern::platform::windows::native_uninstall {

using core::applications::NativeUninstallFailureKind;

namespace {

using Clock = std::chrono::steady_clock;

// The native code as records write it: the code of a native failure, "none" for any other.
std::string native_code_text(const NativeUninstallFailure& failure) {
    return core::applications::carries_native_code(failure.kind) ? std::to_string(failure.native_code) : std::string("none");
}

std::string_view failure_name(const NativeUninstallFailure& failure) {
    return core::applications::native_uninstall_failure_name(failure.kind);
}

// A Windows call reads its text up to the first NUL.
std::string_view c_text(std::string_view text) { return text.substr(0, text.find('\0')); }

constexpr std::string_view context_interactive = "interactive_shell";
constexpr std::string_view context_current = "current_process";

// Logging and building the failure together means that every early return that names a stage in
// run_with_shell_token also leaves a record of that stage.
NativeUninstallFailure stage_failure(std::string_view stage, std::uint32_t code) {
    core::log::warn(log_target, "application_uninstall_shell_user_context_failed stage={} native_code={}", stage, code);
    return NativeUninstallFailure::start_failed(code);
}

// Whether the path is absolute and names an existing file (not a folder).
bool absolute_existing_file(const core::filesystem::WindowsPath& program) {
    if (!program.is_absolute()) return false;
    auto files = win32::files();
    // Links are followed, so a link to a program passes and one to a folder does not. Failing to
    // open the file or read its information also gives false, so false does not prove that the
    // file is missing.
    auto handle = files->create_file(program, core::filesystem::OpenRequest::following_links());
    if (!handle) return false;
    auto information = files->file_information(*handle);
    return information && !information->is_directory();
}

// The arguments of a user-context launch: a list, each quoted, or a text passed as written.
struct UserCommandArguments {
    // When text is present the list is not looked at; when it is absent, list must not be null,
    // because it is dereferenced without a test. Both only borrow from the caller and must outlive
    // the launch.
    const std::vector<std::string>* list = nullptr;
    std::optional<std::string_view> text;
};

// The elevated launch: the desktop shell's token, its user's environment, CreateProcessWithTokenW.
LaunchResult run_with_shell_token(const core::filesystem::WindowsPath& program, const UserCommandArguments& arguments) {
    std::string command_line = quote_command_argument(program.text());
    if (arguments.text) {
        if (!arguments.text->empty()) {
            command_line.push_back(' ');
            command_line += *arguments.text;
        }
    } else {
        for (const auto& argument : *arguments.list) {
            command_line.push_back(' ');
            command_line += quote_command_argument(argument);
        }
    }
    auto processes = win32::processes();
    auto elevation = win32::elevation();
    // The desktop shell runs as the signed-in user, so its token is reached step by step: window,
    // process id, process handle, token. The first two steps report failure as 0 and bring no
    // system code, hence the general gen_failure.
    const std::uint64_t window = processes->shell_window();
    if (window == 0) return std::unexpected(stage_failure("shell_window", core::shared::win32_error::gen_failure));
    const std::uint32_t shell_process_id = processes->window_process_id(window);
    if (shell_process_id == 0) return std::unexpected(stage_failure("shell_process_identity", core::shared::win32_error::gen_failure));
    auto shell_process = processes->open_process(shell_process_id, win32::process_access::query_limited_information);
    if (!shell_process) return std::unexpected(stage_failure("shell_process_open", core::shared::windows_code_of(shell_process.error())));
    auto token = elevation->open_process_token(
        **shell_process, win32::token_access::query | win32::token_access::duplicate | win32::token_access::assign_primary);
    if (!token) return std::unexpected(stage_failure("shell_token_open", core::shared::windows_code_of(token.error())));
    // The child must see its own user's variables and not those of this elevated process, so the
    // block is built from the shell's token with inheritance off. Such a block is UTF-16, which is
    // why the launch below has to carry the unicode_environment flag.
    auto environment = elevation->create_environment_block(**token, false);
    if (!environment) return std::unexpected(stage_failure("environment_create", core::shared::windows_code_of(environment.error())));
    // A relative path would depend on the current folder, so only an absolute path to an existing
    // file goes on. This refusal names no stage; user_context_launch records it with its failure
    // kind.
    if (!absolute_existing_file(program)) return std::unexpected(NativeUninstallFailure::unsupported());
    win32::TokenProcessLaunch launch{program, std::move(command_line), std::move(*environment),
                                     win32::process_creation::no_window | win32::process_creation::unicode_environment};
    auto child = elevation->create_process_with_token(**token, launch);
    if (!child) return std::unexpected(stage_failure("process_create", core::shared::windows_code_of(child.error())));
    // The child's, the token's and the shell process's handles close on return, on every path.
    return wait_started_process_tree(**child, (*child)->process_id());
}

}  // namespace

std::string quote_command_argument(std::string_view text) {
    std::string out = "\"";
    std::size_t backslashes = 0;
    for (char c : text) {
        if (c == '\\') {
            // The run is held back until the next character, or the end, shows whether it stands
            // before a quote and must be doubled.
            ++backslashes;
            continue;
        }
        if (c == '"') {
            out.append(backslashes * 2 + 1, '\\');  // the run doubled, then the quote's own
        } else {
            out.append(backslashes, '\\');
        }
        backslashes = 0;
        out.push_back(c);
    }
    out.append(backslashes * 2, '\\');  // before the closing quote
    out.push_back('"');
    return out;
}

// Starts the program through the shell, waits for its process tree and returns the exit code. It
// can fail, in this order, because elevation is impossible, the request is declined or refused, no
// process handle or id comes back, or the wait fails. Each of these is logged with the time since
// the start before it is returned.
LaunchResult shell_launch(const core::filesystem::WindowsPath& program, std::string_view parameters,
                          std::string_view executor_kind, bool elevate) {
    const auto start = Clock::now();
    const std::string_view mode = elevate ? "runas" : "shell_default";
    // Where no prompt can appear the elevated launch is not tried: the uninstaller never starts.
    if (elevate) {
        auto availability = win32::elevation()->elevation_availability();
        // Only a definite "unavailable" stops the launch here. When the query itself fails, the
        // request is still made and Windows decides.
        if (availability && *availability == win32::ElevationAvailability::unavailable) {
            core::log::warn(log_target,
                            "application_uninstall_shell_launch_failed executor_kind={} launch_mode={} stage=elevation_unavailable "
                            "native_code={} elapsed_ms={}",
                            executor_kind, mode, core::shared::win32_error::access_denied, core::shared::elapsed_ms(start));
            return std::unexpected(NativeUninstallFailure::elevation_required(core::shared::win32_error::access_denied));
        }
    }
    win32::ShellExecuteRequest request;
    request.verb = elevate ? std::string(win32::shell_verb::runas) : std::string();
    request.file = core::filesystem::WindowsPath(std::string(c_text(program.text())));
    request.parameters = std::string(c_text(parameters));
    core::log::info(log_target, "application_uninstall_shell_launch_requested executor_kind={} launch_mode={}", executor_kind, mode);
    auto launched = win32::shell()->shell_execute_ex(request);
    if (!launched) {
        const std::uint32_t code = core::shared::windows_code_of(launched.error());
        const ElevatedLaunchFailure failure = classify_elevated_launch_failure(launched.error());
        // Declining is the user's choice and not a fault, so it is tested first, logged as
        // information and given its own failure kind.
        if (failure == ElevatedLaunchFailure::Declined) {
            core::log::info(log_target,
                            "application_uninstall_shell_launch_cancelled executor_kind={} launch_mode={} native_code={} elapsed_ms={}",
                            executor_kind, mode, code, core::shared::elapsed_ms(start));
            return std::unexpected(NativeUninstallFailure::cancelled_by_user());
        }
        core::log::warn(log_target,
                        "application_uninstall_shell_launch_failed executor_kind={} launch_mode={} stage=request native_code={} elapsed_ms={}",
                        executor_kind, mode, code, core::shared::elapsed_ms(start));
        // An elevated launch the system refused never started the uninstaller: no exit code to report.
        if (elevate && failure == ElevatedLaunchFailure::NotGranted)
            return std::unexpected(NativeUninstallFailure::elevation_required(code));
        // A NotGranted result without elevate also ends here: no elevation was requested, so
        // reporting it as required would mislead the caller.
        return std::unexpected(NativeUninstallFailure::start_failed(code));
    }
    // The shell call itself succeeded in the two cases below, so there is no system error code to
    // pass on.
    const std::uint32_t no_process = core::shared::win32_error::gen_failure;
    // The shell can succeed without returning a process, for example when a running program takes
    // over the request. With no handle there is nothing to wait for and no exit code, so this is a
    // failure even though something may have started.
    if (!launched->process) {
        core::log::warn(log_target,
                        "application_uninstall_shell_launch_failed executor_kind={} launch_mode={} stage=process_handle native_code={} "
                        "elapsed_ms={}",
                        executor_kind, mode, no_process, core::shared::elapsed_ms(start));
        return std::unexpected(NativeUninstallFailure::start_failed(no_process));
    }
    const std::uint32_t process_id = launched->process->process_id();
    // Windows reports 0 when the id of a process cannot be read, and the wait below needs a real
    // id beside the handle.
    if (process_id == 0) {
        core::log::warn(log_target,
                        "application_uninstall_shell_launch_failed executor_kind={} launch_mode={} stage=process_identity native_code={} "
                        "elapsed_ms={}",
                        executor_kind, mode, no_process, core::shared::elapsed_ms(start));
        return std::unexpected(NativeUninstallFailure::start_failed(no_process));
    }
    core::log::info(log_target, "application_uninstall_shell_process_started executor_kind={} launch_mode={} elapsed_ms={}", executor_kind,
                    mode, core::shared::elapsed_ms(start));
    auto waited = wait_started_process_tree(*launched->process, process_id);
    if (!waited) {
        core::log::warn(log_target,
                        "application_uninstall_shell_process_wait_failed executor_kind={} launch_mode={} platform_error={} native_code={} "
                        "elapsed_ms={}",
                        executor_kind, mode, failure_name(waited.error()), native_code_text(waited.error()), core::shared::elapsed_ms(start));
        return waited;
    }
    // A non-zero exit code still counts as a finished launch here; judging its meaning is left to
    // the caller.
    core::log::info(log_target, "application_uninstall_shell_process_finished executor_kind={} launch_mode={} exit_code={} elapsed_ms={}",
                    executor_kind, mode, *waited, core::shared::elapsed_ms(start));
    return waited;
}

// Only describes the child; nothing starts until wait_process_tree receives it. With no console
// window and its streams on the null device, the child's console output appears nowhere and a read
// from standard input ends at once instead of blocking.
win32::ProcessLaunch hidden_child(const core::filesystem::WindowsPath& program, const std::vector<std::string>& arguments) {
    win32::ProcessLaunch launch;
    launch.application = program;
    launch.arguments = arguments;
    launch.creation_flags = win32::process_creation::no_window;
    launch.streams = win32::ChildStreams::null_device;
    launch.close_ends_tree = false;
    return launch;
}

namespace {

// Picks the route from this process's own token. Without elevation an ordinary child already has
// the user's rights; with elevation such a child would inherit the raised rights, so the desktop
// shell's token is used instead. Both routes wait for the process tree and share the closing log
// record.
LaunchResult user_context_launch(const core::filesystem::WindowsPath& program, const UserCommandArguments& arguments,
                                 std::string_view executor_kind) {
    const auto start = Clock::now();
    auto token = win32::elevation()->current_token_elevation();
    // Without the elevation state no route can be chosen: assuming "not elevated" could start the
    // uninstaller with raised rights.
    if (!token) return std::unexpected(NativeUninstallFailure::start_failed(core::shared::windows_code_of(token.error())));
    const std::string_view context = token->elevated ? context_interactive : context_current;
    core::log::info(log_target, "application_uninstall_user_command_requested executor_kind={} launch_context={}", executor_kind, context);
    // An expected needs some initial value; each of the three branches below replaces it.
    LaunchResult result = std::unexpected(NativeUninstallFailure::start_failed(core::shared::win32_error::gen_failure));
    if (token->elevated) {
        result = run_with_shell_token(program, arguments);
    } else if (arguments.text) {
        auto child = hidden_child(program, {});
        // The text goes in unquoted beside an empty list, because it is already a written command
        // line: quoting /S /D=C:\App would turn two switches into one argument.
        child.argument_text = std::string(*arguments.text);
        result = wait_process_tree(child);
    } else {
        result = wait_process_tree(hidden_child(program, *arguments.list));
    }
    if (result) {
        core::log::info(log_target, "application_uninstall_user_command_finished executor_kind={} launch_context={} exit_code={} elapsed_ms={}",
                        executor_kind, context, *result, core::shared::elapsed_ms(start));
    } else {
        core::log::warn(log_target,
                        "application_uninstall_user_command_failed executor_kind={} launch_context={} platform_error={} native_code={} "
                        "elapsed_ms={}",
                        executor_kind, context, failure_name(result.error()), native_code_text(result.error()), core::shared::elapsed_ms(start));
    }
    return result;
}

}  // namespace

// For separate arguments that must each arrive whole, such as a path with spaces: on the elevated
// route every item is quoted here, otherwise the list is handed on as it is. Borrowing the
// caller's list is enough, since the launch is over before this returns.
LaunchResult run_in_shell_user_context(const core::filesystem::WindowsPath& program, const std::vector<std::string>& arguments,
                                       std::string_view executor_kind) {
    return user_context_launch(program, UserCommandArguments{&arguments, std::nullopt}, executor_kind);
}

// For a command line that is already written. Its quoting is the caller's responsibility, because
// neither route adds or repairs any.
LaunchResult run_command_in_shell_user_context(const core::filesystem::WindowsPath& program, std::string_view argument_text,
                                               std::string_view executor_kind) {
    return user_context_launch(program, UserCommandArguments{nullptr, argument_text}, executor_kind);
}

}  // namespace quillfern::platform::windows::native_uninstall
