#pragma once
// The port through which the tool-driven cleaners start an external program found in the
// application inventory: pinned by its identity (re-checked before the start), arguments passed
// one by one (no shell), the isolated environment, limits on both output streams and on time,
// and a cancellation check that ends the program.
#include "core/shared/executable_identity.hpp"
#include "core/shared/port.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::cleaners {

struct ToolRunLimits {
    std::uint64_t max_stdout_bytes = 0;
    std::uint64_t max_stderr_bytes = 0;
    std::chrono::milliseconds timeout{0};
};

// A run whose program exited by itself within its limits (any exit code).
struct ToolRunOutput {
    std::string stdout_bytes;
    std::uint64_t stderr_bytes = 0;
    std::uint64_t elapsed_ms = 0;
    std::int32_t exit_code = 0;
};

// Why a run has no output, in the runner's order.
enum class ToolRunFailure : std::uint8_t {
    InvalidExecutable, ExecutableChanged, SpawnFailed, ReaderFailed, WaitFailed, Cancelled, TimedOut, OutputLimitExceeded,
};

class ToolRunnerPort {
public:
    virtual ~ToolRunnerPort() = default;
    // Blocks until the run ends; `command_id` names it in the runner's log ("conda.clean").
    virtual std::expected<ToolRunOutput, ToolRunFailure> run_tool(std::string_view command_id, const shared::ExecutableIdentity& tool,
                                                                  const std::vector<std::string>& arguments, const ToolRunLimits& limits,
                                                                  const shared::CancellationCheck& cancelled) const = 0;
};

}  // namespace quillfern::core::cleanup::cleaners
