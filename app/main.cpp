// Process entry: one of the elevated helpers when the first argument selects it, else the desktop
// application.
#include "app/developer_commands.hpp"
#include "app/process_mode.hpp"
#include "app/shell/desktop.hpp"
#include "platform/win32/processes.hpp"

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv) {
    // A helper started by the application ends with it (nothing happens in any other process).
    quillfern::platform::win32::end_with_launcher();
    auto read_command_line = [&] { return quillfern::app::ArgumentList(argv, argv + argc); };
    if (auto exit_code = quillfern::app::run_helper_modes(read_command_line)) {
        std::fflush(stdout);
        std::exit(*exit_code);
    }
    if (auto exit_code = quillfern::app::run_developer_command(read_command_line())) {
        std::fflush(stdout);
        std::exit(*exit_code);
    }
    const int exit_code = quillfern::app::shell::run_desktop(read_command_line());
    // The desktop application ends without destroying static objects. Its work has been cancelled and
    // waited for by now, but threads that outlive it by design (the wait on a detached uninstaller, the
    // reaper of a child left running) or work still running past the stop limit may use them to the
    // last moment. Logs and records are written through as they go; the standard streams are flushed
    // here, and the system releases files, locks and sockets with the process.
    std::fflush(stdout);
    std::fflush(stderr);
    std::quick_exit(exit_code);
}
