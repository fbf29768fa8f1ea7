#pragma once
// CommandError: the one error payload a command sends back to the web UI, and the
// conversions from every lower error value. This is the single place where a failed,
// deferred or cancelled command is logged.
#include "core/shared/error.hpp"

#include <expected>
#include <map>
#include <string>
#include <string_view>

namespace quillfern::app::commands::error {

inline constexpr std::string_view log_target = "quillfern_lib::commands::error";

enum class CommandErrorCode : std::uint8_t {
    InvalidInput = 0, OperationBusy = 1, OperationCancelled = 2, OperationFailed = 3,
    PermissionDenied = 4, PersistenceFailed = 5, TaskJoinFailed = 6,
};
std::string_view command_error_code_wire(CommandErrorCode code);

struct CommandError {
    CommandErrorCode code = CommandErrorCode::OperationFailed;
    std::map<std::string, std::string> details;  // ascending key order
    bool retryable = false;

    // Compact JSON with keys "code", "details", "retryable" in that order.
    std::string to_json() const;
};

template <typename T>
using CommandResult = std::expected<T, CommandError>;

CommandError core_error_to_command_error(std::string_view operation, core::shared::CoreError error);
CommandError other_error_to_command_error(std::string_view operation, core::shared::PlatformError error);
CommandError app_error_to_command_error(std::string_view operation, std::string failure);
CommandError join_error_to_command_error(std::string_view operation, std::string failure);

// A call into the desktop shell: the value unchanged, or its failure text as a CommandError.
template <typename T>
CommandResult<T> shell_error_to_command_error(std::string_view operation, std::expected<T, std::string> outcome) {
    if (outcome) return std::move(*outcome);
    return std::unexpected(app_error_to_command_error(operation, std::move(outcome.error())));
}

}  // namespace quillfern::app::commands::error
