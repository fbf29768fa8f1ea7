#include "app/commands/duplicate_files.hpp"

#include "app/commands/arguments.hpp"
#include "app/platform_ports.hpp"
#include "app/commands/file_manager.hpp"
#include "core/storage/duplicates/deletion.hpp"
#include "core/storage/duplicates/models_json.hpp"
#include "core/storage/duplicates/service.hpp"
#include "core/storage/permanent_delete_json.hpp"

namespace quillfern::core::storage::duplicates {

void from_json(const nlohmann::json& value, PermanentDeleteCandidate& out) {
    app::commands::decode::RecordReader record(value, "PermanentDeleteCandidate", {"path", "expectedBytes", "expectedModifiedAtMs"},
                                               app::commands::decode::UnknownKeys::Skip);
    record.field(out.path);
    record.field(out.expected_bytes);
    record.optional_field(out.expected_modified_at_ms);
}

}  // namespace quillfern::core::storage::duplicates

namespace quillfern::app::commands::duplicate_files {

namespace duplicates = core::storage::duplicates;

std::optional<FindDuplicateFilesArgs> decode_find_duplicate_files(Invocation& invocation) {
    ArgumentReader args(invocation);
    FindDuplicateFilesArgs decoded{args.required<std::vector<std::string>>("roots"),
                                   args.required<std::uint64_t>("minimumBytes")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<GetDuplicateFileGroupsArgs> decode_get_duplicate_file_groups(Invocation& invocation) {
    ArgumentReader args(invocation);
    GetDuplicateFileGroupsArgs decoded{args.required<std::uint64_t>("scanId"), args.required<std::uint64_t>("offset"),
                                       args.required<std::uint64_t>("limit")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<DeleteDuplicateFilesArgs> decode_delete_duplicate_files(Invocation& invocation) {
    ArgumentReader args(invocation);
    DeleteDuplicateFilesArgs decoded{args.required<std::uint64_t>("scanId"),
                                     args.required<std::vector<PermanentDeleteCandidate>>("candidates")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

void find_duplicate_files(Invocation& invocation) {
    auto args = decode_find_duplicate_files(invocation);
    if (!args) return;
    events::ScanProgressCallback progress(invocation.context().events, events::name::duplicate_files_progress);
    answer_blocking(invocation, [args = std::move(*args), progress = std::move(progress),
                                 emitter = invocation.context().events]() mutable
                        -> core::shared::Result<duplicates::DuplicateFileScanResult> {
        // Both callbacks (and the application handle they hold) live as long as the scan.
        return duplicates::find_duplicates(
            duplicates::process_scan_services(platform_ports().scan_platform()), args.roots, args.minimum_bytes,
            [&progress](const core::shared::progress::OperationProgress& payload) { progress(payload); },
            [&emitter](const duplicates::DuplicateFilesGroupsEvent& batch) {
                if (emitter) events::emit(*emitter, events::name::duplicate_files_groups, batch);
            });
    });
}

// The page's failures are plain texts, reported as "operationFailed".
void get_duplicate_file_groups(Invocation& invocation) {
    auto args = decode_get_duplicate_file_groups(invocation);
    if (!args) return;
    answer_blocking(invocation, [args = *args] {
        return duplicates::session::process_store().page(args.scan_id, args.offset, args.limit);
    });
}

void delete_duplicate_files_permanently(Invocation& invocation) {
    auto args = decode_delete_duplicate_files(invocation);
    if (!args) return;
    answer_blocking(invocation, [args = std::move(*args)]() -> core::shared::Result<nlohmann::ordered_json> {
        auto services = duplicates::process_deletion_services(platform_ports().files);
        auto result = duplicates::delete_permanently(services, args.scan_id, args.candidates);
        if (!result) return std::unexpected(std::move(result.error()));
        return core::storage::permanent_delete::to_json(*result);
    });
}

void open_duplicate_file_entry(Invocation& invocation) {
    auto args = file_manager::decode_scan_entry(invocation);
    if (!args) return;
    // Resolved on the task itself: one lookup under the session's lock.
    auto path = duplicates::resolve_entry_path(duplicates::session::process_store(), args->scan_id, args->selected_path);
    if (!path) return invocation.fail(error::core_error_to_command_error(invocation.command(), std::move(path.error())));
    file_manager::open_scan_entry(invocation, file_manager::domain::duplicate_files, args->scan_id,
                                  core::filesystem::WindowsPath(std::move(*path)));
}

}  // namespace quillfern::app::commands::duplicate_files
