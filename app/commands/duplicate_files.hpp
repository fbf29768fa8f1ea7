#pragma once
// Duplicate-file commands: scan, page through the groups, delete chosen copies, open a copy.
#include "app/commands/invocation.hpp"
#include "core/storage/duplicates/session.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::core::storage::duplicates {

// One copy chosen for deletion, with the size and modification time the web UI saw.
// Object or array form; undeclared keys are skipped.
void from_json(const nlohmann::json& value, PermanentDeleteCandidate& out);

}  // namespace quillfern::core::storage::duplicates

namespace quillfern::app::commands::duplicate_files {

using core::storage::duplicates::PermanentDeleteCandidate;

struct FindDuplicateFilesArgs {
    std::vector<std::string> roots;
    std::uint64_t minimum_bytes = 0;
};
std::optional<FindDuplicateFilesArgs> decode_find_duplicate_files(Invocation& invocation);

struct GetDuplicateFileGroupsArgs {
    std::uint64_t scan_id = 0;
    std::uint64_t offset = 0;
    std::uint64_t limit = 0;
};
std::optional<GetDuplicateFileGroupsArgs> decode_get_duplicate_file_groups(Invocation& invocation);

struct DeleteDuplicateFilesArgs {
    std::uint64_t scan_id = 0;
    std::vector<PermanentDeleteCandidate> candidates;
};
std::optional<DeleteDuplicateFilesArgs> decode_delete_duplicate_files(Invocation& invocation);

void find_duplicate_files(Invocation& invocation);
void get_duplicate_file_groups(Invocation& invocation);
void delete_duplicate_files_permanently(Invocation& invocation);
void open_duplicate_file_entry(Invocation& invocation);

}  // namespace quillfern::app::commands::duplicate_files
