#pragma once
// The external-tool runner of the tool-driven clean-up cleaners (conda, docker), wired with the
// other adapters in platform_ports.cpp.
#include "core/cleanup/cleaners/tool_runner_port.hpp"

namespace quillfern::app {

const core::cleanup::cleaners::ToolRunnerPort& cleaner_tool_runner();

}  // namespace quillfern::app
