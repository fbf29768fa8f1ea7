/*
 * Runs a large-file scan and a permanent deletion of paths selected under a scan id. Both commands
 * decode their arguments first and leave the rest to the work given to answer_blocking, which owns
 * what it needs because the arguments are moved into it. The scan reports progress as it runs and
 * publishes its result to the process sessions before answering.
 */
#include "app/commands/large_files.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/folder_path.hpp"
#include "app/platform_ports.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/storage/large_files/service.hpp"
#include "core/storage/permanent_delete_json.hpp"
#include "core/storage/index/scan_results_json.hpp"
#include "core/storage/large_files/session.hpp"
#include "core/storage/traversal/large_files.hpp"

namespace quillfern::app::commands::large_files {

void find_large_files(Invocation& invocation) {
    auto args = decode_arguments<FindLargeFilesArgs>(invocation);
    // A refused path has already answered the invocation, so returning is all that is left to do.
    if (!args || refuse_forbidden_folder_path(invocation, "find_large_files", args->path)) return;
    events::ScanProgressCallback progress(invocation.context().events, events::name::large_files_progress);
    answer_blocking(invocation, [args = std::move(*args), progress = std::move(progress)]() mutable
                        -> core::shared::Result<core::storage::index::LargeFileScanResult> {
        const auto files = core::filesystem::file_system();
        auto services = core::storage::traversal::process_services(platform_ports().scan_platform(), *files);
        // The callback (and the application handle it holds) lives as long as the query.
        auto result = core::storage::traversal::query_large_files(
            services, args.path, args.minimum_bytes, args.refresh,
            [&progress](const core::shared::progress::OperationProgress& payload) { progress(payload); });
        if (!result) return result;
        // Only a successful scan is published, and the answer is what publish hands back, not the
        // raw query result. A failure to publish fails the whole command as OperationFailed, even
        // though the scan succeeded.
        auto registered = core::storage::large_files::process_sessions().publish(std::move(*result));
        if (!registered) {
            return std::unexpected(core::shared::CoreError::make(core::shared::CoreErrorCode::OperationFailed,
                                                                 std::move(registered.error())));
        }
        return std::move(*registered);
    });
}

void delete_files_permanently(Invocation& invocation) {
    auto args = decode_arguments<DeleteFilesPermanentlyArgs>(invocation);
    if (!args) return;
    answer_blocking(invocation, [args = std::move(*args)]() -> core::shared::Result<nlohmann::ordered_json> {
        // Held in a local declared before the services, which are built from the object it points
        // to, so that it outlasts them.
        const auto files = core::filesystem::file_system();
        auto services = core::storage::large_files::process_deletion_services(platform_ports().files, *files);
        auto result = core::storage::large_files::delete_permanently(services, args.scan_id, args.selected_paths);
        if (!result) return std::unexpected(std::move(result.error()));
        return core::storage::permanent_delete::to_json(*result);
    });
}

}  // namespace quillfern::app::commands::large_files
