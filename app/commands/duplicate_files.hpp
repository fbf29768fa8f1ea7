/*
 * Declares the argument records and handlers for working with duplicate files. A scan takes
 * folders and a size threshold; paging and deletion carry a scan id that ties them to one earlier
 * scan. Each record's wire_table maps its members to the camelCase keys of the request.
 */
#pragma once
// Duplicate-file commands: scan, page through the groups, delete chosen copies, open a copy.
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"
#include "core/storage/duplicates/session.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::app::commands::duplicate_files {

using core::storage::duplicates::PermanentDeleteCandidate;

struct FindDuplicateFilesArgs {
    std::vector<std::string> roots;
    // Zero is the starting value, which as a threshold excludes no file by size.
    std::uint64_t minimum_bytes = 0;
};
constexpr auto wire_table(std::type_identity<FindDuplicateFilesArgs>) {
    using R = FindDuplicateFilesArgs;
    using core::shared::field;
    // The quoted keys are the contract with the web UI: a member can be renamed freely, a key
    // cannot.
    return core::shared::record("FindDuplicateFilesArgs", field("roots", &R::roots), field("minimumBytes", &R::minimum_bytes));
}

struct GetDuplicateFileGroupsArgs {
    std::uint64_t scan_id = 0;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
};
constexpr auto wire_table(std::type_identity<GetDuplicateFileGroupsArgs>) {
    using R = GetDuplicateFileGroupsArgs;
    using core::shared::field;
    return core::shared::record("GetDuplicateFileGroupsArgs", field("scanId", &R::scan_id), field("offset", &R::offset), field("limit", &R::limit));
}

struct DeleteDuplicateFilesArgs {
    std::uint64_t scan_id = 0;
    std::vector<PermanentDeleteCandidate> candidates;
};
constexpr auto wire_table(std::type_identity<DeleteDuplicateFilesArgs>) {
    using R = DeleteDuplicateFilesArgs;
    using core::shared::field;
    return core::shared::record("DeleteDuplicateFilesArgs", field("scanId", &R::scan_id), field("candidates", &R::candidates));
}

void find_duplicate_files(Invocation& invocation);
void get_duplicate_file_groups(Invocation& invocation);
void delete_duplicate_files_permanently(Invocation& invocation);
// Has no record here because it decodes the file manager's ScanEntryArgs.
void open_duplicate_file_entry(Invocation& invocation);

}  // namespace quillfern::app::commands::duplicate_files
