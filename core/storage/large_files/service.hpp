#pragma once
// The operations on listed files of a large-file result: finding one for
// `open_large_file_entry`, and the permanent deletion of a selection for
// `delete_files_permanently` with the bookkeeping after it (analysis index cache, result
// sessions, one history record per request, logs).
#include "core/history/service.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/storage/index/cache.hpp"
#include "core/storage/large_files/session.hpp"
#include "core/storage/permanent_delete_result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::storage::large_files {

inline constexpr std::string_view service_log_target = "quillfern_core::storage::large_files::service";
inline constexpr std::string_view history_operation_prefix = "large-file-cleanup-";

struct DeletionServices {
    const filesystem::FilesystemPort& platform;
    filesystem::FileSystem& file_system;  // the files are checked and removed through it
    shared::operation::OperationCoordinator& coordinator;
    index::AnalysisIndexCache& cache;
    LargeFileSessionStore& sessions;
    const history::HistoryStore& history;
};

// The process's coordinator, cache, sessions and history with the given platform.
DeletionServices process_deletion_services(const filesystem::FilesystemPort& platform, filesystem::FileSystem& file_system);

// The listed file's path as its session holds it; OperationFailed with the session's message.
shared::Result<std::string> resolve_entry_path(const LargeFileSessionStore& sessions, std::uint64_t scan_id,
                                               std::string_view selected_path);

// Deletes the selected listed files of the session `scan_id` for good, one after another, in an
// operation of kind permanent_delete. The whole selection is checked against the session before
// any file is touched; after that a file that fails (changed since the scan, protected, busy) is
// reported in `failed` while the others are deleted.
shared::Result<permanent_delete::PermanentDeleteResult> delete_permanently(const DeletionServices& services,
                                                                          std::uint64_t scan_id,
                                                                          const std::vector<std::string>& selected_paths);

}  // namespace quillfern::core::storage::large_files
