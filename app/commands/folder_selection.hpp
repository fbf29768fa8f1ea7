#pragma once
// Folder selection: which remembered folder selections still name usable directories.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <expected>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <vector>

namespace quillfern::app::commands::folder_selection {

inline constexpr std::string_view log_target = "quillfern_lib::commands::folder_selection";
inline constexpr std::size_t maximum_request_paths = 64;

struct FilterDirectoryPathsArgs {
    std::vector<std::string> paths;
};
constexpr auto wire_table(std::type_identity<FilterDirectoryPathsArgs>) {
    using R = FilterDirectoryPathsArgs;
    using core::shared::field;
    return core::shared::record("FilterDirectoryPathsArgs", field("paths", &R::paths));
}

// The request-size guard of filter_directory_paths: at most 64 paths, else a ready CommandError
// {invalidInput, operation "filter_directory_paths", not retryable} after an info record.
std::expected<void, error::CommandError> check_request_size(std::size_t requested_count);

struct DirectoryEntry {
    std::string requested_path;  // exactly as received
    std::string path;            // display path of the resolved directory
};

// A requested path that names no usable folder, with the reason the screen gives beside the
// folder field: "folderNotFound", "notAFolder", "folderUnreachable", "invalidPath" (a name Windows
// does not allow, or a path longer than Windows takes), "relativePath" (no drive or share to start from), "folderAccessDenied" or
// "folderUnavailable" (anything else: a link that leads nowhere, ...).
struct RejectedDirectory {
    std::string requested_path;  // exactly as received
    std::string reason;
};

struct DirectoryPathFilterResult {
    std::vector<DirectoryEntry> directories;
    std::vector<RejectedDirectory> rejected;  // in request order; empty paths are not listed
    std::uint64_t rejected_count = 0;
    std::uint64_t redirected_count = 0;
};
void to_json(nlohmann::ordered_json& out, const DirectoryPathFilterResult& result);

// What one request has seen so far: the counters, the rejection reasons, at most three error
// digests and the display path first produced for each comparison key.
struct InspectionState {
    DirectoryPathFilterResult result;
    std::map<std::string, std::uint64_t> reasons;
    std::set<std::string> error_digests;
    std::unordered_map<std::string, std::string> display_by_key;
    std::string last_rejection;  // why the path inspected last was dropped
};

// Classifies one requested path; absent when it is dropped (the state counts why).
std::optional<DirectoryEntry> inspect_directory_entries(InspectionState& state, const std::string& requested_path);
// Never fails: unusable paths are only dropped and counted.
DirectoryPathFilterResult resolve_directories(const std::vector<std::string>& paths);

void filter_directory_paths(Invocation& invocation);

}  // namespace quillfern::app::commands::folder_selection
