/*
 * Answers commands whose service is still pending with a fixed error in place of a result. Both
 * ways of answering, at once or through the blocking pool, end in the same error builder, which
 * checks the command against the pending table, logs and fills in the details. The table does not
 * decide which commands are answered here: it affects only the logging and the lookups.
 */
#include "app/commands/unavailable.hpp"

#include "core/shared/log.hpp"

#include <algorithm>
#include <array>
#include <expected>
#include <fmt/format.h>

namespace quillfern::app::commands::unavailable {

namespace {

// Every command is built; one whose service is pending again is listed here.
constexpr std::array<PendingCommand, 0> pending{};

}  // namespace

std::span<const PendingCommand> pending_commands() { return pending; }

bool is_pending(std::string_view command) {
    return std::ranges::any_of(pending, [&](const PendingCommand& entry) { return entry.command == command; });
}

// An unlisted command gets the same answer, with an error record logged before the informational
// one. While the table is empty, that holds for every command that reaches this point.
error::CommandError not_available_error(std::string_view command) {
    if (!is_pending(command)) {
        core::log::error(error::log_target, "command_placeholder_unlisted operation={}", command);
    }
    // Not a fault and not worth retrying: the answer says so through its reason, and the record is
    // informational.
    core::log::info(error::log_target, "command_failed operation={} error={} is not available yet", command, command);
    error::CommandError answer{error::CommandErrorCode::OperationFailed, {}, false};
    answer.details.emplace("operation", std::string(command));
    answer.details.emplace("reason",
                           std::string(core::shared::core_error_reason_wire(core::shared::CoreErrorReason::NotAvailable)));
    return answer;
}

void answer(Invocation& invocation) { invocation.fail(not_available_error(invocation.command())); }

void answer_from_blocking_pool(Invocation& invocation) {
    // Copied before the invocation is moved into the completion, because the work still needs the
    // name.
    const std::string operation(invocation.command());
    error::run_blocking(
        operation,
        [operation]() -> std::expected<void, error::CommandError> {
            return std::unexpected(not_available_error(operation));
        },
        [invocation = std::move(invocation)](error::CommandResult<void> outcome) mutable {
            if (outcome) {
                invocation.succeed("null");
            } else {
                invocation.fail(std::move(outcome.error()));
            }
        });
}

}  // namespace quillfern::app::commands::unavailable
