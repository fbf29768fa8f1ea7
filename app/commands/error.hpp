#pragma once
// CommandError: the one error payload a command sends back to the web UI, and the
// conversions from every lower error value. This is the single place where a failed,
// deferred or cancelled command is logged.
#include "app/commands/runtime.hpp"
#include "core/shared/error.hpp"

#include <expected>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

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
// A request refused for what it asks, so that sending it again cannot help: logged as a failure
// ("command_failed operation=<operation> error=<failure>"), answered "invalidInput", not retryable,
// with `reason` in its details for the screen to explain.
CommandError refusal_to_command_error(std::string_view operation, std::string failure, std::string_view reason);
// The retryable "operationBusy" of a call the blocking pool refused (its queue is full). Not logged
// here: the pool logs its refusals, at most once a second.
CommandError pool_busy_command_error(std::string_view operation);

// A call into the desktop shell: the value unchanged, or its failure text as a CommandError.
template <typename T>
CommandResult<T> shell_error_to_command_error(std::string_view operation, std::expected<T, std::string> outcome) {
    if (outcome) return std::move(*outcome);
    return std::unexpected(app_error_to_command_error(operation, std::move(outcome.error())));
}

// ---- running a command's work on the blocking pool -------------------------------------------

namespace detail {

inline CommandError to_command_error(std::string_view operation, core::shared::CoreError error) {
    return core_error_to_command_error(operation, std::move(error));
}
inline CommandError to_command_error(std::string_view operation, core::shared::PlatformError error) {
    return other_error_to_command_error(operation, std::move(error));
}
inline CommandError to_command_error(std::string_view operation, std::string failure) {
    return app_error_to_command_error(operation, std::move(failure));
}
inline CommandError to_command_error(std::string_view, CommandError error) { return error; }

// The text of the exception being handled (inside a catch block).
std::string current_exception_text();

template <typename T>
struct is_expected : std::false_type {};
template <typename T, typename E>
struct is_expected<std::expected<T, E>> : std::true_type {};

template <typename Body>
using body_value_t = typename std::invoke_result_t<Body&>::value_type;

template <typename T, typename Then>
void continue_on_task(Then then, CommandResult<T> outcome) {
    runtime::spawn([then = std::move(then), outcome = std::move(outcome)]() mutable { then(std::move(outcome)); });
}

}  // namespace detail

// Runs `body` on the blocking pool and hands its outcome to `then` on a task thread. `body` returns
// std::expected<T, E> with E a CoreError, PlatformError, failure text or CommandError; its error is
// converted with the converter of its type and `operation`. A body that throws does not complete:
// its outcome is the join failure ("taskJoinFailed"). When the pool's queue is full the body does
// not run and the outcome is the retryable "operationBusy" at once. `kind` is what the pool limits
// the call as. Nothing blocks the calling task thread.
template <typename Body, typename Then>
void run_blocking(std::string_view operation, runtime::BlockingKind kind, Body body, Then then) {
    static_assert(detail::is_expected<std::invoke_result_t<Body&>>::value, "the body returns std::expected");
    using T = detail::body_value_t<Body>;
    // Shared with the job, so that a refused job's continuation still answers.
    auto continuation = std::make_shared<Then>(std::move(then));
    const bool accepted = runtime::try_spawn_blocking(
        [operation = std::string(operation), body = std::move(body), continuation]() mutable {
            CommandResult<T> outcome = std::unexpected(CommandError{});
            try {
                auto result = body();
                if (result) {
                    if constexpr (std::is_void_v<T>) {
                        outcome = CommandResult<T>{};
                    } else {
                        outcome = CommandResult<T>(std::move(*result));
                    }
                } else {
                    outcome = std::unexpected(detail::to_command_error(operation, std::move(result.error())));
                }
            } catch (...) {
                outcome = std::unexpected(join_error_to_command_error(operation, detail::current_exception_text()));
            }
            detail::continue_on_task<T>(std::move(*continuation), std::move(outcome));
        },
        kind);
    if (!accepted)
        detail::continue_on_task<T>(std::move(*continuation), std::unexpected(pool_busy_command_error(operation)));
}

template <typename Body, typename Then>
void run_blocking(std::string_view operation, Body body, Then then) {
    run_blocking(operation, runtime::BlockingKind::General, std::move(body), std::move(then));
}

// The same for a body that cannot fail: `body` returns the value itself (or nothing); the only
// failure is the join failure.
template <typename Body, typename Then>
void run_blocking_infallible(std::string_view operation, Body body, Then then) {
    using T = std::invoke_result_t<Body&>;
    run_blocking(operation, [body = std::move(body)]() mutable -> std::expected<T, CommandError> {
        if constexpr (std::is_void_v<T>) {
            body();
            return {};
        } else {
            return body();
        }
    }, std::move(then));
}

}  // namespace quillfern::app::commands::error
