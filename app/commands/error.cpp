/*
 * Turns failures from the core, the platform and plain text into the one error shape the web UI
 * understands. Each converter picks a wire code and a retry flag, writes the diagnostic to the
 * log, and puts the operation name into the details. Diagnostic text stays in the log; the answer
 * carries at most a short reason beside the operation. Plain-text and platform failures share one
 * path, so they are logged once.
 */
#include "app/commands/error.hpp"

#include "core/shared/log.hpp"

#include <nlohmann/json.hpp>

namespace quillfern::app::commands::error {

namespace log = core::log;
using core::shared::CoreErrorCode;

std::string_view command_error_code_wire(CommandErrorCode code) {
    switch (code) {
        case CommandErrorCode::InvalidInput: return "invalidInput";
        case CommandErrorCode::OperationBusy: return "operationBusy";
        case CommandErrorCode::OperationCancelled: return "operationCancelled";
        case CommandErrorCode::OperationFailed: return "operationFailed";
        case CommandErrorCode::PermissionDenied: return "permissionDenied";
        case CommandErrorCode::PersistenceFailed: return "persistenceFailed";
        case CommandErrorCode::TaskJoinFailed: return "taskJoinFailed";
    }
    // Reached only for a value outside the enumerators, which is then reported as a general
    // failure.
    return "operationFailed";
}

std::string CommandError::to_json() const {
    nlohmann::ordered_json out;
    out["code"] = command_error_code_wire(code);
    // Created before the loop so that an error without details still sends an empty object.
    out["details"] = nlohmann::ordered_json::object();
    for (const auto& [key, value] : details) out["details"][key] = value;  // std::map keeps ascending order
    out["retryable"] = retryable;
    // The JSON library throws here if a string is not valid UTF-8, so details must hold UTF-8
    // text.
    return out.dump();
}

namespace {

CommandError with_operation(CommandErrorCode code, bool retryable, std::string_view operation) {
    CommandError error{code, {}, retryable};
    error.details.emplace("operation", std::string(operation));
    return error;
}

// A chosen path that validated path access refused for a link, junction, mount point or other
// reparse point on its way (its refusal text ends every such failure) gives the screen the
// reason "pathContainsLink": the user can choose the folder where the link leads instead. Asking
// again for the same path cannot help, so the refusal is not retryable.
void add_link_reason(CommandError& error, std::string_view failure) {
    // Compared with the end of the failure text, so words or punctuation appended after this
    // phrase would lose the reason. A path placed in front of it does no harm.
    constexpr std::string_view link_refusal = "path contains a link or reparse point";
    if (!failure.ends_with(link_refusal)) return;
    error.details.emplace("reason", "pathContainsLink");
    error.retryable = false;
}

}  // namespace

CommandError core_error_to_command_error(std::string_view operation, core::shared::CoreError error) {
    // These defaults hold if no case below matches. Platform has no wire code of its own and
    // becomes "operationFailed"; the log line still names the original code.
    CommandErrorCode code = CommandErrorCode::OperationFailed;
    bool retryable = true;
    switch (error.code) {
        case CoreErrorCode::InvalidInput: code = CommandErrorCode::InvalidInput; retryable = false; break;
        case CoreErrorCode::OperationBusy: code = CommandErrorCode::OperationBusy; retryable = true; break;
        case CoreErrorCode::OperationCancelled: code = CommandErrorCode::OperationCancelled; retryable = false; break;
        case CoreErrorCode::OperationFailed: code = CommandErrorCode::OperationFailed; retryable = true; break;
        case CoreErrorCode::PermissionDenied: code = CommandErrorCode::PermissionDenied; retryable = false; break;
        case CoreErrorCode::Persistence: code = CommandErrorCode::PersistenceFailed; retryable = true; break;
        case CoreErrorCode::Platform: code = CommandErrorCode::OperationFailed; retryable = true; break;
    }
    // Chooses the log level only: waiting and cancellation are expected outcomes and are logged as
    // information, the rest as errors.
    switch (error.code) {
        case CoreErrorCode::OperationBusy:
            log::info(log_target, "command_deferred operation={} reason=operation_busy", operation);
            break;
        case CoreErrorCode::OperationCancelled:
            log::info(log_target, "command_cancelled operation={}", operation);
            break;
        default:
            log::error(log_target, "command_failed operation={} code={} error={}", operation,
                       core::shared::core_error_code_name(error.code), error.diagnostic);
            break;
    }
    // A final reason overrides the code's own answer. For example, Persistence starts as
    // retryable, but with a final reason it is sent with retryable false.
    if (error.reason && core::shared::core_error_reason_is_final(*error.reason)) retryable = false;
    CommandError result = with_operation(code, retryable, operation);
    // An explicit reason wins, and the diagnostic is searched only without one. A Platform error
    // with no reason, whose diagnostic ends in the link refusal, leaves as "operationFailed",
    // reason "pathContainsLink", not retryable.
    if (error.reason) result.details.emplace("reason", std::string(core::shared::core_error_reason_wire(*error.reason)));
    else add_link_reason(result, error.diagnostic);
    return result;
}

CommandError other_error_to_command_error(std::string_view operation, core::shared::PlatformError error) {
    // Only the message is passed on, and the logging is left to the called converter.
    return app_error_to_command_error(operation, std::move(error.message));
}

CommandError app_error_to_command_error(std::string_view operation, std::string failure) {
    log::error(log_target, "command_failed operation={} error={}", operation, failure);
    CommandError result = with_operation(CommandErrorCode::OperationFailed, true, operation);
    // Runs after the error is built because it may turn the retryable flag set above to false.
    add_link_reason(result, failure);
    return result;
}

CommandError refusal_to_command_error(std::string_view operation, std::string failure, std::string_view reason) {
    log::error(log_target, "command_failed operation={} error={}", operation, failure);
    CommandError result = with_operation(CommandErrorCode::InvalidInput, false, operation);
    result.details.emplace("reason", std::string(reason));
    return result;
}

std::string detail::current_exception_text() {
    try {
        // Rethrows the exception being handled so that its type can be examined. With none active,
        // this statement terminates the program, so call it only from a catch block.
        throw;
    } catch (const std::exception& failure) {
        return failure.what();
    } catch (...) {
        return "unknown exception";
    }
}

CommandError pool_busy_command_error(std::string_view operation) {
    return with_operation(CommandErrorCode::OperationBusy, true, operation);
}

CommandError join_error_to_command_error(std::string_view operation, std::string failure) {
    // Uses its own log event, which keeps a body that threw apart from one that returned an error.
    log::error(log_target, "command_worker_join_failed operation={} error={}", operation, failure);
    return with_operation(CommandErrorCode::TaskJoinFailed, true, operation);
}

}  // namespace quillfern::app::commands::error
