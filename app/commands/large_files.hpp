/*
 * Declares the arguments of the two large-file commands and their names on the wire. The
 * wire_table overloads differ only in their std::type_identity tag, which lets a record's table be
 * found from its type alone.
 */
#pragma once
// Large-file commands: list the largest files under a folder or volume, and delete chosen ones.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::app::commands::large_files {

struct FindLargeFilesArgs {
    // When absent, it passes the folder path check and reaches the query still absent.
    std::optional<std::string> path;
    std::uint64_t minimum_bytes = 0;
    bool refresh = false;
};
constexpr auto wire_table(std::type_identity<FindLargeFilesArgs>) {
    using R = FindLargeFilesArgs;
    using core::shared::field;
    // The quoted names are the contract with the sender: a member can be renamed freely, its
    // quoted name cannot.
    return core::shared::record("FindLargeFilesArgs", field("path", &R::path), field("minimumBytes", &R::minimum_bytes), field("refresh", &R::refresh));
}

struct DeleteFilesPermanentlyArgs {
    std::uint64_t scan_id = 0;
    std::vector<std::string> selected_paths;
};
constexpr auto wire_table(std::type_identity<DeleteFilesPermanentlyArgs>) {
    using R = DeleteFilesPermanentlyArgs;
    using core::shared::field;
    return core::shared::record("DeleteFilesPermanentlyArgs", field("scanId", &R::scan_id), field("selectedPaths", &R::selected_paths));
}

void find_large_files(Invocation& invocation);
void delete_files_permanently(Invocation& invocation);

}  // namespace quillfern::app::commands::large_files
