#pragma once
// Folder selection: which remembered folder selections still name usable directories.
#include "app/commands/invocation.hpp"

#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::app::commands::folder_selection {

inline constexpr std::string_view log_target = "quillfern_lib::commands::folder_selection";
inline constexpr std::size_t maximum_request_paths = 64;

struct FilterDirectoryPathsArgs {
    std::vector<std::string> paths;
};
std::optional<FilterDirectoryPathsArgs> decode_filter_directory_paths(Invocation& invocation);

// The request-size guard of filter_directory_paths: at most 64 paths, else a ready CommandError
// {invalidInput, operation "filter_directory_paths", not retryable} after an info record.
std::expected<void, error::CommandError> check_request_size(std::size_t requested_count);

void filter_directory_paths(Invocation& invocation);

}  // namespace quillfern::app::commands::folder_selection
