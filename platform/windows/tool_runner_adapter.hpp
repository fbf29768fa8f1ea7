#pragma once
// The tool-driven cleaners' runner: the controlled command runner with the isolated environment.
#include "core/cleanup/cleaners/tool_runner_port.hpp"

namespace quillfern::platform::windows {

class WindowsToolRunnerAdapter final : public core::cleanup::cleaners::ToolRunnerPort {
public:
    std::expected<core::cleanup::cleaners::ToolRunOutput, core::cleanup::cleaners::ToolRunFailure> run_tool(
        std::string_view command_id, const core::shared::ExecutableIdentity& tool, const std::vector<std::string>& arguments,
        const core::cleanup::cleaners::ToolRunLimits& limits, const core::shared::CancellationCheck& cancelled) const override;
};

}  // namespace quillfern::platform::windows
