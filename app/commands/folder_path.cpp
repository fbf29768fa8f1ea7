/*
 * Answers a command with invalidInput when a folder path it was given fails the core's name rules,
 * so that the caller can stop before starting work. The list form runs the single form on one path
 * after another and stops at the first refusal, because an invocation takes only one answer.
 */
#include "app/commands/folder_path.hpp"

#include "core/filesystem/name_rules.hpp"
#include "core/shared/log.hpp"

namespace quillfern::app::commands {

bool refuse_forbidden_folder_paths(Invocation& invocation, std::string_view operation, std::span<const std::string> paths) {
    for (const auto& path : paths)
        if (refuse_forbidden_folder_path(invocation, operation, path)) return true;
    return false;
}

bool refuse_forbidden_folder_path(Invocation& invocation, std::string_view operation, const std::optional<std::string>& path) {
    // An absent path is not a refusal: the command goes on without one.
    if (!path) return false;
    const core::filesystem::WindowsPath requested(*path);
    if (!core::filesystem::is_refused_path(requested)) return false;
    core::log::info(error::log_target, "command_refused operation={} reason=invalid_path", operation);
    error::CommandError answer{error::CommandErrorCode::InvalidInput, {}, false};
    answer.details.emplace("operation", std::string(operation));
    answer.details.emplace("reason", "invalidPath");
    invocation.fail(std::move(answer));
    return true;
}

}  // namespace quillfern::app::commands
