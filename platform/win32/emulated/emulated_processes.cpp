/*
 * Presents the host's processes, read from /proc, in the form Windows callers expect, and starts
 * new ones. create_snapshot reads the whole listing at once, corrects the parents of launched
 * processes and leaves ProcSnapshot to hand the entries out. Image paths come from read_link and
 * are mapped to drive paths where a drive covers them; create_process goes the other way, turning
 * Windows paths into host ones before start_host_process runs. Without an emulated file system
 * there are no drives or fault rules: listing still works, while launching fails with
 * path_not_found.
 */
#include "platform/win32/emulated/emulated_processes.hpp"

#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/failure.hpp"
#include "platform/win32/emulated/host_entry.hpp"
#include "platform/win32/emulated/host_io.hpp"
#include "platform/win32/emulated/host_launch.hpp"
#include "platform/win32/emulated/wide_exit_code.hpp"
#include "platform/win32/command_line.hpp"
#include "platform/win32/environment.hpp"

#include <dirent.h>
#include <signal.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <cstdlib>
#include <unordered_map>
#include <unordered_set>

namespace quillfern::platform::win32::emulated {

namespace fs = core::filesystem;
using core::shared::IoError;

namespace {

constexpr std::string_view processes_log_target = "quillfern_platform::win32::emulated::processes";

namespace code = core::shared::win32_error;

// The kernel marks the image of a process whose file was removed or replaced by adding this to
// its path; a file may also be named so, so the mark is taken only from an image that is gone.
constexpr std::string_view deleted_suffix = " (deleted)";

std::optional<std::string> read_link(const std::string& link, int* error = nullptr) {
    std::array<char, 4096> buffer{};
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    // readlink cuts a long target short without saying so, so a completely filled buffer counts as
    // too long: 4095 bytes pass, 4096 give ENAMETOOLONG.
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) {
        if (error) *error = length < 0 ? errno : ENAMETOOLONG;
        return std::nullopt;
    }
    std::string text(buffer.data(), static_cast<std::size_t>(length));
    if (text.ends_with(deleted_suffix)) {
        struct stat image {};
        // stat through the /proc link reaches the image even after its name is gone. With no links
        // left, "/opt/app (deleted)" becomes "/opt/app"; a file really named that way still has a
        // link and keeps its full name.
        if (::stat(link.c_str(), &image) == 0 && image.st_nlink == 0) text.resize(text.size() - deleted_suffix.size());
    }
    return text;
}

// The fields of /proc/<pid>/stat read here (after the parenthesised name, which may hold anything).
struct ProcStat {
    char state = '?';
    std::uint32_t parent = 0;
    std::uint32_t group = 0;
};

std::optional<ProcStat> process_stat(const std::string& proc_dir) {
    auto stat = read_host_file(proc_dir + "/stat");
    if (!stat) return std::nullopt;
    // The name may itself contain ')', so the last one ends it. In "42 (a) b) S 1 42" the state is
    // S, the parent 1 and the group 42.
    auto close = stat->rfind(')');
    if (close == std::string::npos || close + 2 >= stat->size()) return std::nullopt;
    ProcStat out;
    out.state = (*stat)[close + 2];
    const char* cursor = stat->c_str() + close + 3;
    char* end = nullptr;
    // strtoul skips the blank before the number and leaves end just past it, where the group is
    // read next.
    out.parent = static_cast<std::uint32_t>(std::strtoul(cursor, &end, 10));
    out.group = static_cast<std::uint32_t>(std::strtoul(end, nullptr, 10));
    return out;
}

std::optional<std::string> process_name(const std::string& proc_dir) {
    // The link gives the full file name. It cannot be read for kernel threads or, often, for other
    // users' processes; comm then serves, which the kernel cuts to 15 bytes for ordinary programs.
    if (auto image = read_link(proc_dir + "/exe")) {
        auto slash = image->rfind('/');
        return image->substr(slash == std::string::npos ? 0 : slash + 1);
    }
    auto comm = read_host_file(proc_dir + "/comm");
    if (!comm) return std::nullopt;
    while (!comm->empty() && comm->back() == '\n') comm->pop_back();
    return comm;
}

// Holds a finished list, so processes that start or end while a caller walks it change nothing.
// The end is reported as the error error_no_more_files, which stops a loop on next().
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

}  // namespace

EmulatedProcesses::EmulatedProcesses(std::shared_ptr<EmulatedFileSystem> files) : files_(std::move(files)) {}

// A path outside the mapped drives is returned as the host path, so the result is not necessarily
// a Windows path.
std::string EmulatedProcesses::shown_path(const std::string& host_path) const {
    if (files_)
        if (auto mapped = files_->windows_path_of_host(host_path)) return mapped->text();
    return host_path;
}

IoResult<std::unique_ptr<ProcessSnapshot>> EmulatedProcesses::create_snapshot() {
    if (files_)
        if (auto error = files_->state()->fault("create_snapshot")) return std::unexpected(*error);
    // Taken before /proc is opened: a process launched while the listing is being read can be
    // absent from live_groups though it is running, and this time lets forget_ended_groups take
    // that into account.
    const std::uint64_t listing_started = launch_clock();
    const bool on_drives_only = only_on_drives();
    const auto own_process_id = static_cast<std::uint32_t>(::getpid());
    // A process whose image lies outside every mapped drive is not one of this machine's.
    const auto on_a_drive = [&](const std::string& proc_dir) {
        // files_ needs no check here, because only_on_drives() is false without a file system and
        // the lambda runs only when it is true. An image that cannot be read counts as being on no
        // drive.
        const auto image = read_link(proc_dir + "/exe");
        return image && files_->windows_path_of_host(*image).has_value();
    };
    DIR* proc = ::opendir("/proc");
    if (!proc) return fail_errno(errno);
    struct Listed {
        ProcessEntry entry;
        std::uint32_t group = 0;
    };
    std::vector<Listed> listed;
    std::unordered_map<std::uint32_t, std::uint32_t> groups;  // every process id seen, zombies too
    std::unordered_set<std::uint32_t> live_groups;
    std::size_t skipped_names = 0;
    while (dirent* entry = ::readdir(proc)) {
        std::string_view name = entry->d_name;
        // Process folders are the all-digit names. The test for empty is needed because all_of is
        // true for an empty range.
        if (name.empty() || !std::all_of(name.begin(), name.end(), [](char c) { return c >= '0' && c <= '9'; })) continue;
        const std::string dir = "/proc/" + std::string(name);
        auto stat = process_stat(dir);
        if (!stat) continue;  // vanished
        const auto process_id = static_cast<std::uint32_t>(std::strtoul(dir.c_str() + 6, nullptr, 10));
        // Recorded before the filters below, so a group still counts as live when its members are
        // zombies, lie off the drives or have unusable names.
        groups[process_id] = stat->group;
        live_groups.insert(stat->group);
        if (stat->state == 'Z' || stat->state == 'X') continue;  // ended and not reaped
        // This process is always one of the machine's, as a Windows snapshot always lists its caller.
        if (on_drives_only && process_id != own_process_id && !on_a_drive(dir)) continue;
        auto exe = process_name(dir);
        if (!exe) continue;
        // Entries carry UTF-8 text, so other names are left out and counted, giving one log line
        // per snapshot instead of one per process.
        if (exe->empty() || !core::shared::unicode::is_valid_utf8(*exe)) {
            ++skipped_names;
            continue;
        }
        listed.push_back({{process_id, std::move(*exe), stat->parent}, stat->group});
    }
    ::closedir(proc);
    if (skipped_names > 0) core::log::info(processes_log_target, "emulated_process_names_skipped invalid_utf8={}", skipped_names);
    forget_ended_groups(live_groups, listing_started);
    std::vector<ProcessEntry> entries;
    entries.reserve(listed.size());
    // A second pass, because launched_group_parent is given the groups of all processes seen, and
    // /proc may list a process before those it is related to.
    for (auto& item : listed) {
        item.entry.parent_process_id =
            launched_group_parent(item.entry.process_id, item.entry.parent_process_id, item.group, groups);
        entries.push_back(std::move(item.entry));
    }
    return std::make_unique<ProcSnapshot>(std::move(entries));
}

IoResult<std::string> EmulatedProcesses::full_image_name(std::uint32_t process_id) {
    const std::string dir = "/proc/" + std::to_string(process_id);
    int error = 0;
    auto image = read_link(dir + "/exe", &error);
    if (!image) {
        struct stat st{};
        // Tells the two failures apart: no folder means no such process, while a folder whose exe
        // link cannot be read means access denied.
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
    // Unlike shown_path, this has no fallback to the host path, since the result must be a
    // WindowsPath.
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
    // lstat judges the entry itself, so a link at the host path is not a regular file and gives
    // false. One execute bit of any class is enough: 0755 and 0010 pass, 0644 does not.
    return ::lstat(host->c_str(), &st) == 0 && S_ISREG(st.st_mode) && (st.st_mode & (S_IXUSR | S_IXGRP | S_IXOTH)) != 0;
}

IoResult<LaunchedProcess> EmulatedProcesses::create_process(const ProcessLaunch& launch) {
    auto program = host_file_path(launch.application);
    if (!program) return std::unexpected(program.error());
    // Owns the folder's descriptor until the function returns; host.working_directory carries just
    // the number, so closing it before start_host_process would leave that number dangling.
    UniqueFd working_directory;
    if (launch.current_directory) {
        if (!files_) return fail(code::path_not_found);
        auto directory = files_->open_host_directory(*launch.current_directory);
        if (!directory) return std::unexpected(directory.error());
        working_directory = std::move(*directory);
    }
    HostLaunch host;
    host.program = std::move(*program);
    // A command line written as text reaches the program as CommandLineToArgvW splits it.
    host.arguments = launch.argument_text ? split_command_line_arguments(*launch.argument_text) : launch.arguments;
    // Left unset when the caller gave no environment, which keeps that case distinct from an empty
    // one.
    if (launch.environment) host.environment = host_environment(*launch.environment);
    // -1 stands for no folder requested. A requested folder that cannot be opened has already
    // ended the call above, so it does not turn into -1 here.
    host.working_directory = working_directory.valid() ? working_directory.get() : -1;
    host.streams = launch.streams;
    host.close_ends_tree = launch.close_ends_tree;
    host.input_pipe = launch.input_pipe;
    // The child runs with this process's token.
    host.elevated = files_ && files_->state()->session.elevated;
    // ... and on this machine.
    if (files_ && files_->state()->document.path()) host.machine_document = files_->state()->document.path()->string();
    return start_host_process(host);
}

}  // namespace quillfern::platform::win32::emulated
