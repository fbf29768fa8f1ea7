/*
 * Connects the duplicate-file commands to the core's scan, session store and deletion code. A scan
 * runs on the blocking pool and emits progress and group batches while it works; the other
 * commands then name that scan by its id. Paging and opening look the id up in the process-wide
 * session store, so they depend on the session still being held. Every handler decodes its
 * arguments first and returns at once if that fails.
 */
#include "app/commands/duplicate_files.hpp"

#include "app/commands/arguments.hpp"
#include "app/platform_ports.hpp"
#include "app/commands/file_manager.hpp"
#include "app/commands/folder_path.hpp"
#include "core/filesystem/operation_scope.hpp"
#include "core/storage/duplicates/deletion.hpp"
#include "core/storage/duplicates/models_json.hpp"
#include "core/storage/duplicates/service.hpp"
#include "core/storage/permanent_delete_json.hpp"

namespace quillfern::app::commands::duplicate_files {

namespace duplicates = core::storage::duplicates;

void find_duplicate_files(Invocation& invocation) {
    auto args = decode_arguments<FindDuplicateFilesArgs>(invocation);
    // The order matters: the roots may be read only once decoding has succeeded. A forbidden root
    // ends the command here, before any work reaches the pool.
    if (!args || refuse_forbidden_folder_paths(invocation, invocation.command(), args->roots)) return;
    events::ScanProgressCallback progress(invocation.context().events, events::name::duplicate_files_progress);
    answer_blocking(invocation, [args = std::move(*args), progress = std::move(progress),
                                 emitter = invocation.context().events]() mutable
                        -> core::shared::Result<duplicates::DuplicateFileScanResult> {
        // Folders on the way to the files are validated once for the whole scan.
        const auto files = core::filesystem::file_system();
        // Must stay a named local declared after files: it refers to the filesystem object and has
        // to last until the scan returns, and locals are destroyed in reverse order.
        const core::filesystem::OperationScope file_operation(*files);
        // Both callbacks (and the application handle they hold) live as long as the scan.
        return duplicates::find_duplicates(
            duplicates::process_scan_services(platform_ports().scan_platform(), *files), args.roots, args.minimum_bytes,
            [&progress](const core::shared::progress::OperationProgress& payload) { progress(payload); },
            [&emitter](const duplicates::DuplicateFilesGroupsEvent& batch) {
                // Without an emitter the batches are dropped, and the scan still returns its
                // result.
                if (emitter) events::emit(*emitter, events::name::duplicate_files_groups, batch);
            });
    });
}

// A scan id the session no longer holds is refused with the reason "scanExpired"; the page's other
// failures are reported as "operationFailed".
void get_duplicate_file_groups(Invocation& invocation) {
    auto args = decode_arguments<GetDuplicateFileGroupsArgs>(invocation);
    if (!args) return;
    answer_blocking(invocation, [args = *args, operation = std::string(invocation.command())]()
                        -> error::CommandResult<duplicates::DuplicateFileGroupPage> {
        auto page = duplicates::session::process_store().page(args.scan_id, args.offset, args.limit);
        if (page) return std::move(*page);
        // The store reports failure as text, so expiry is recognised by comparing with the shared
        // message constant. This test must come before the general conversion below, which would
        // answer "operationFailed" without the "scanExpired" reason.
        if (page.error() == duplicates::session_expired_message)
            return std::unexpected(error::core_error_to_command_error(
                operation, core::shared::session_failure_error(std::move(page.error()), duplicates::session_expired_message, {})));
        return std::unexpected(error::app_error_to_command_error(operation, std::move(page.error())));
    });
}

void delete_duplicate_files_permanently(Invocation& invocation) {
    auto args = decode_arguments<DeleteDuplicateFilesArgs>(invocation);
    if (!args) return;
    // The error side is a CoreError-style result while the value is already JSON, built here from
    // the deletion's outcome.
    answer_blocking(invocation, [args = std::move(*args)]() -> core::shared::Result<nlohmann::ordered_json> {
        const auto files = core::filesystem::file_system();
        auto services = duplicates::process_deletion_services(platform_ports().files, *files);
        auto result = duplicates::delete_permanently(services, args.scan_id, args.candidates);
        if (!result) return std::unexpected(std::move(result.error()));
        return core::storage::permanent_delete::to_json(*result);
    });
}

void open_duplicate_file_entry(Invocation& invocation) {
    auto args = decode_arguments<file_manager::ScanEntryArgs>(invocation);
    if (!args) return;
    // Resolved on the task itself: one lookup under the session's lock.
    auto path = duplicates::resolve_entry_path(duplicates::session::process_store(), args->scan_id, args->selected_path);
    // Nothing has been handed to the pool yet, so the failure is answered directly instead of
    // through a returned error.
    if (!path) return invocation.fail(error::core_error_to_command_error(invocation.command(), std::move(path.error())));
    // The path passed on is the one the session resolved, not the text the request supplied.
    file_manager::open_scan_entry(invocation, file_manager::domain::duplicate_files, args->scan_id,
                                  core::filesystem::WindowsPath(std::move(*path)));
}

}  // namespace quillfern::app::commands::duplicate_files
