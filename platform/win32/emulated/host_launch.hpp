#pragma once
// Starting host processes for the emulated machine's process, shell and elevation facilities.
//
// Every child starts (posix_spawn) in a process group of its own, standard input on /dev/null
// (or a pipe the caller writes),
// no descriptor but the three standard ones inherited, signal dispositions and mask at their
// defaults. Its environment carries QUILLFERN_EXIT_CODE_FILE (wide_exit_code.hpp) and the
// elevation mark of the token it runs with (QUILLFERN_EMULATED_ELEVATED "1" or "0"), which the
// emulated machine of the child reads to know whether it runs elevated.
//
// The groups this process created are remembered, because Linux hands an orphan to another
// parent while Windows keeps the ended parent's id in the orphan's entry: a snapshot shows a
// process of a remembered group whose parent lies outside the group as a child of the group's
// first process (launched_group_parent), so a process tree is still found from its root.
#include "platform/win32/processes.hpp"

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillfern::platform::win32::emulated {

inline constexpr const char* elevation_mark_variable = "QUILLFERN_EMULATED_ELEVATED";
// The id of the process whose end ends the child (HostLaunch::end_with_parent).
inline constexpr const char* launcher_mark_variable = "QUILLFERN_EMULATED_LAUNCHER";

// The elevation the environment marks for this process: "1" elevated, "0" not, else none.
std::optional<bool> elevation_mark();

struct HostLaunch {
    std::string program;                 // host path of the program
    std::vector<std::string> arguments;  // after the program
    // The whole environment ("NAME=value"); none: this process's own.
    std::optional<std::vector<std::string>> environment;
    int working_directory = -1;  // an open folder, or -1 for this process's own
    ChildStreams streams = ChildStreams::pipes;
    bool close_ends_tree = true;
    bool input_pipe = false;  // standard input from a pipe whose write end the caller receives
    bool elevated = false;  // the mark the child's environment carries
    // The child ends when this process ends (its environment names this process, see
    // win32::end_with_launcher): the job object with kill-on-close of a Windows launch.
    bool end_with_parent = false;
    // The machine document the child runs on (QUILLFERN_EMULATED_MACHINE, set whatever the
    // environment above holds, so stand-ins of external programs answer from that machine);
    // none: as the environment has it.
    std::optional<std::string> machine_document;
};

// Starts the child; the errno of a failed start as a Windows code.
IoResult<LaunchedProcess> start_host_process(const HostLaunch& launch);

// The environment of a launch given a whole environment as Windows does (name, value): the host's
// HOME, TMPDIR and LANG are added unless named, which programs on this machine need to run at all.
std::vector<std::string> host_environment(const std::vector<std::pair<std::string, std::string>>& variables);

// The parent a snapshot shows for a process (see above): its own parent, or the first process of
// its launched group when its parent lies outside that group. `groups` maps each listed process
// id to its process group.
std::uint32_t launched_group_parent(std::uint32_t process_id, std::uint32_t parent_id, std::uint32_t group,
                                    const std::unordered_map<std::uint32_t, std::uint32_t>& groups);

// Forgets the remembered groups that no listed process belongs to any more (`live_groups`, taken
// from a listing that began at `listing_started`, a value of launch_clock()).
void forget_ended_groups(const std::unordered_set<std::uint32_t>& live_groups, std::uint64_t listing_started);
std::uint64_t launch_clock();

}  // namespace quillfern::platform::win32::emulated
