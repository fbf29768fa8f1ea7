#include "app/commands/folder_selection.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"
#include "core/shared/log.hpp"

namespace quillfern::app::commands::folder_selection {

namespace {
constexpr std::string_view operation = "filter_directory_paths";
}

std::optional<FilterDirectoryPathsArgs> decode_filter_directory_paths(Invocation& invocation) {
    ArgumentReader args(invocation);
    FilterDirectoryPathsArgs decoded{args.required<std::vector<std::string>>("paths")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::expected<void, error::CommandError> check_request_size(std::size_t requested_count) {
    if (requested_count <= maximum_request_paths) return {};
    core::log::info(log_target, "directory_entries_rejected reason=request_limit_exceeded requested_count={} maximum_count={}",
                    requested_count, maximum_request_paths);
    error::CommandError refused{error::CommandErrorCode::InvalidInput, {}, false};
    refused.details.emplace("operation", std::string(operation));
    return std::unexpected(std::move(refused));
}

void filter_directory_paths(Invocation& invocation) {
    auto args = decode_filter_directory_paths(invocation);
    if (!args) return;
    if (auto allowed = check_request_size(args->paths.size()); !allowed) return invocation.fail(std::move(allowed.error()));
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::folder_selection
