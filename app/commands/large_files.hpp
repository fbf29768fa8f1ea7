#pragma once
// Large-file commands: list the largest files under a folder or volume, and delete chosen ones.
#include "app/commands/invocation.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::app::commands::large_files {

struct FindLargeFilesArgs {
    std::optional<std::string> path;
    std::uint64_t minimum_bytes = 0;
    bool refresh = false;
};
std::optional<FindLargeFilesArgs> decode_find_large_files(Invocation& invocation);

struct DeleteFilesPermanentlyArgs {
    std::uint64_t scan_id = 0;
    std::vector<std::string> selected_paths;
};
std::optional<DeleteFilesPermanentlyArgs> decode_delete_files_permanently(Invocation& invocation);

void find_large_files(Invocation& invocation);
void delete_files_permanently(Invocation& invocation);

}  // namespace quillfern::app::commands::large_files
