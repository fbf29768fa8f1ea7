/*
 * Answers how far this session and other processes are elevated, and starts programs under a
 * token. A token is a snapshot of process id, user and elevation taken when open_process_token
 * runs; create_environment_block later uses its process id to read that process's variables again,
 * while create_process_with_token uses its user and elevation. Facts about this process come from
 * the session in the machine state, facts about others from /proc. Each public call consults the
 * fault hook before doing anything else. Without a file system no faults are raised, the session
 * counts as not elevated and launching fails.
 */
#include "platform/win32/emulated/emulated_elevation.hpp"

#include "platform/win32/command_line.hpp"
#include "platform/win32/emulated/failure.hpp"
#include "platform/win32/emulated/host_entry.hpp"
#include "platform/win32/emulated/host_io.hpp"
#include "platform/win32/emulated/host_launch.hpp"
#include "platform/win32/emulated/wide_exit_code.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

extern char** environ;

namespace quillfern::platform::win32::emulated {

using core::shared::IoError;

namespace {

namespace code = core::shared::win32_error;

// The variables of a process as NAME=value entries; none once it has ended.
std::optional<std::vector<std::string>> process_environment(std::uint32_t process_id) {
    // The text is a run of entries each ended by a zero byte: "A=1\0B=2\0" is cut at 3 and 7, and
    // the loop stops once start reaches 8, the size.
    auto text = read_host_file("/proc/" + std::to_string(process_id) + "/environ");
    if (!text) return std::nullopt;
    std::vector<std::string> entries;
    std::size_t start = 0;
    while (start < text->size()) {
        auto end = text->find('\0', start);
        // A last entry without its closing zero byte is still kept whole.
        if (end == std::string::npos) end = text->size();
        if (end > start) entries.emplace_back(text->substr(start, end - start));
        start = end + 1;
    }
    return entries;
}

// The real user of a host process (the first number of the "Uid:" line).
std::optional<std::uint32_t> process_user(std::uint32_t process_id) {
    auto status = read_host_file("/proc/" + std::to_string(process_id) + "/status");
    if (!status) return std::nullopt;
    // Searching with the line break finds the label only at the start of a line. The 5 added below
    // skips the line break and "Uid:"; strtoul then passes over the blank and stops after the
    // first number, which is the real user id.
    auto line = status->find("\nUid:");
    if (line == std::string::npos) return std::nullopt;
    return static_cast<std::uint32_t>(std::strtoul(status->c_str() + line + 5, nullptr, 10));
}

// The name must be followed directly by "=", so a longer name that merely starts the same way does
// not match. The size test comes first and keeps the index of that "=" inside the entry.
bool backend_variable(std::string_view entry) {
    auto is = [&](std::string_view name) { return entry.size() > name.size() && entry.starts_with(name) && entry[name.size()] == '='; };
    return is(exit_code_file_variable) || is(elevation_mark_variable);
}

// Holds plain values and no system handle, so it does not follow later changes in the process. The
// methods below that take an AccessToken cast it to this type unchecked: only tokens from
// open_process_token may be passed to them.
class EmulatedAccessToken final : public AccessToken {
public:
    EmulatedAccessToken(std::uint32_t process_id, std::uint32_t user, bool elevated)
        : process_id_(process_id), user_(user), elevated_(elevated) {}
    IoResult<TokenElevation> elevation() override {
        return TokenElevation{elevated_, elevated_ ? TokenElevationType::full : TokenElevationType::default_type};
    }
    std::uint32_t process_id() const { return process_id_; }
    std::uint32_t user() const { return user_; }
    bool elevated() const { return elevated_; }

private:
    std::uint32_t process_id_;
    std::uint32_t user_;
    bool elevated_;
};

}  // namespace

EmulatedElevation::EmulatedElevation(std::shared_ptr<EmulatedFileSystem> files) : files_(std::move(files)) {}

std::optional<IoError> EmulatedElevation::fault(std::string_view operation, std::string_view subject) {
    if (!files_) return std::nullopt;
    return files_->state()->fault(operation, subject);
}

IoResult<ElevationAvailability> EmulatedElevation::elevation_availability() {
    if (auto error = fault("elevation_availability")) return std::unexpected(*error);
    if (!files_) return ElevationAvailability::unavailable;
    // An elevated session is reported first, whatever the prompt setting says: elevated with
    // prompt "unavailable" still answers elevated.
    const SessionAccess& session = files_->state()->session;
    if (session.elevated) return ElevationAvailability::elevated;
    if (session.prompt == ElevationPrompt::unavailable) return ElevationAvailability::unavailable;
    return ElevationAvailability::prompt;
}

IoResult<TokenElevation> EmulatedElevation::current_token_elevation() {
    if (auto error = fault("current_token_elevation")) return std::unexpected(*error);
    if (!files_) return TokenElevation{};
    const SessionAccess& session = files_->state()->session;
    TokenElevation out{session.elevated, TokenElevationType::default_type};
    // The full and limited types exist only for administrators; for other users the type stays at
    // default while the elevated flag is still copied from the session.
    if (session.administrator) out.type = session.elevated ? TokenElevationType::full : TokenElevationType::limited;
    return out;
}

// The access argument is ignored. This process's own token is built from the session and the
// effective user, the same user create_process_with_token compares against; another process's
// token needs both its status and its environment to be readable.
IoResult<std::unique_ptr<AccessToken>> EmulatedElevation::open_process_token(ProcessHandle& process, std::uint32_t) {
    if (auto error = fault("open_process_token")) return std::unexpected(*error);
    const std::uint32_t process_id = process.process_id();
    if (process_id == static_cast<std::uint32_t>(::getpid())) {
        const bool elevated = files_ && files_->state()->session.elevated;
        return std::make_unique<EmulatedAccessToken>(process_id, static_cast<std::uint32_t>(::geteuid()), elevated);
    }
    auto user = process_user(process_id);
    auto environment = process_environment(process_id);
    // The handle outlives the process; its token does not stay readable here.
    if (!user || !environment) return fail(code::access_denied);
    bool elevated = false;
    // The whole entry has to match, so a mark with the value "10" or an empty value does not count
    // as elevated.
    for (const auto& entry : *environment)
        if (entry == std::string(elevation_mark_variable) + "=1") elevated = true;
    return std::make_unique<EmulatedAccessToken>(process_id, *user, elevated);
}

IoResult<EnvironmentBlock> EmulatedElevation::create_environment_block(AccessToken& token, bool inherit) {
    if (auto error = fault("create_environment_block")) return std::unexpected(*error);
    auto& emulated = static_cast<EmulatedAccessToken&>(token);
    EnvironmentBlock block;
    // Adds one entry or replaces the value of a name already present, keeping its place in the
    // block. Names are compared exactly, so "Path" and "PATH" remain two entries.
    auto add = [&](std::string_view entry) {
        if (backend_variable(entry)) return;
        // The search starts at 1 so that a leading "=" stays part of the name: "=C:=C:\dir"
        // becomes the name "=C:" with the value "C:\dir".
        auto equals = entry.find('=', 1);
        if (equals == std::string_view::npos) return;
        std::string name(entry.substr(0, equals));
        std::string value(entry.substr(equals + 1));
        for (auto& [known, known_value] : block)
            if (known == name) {
                known_value = std::move(value);
                return;
            }
        block.emplace_back(std::move(name), std::move(value));
    };
    // This process's variables go in first so that those of the token's process override them: A=1
    // here and A=2 there gives A=2.
    if (inherit)
        for (char** entry = environ; entry && *entry; ++entry) add(*entry);
    auto environment = process_environment(emulated.process_id());
    if (!environment) return fail(code::access_denied);
    for (const auto& entry : *environment) add(entry);
    return block;
}

IoResult<std::unique_ptr<ChildProcess>> EmulatedElevation::create_process_with_token(AccessToken& token, const TokenProcessLaunch& launch) {
    if (auto error = fault("create_process_with_token", launch.application.text())) return std::unexpected(*error);
    auto& emulated = static_cast<EmulatedAccessToken&>(token);
    if (emulated.user() != static_cast<std::uint32_t>(::geteuid())) return fail(error_privilege_not_held);
    if (!files_) return fail(code::path_not_found);
    auto entry = host_entry(*files_, launch.application);
    if (!entry) return std::unexpected(entry.error());
    auto host = entry->path();
    if (!host) return std::unexpected(host.error());
    // lstat does not follow a link, so a link at the host path fails the regular-file test below.
    // One execute bit, whether for owner, group or others, is enough to pass.
    struct stat st {};
    if (::lstat(host->c_str(), &st) != 0) return fail_errno(errno);
    if (!S_ISREG(st.st_mode) || (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) == 0) return fail(error_bad_exe_format);
    HostLaunch host_launch;
    host_launch.program = *host;
    // The first argument is the program name and is dropped, since the program comes from
    // launch.application. Skipping it relies on the split giving at least one element.
    auto argv = command_line_to_argv(launch.command_line);
    host_launch.arguments.assign(argv.begin() + 1, argv.end());
    // The variables come from the launch alone; a caller who wants those of the token has to pass
    // the result of create_environment_block.
    std::vector<std::string> environment;
    for (const auto& [name, value] : launch.environment) environment.push_back(name + "=" + value);
    host_launch.environment = std::move(environment);
    host_launch.streams = ChildStreams::null_device;
    host_launch.close_ends_tree = false;
    // The elevation is the token's and not this session's, so an elevated session can start an
    // unelevated program.
    host_launch.elevated = emulated.elevated();
    auto started = start_host_process(host_launch);
    if (!started) return std::unexpected(started.error());
    return std::move(started->process);
}

}  // namespace quillfern::platform::win32::emulated
