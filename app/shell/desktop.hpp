#pragma once
// The desktop application: assembles the shell (single instance, logging, facilities, bridge, host)
// and runs its event loop. Returns the process exit code.
#include <string>
#include <vector>

namespace quillfern::app::shell {

int run_desktop(const std::vector<std::string>& arguments);

}  // namespace quillfern::app::shell
