#pragma once
// What the deleting features (large files, duplicates) do alike around one batch: the log labels
// of its first paths, and its one clean-up record in the operation history.
#include "core/history/builders.hpp"
#include "core/history/service.hpp"
#include "core/storage/permanent_delete_result.hpp"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::storage {

inline constexpr std::size_t path_sample_size = 3;

// ["a.bin#0123456789ab", ...]: the log labels of the first three paths.
std::string path_log_sample(const std::vector<std::string>& paths);

// How one feature records its batches.
struct FileCleanupHistory {
    history::FileCleanupKind kind;
    std::string_view id_prefix;      // the record id is the prefix, the operation id, "-" and the time in ms
    std::string_view log_target;
    std::string_view failure_event;  // logged at warn level when the record cannot be appended
};

// Builds the batch's record (finished now) and appends it; a failed append is only logged, as
// "<failure event> operation_id=<id> error_digest=<digest of the error>".
void append_file_cleanup_record(const history::HistoryStore& history, const FileCleanupHistory& how, std::uint64_t operation_id,
                                std::uint64_t started_at_ms, const std::vector<std::string>& selected_paths,
                                std::uint64_t expected_bytes, const permanent_delete::PermanentDeleteResult& result);

}  // namespace quillfern::core::storage
