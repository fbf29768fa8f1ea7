#pragma once
// The operations on one entry of a disk-analysis result: finding it for `open_analysis_entry`,
// and its permanent deletion for `delete_analysis_entry_permanently` with the bookkeeping after
// it (analysis index cache, result sessions, logs). Deletions from the analysis view are not
// recorded in the operation history.
#include "core/shared/error.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/record_table.hpp"
#include "core/storage/analysis/session.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/storage/index/cache.hpp"

#include <cstdint>
#include <string>
#include <string_view>

namespace quillfern::core::storage::analysis {

inline constexpr std::string_view service_log_target = "quillfern_core::storage::analysis::service";

struct AnalysisEntryDeleteResult {
    std::string removed_path;  // the selected path
    std::uint64_t released_bytes = 0;  // the entry's on-disk bytes as the analysis recorded them
    std::uint64_t removed_file_count = 0;

    // Compact JSON: removedPath, releasedBytes, removedFileCount.
    std::string to_json() const;
    friend bool operator==(const AnalysisEntryDeleteResult&, const AnalysisEntryDeleteResult&) = default;
};

constexpr auto wire_table(std::type_identity<AnalysisEntryDeleteResult>) {
    using R = AnalysisEntryDeleteResult;
    using shared::field;
    return shared::record("AnalysisEntryDeleteResult", field("removedPath", &R::removed_path),
                          field("releasedBytes", &R::released_bytes),
                          field("removedFileCount", &R::removed_file_count));
}

struct EntryServices {
    const filesystem::FilesystemPort& platform;
    filesystem::FileSystem& file_system;  // the entry is checked and removed through it
    shared::operation::OperationCoordinator& coordinator;
    index::AnalysisIndexCache& cache;
    AnalysisSessionStore& sessions;
};

// The process's coordinator, cache and sessions with the given platform.
EntryServices process_entry_services(const filesystem::FilesystemPort& platform, filesystem::FileSystem& file_system);

// The entry's path as its session holds it; OperationFailed with the session's message.
shared::Result<filesystem::WindowsPath> resolve_entry_path(const AnalysisSessionStore& sessions, std::uint64_t scan_id,
                                                           std::string_view selected_path);

// Deletes one entry of the session `scan_id` for good, in an operation of kind permanent_delete.
// The released bytes and file count are those the analysis recorded. A cancellation of the
// operation (the application asked to end) stops a folder's deletion at its next entry and puts
// what is left back: OperationCancelled.
shared::Result<AnalysisEntryDeleteResult> delete_entry_permanently(const EntryServices& services, std::uint64_t scan_id,
                                                                   std::string_view selected_path);

}  // namespace quillfern::core::storage::analysis
