#include "app/commands/duplicate_files.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/file_manager.hpp"
#include "app/commands/unavailable.hpp"
#include "core/storage/duplicates/models_json.hpp"
#include "core/storage/duplicates/service.hpp"
#include "platform/contracts/windows_platform.hpp"

namespace quillfern::app::commands::duplicate_files {

void from_json(const nlohmann::json& value, PermanentDeleteCandidate& out) {
    decode::RecordReader record(value, "PermanentDeleteCandidate", {"path", "expectedBytes", "expectedModifiedAtMs"},
                                decode::UnknownKeys::Skip);
    record.field(out.path);
    record.field(out.expected_bytes);
    record.optional_field(out.expected_modified_at_ms);
}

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
                        -> core::shared::Result<core::storage::duplicates::DuplicateFileScanResult> {
        const auto& platform = platform::contracts::windows_platform();
        // Both callbacks (and the application handle they hold) live as long as the scan.
        return core::storage::duplicates::find_duplicates(
            core::storage::duplicates::process_scan_services({platform, platform}), args.roots, args.minimum_bytes,
            [&progress](const core::shared::progress::OperationProgress& payload) { progress(payload); },
            [&emitter](const core::storage::duplicates::DuplicateFilesGroupsEvent& batch) {
                if (emitter) events::emit(*emitter, events::name::duplicate_files_groups, batch);
            });
    });
}

void get_duplicate_file_groups(Invocation& invocation) {
    if (!decode_get_duplicate_file_groups(invocation)) return;
    unavailable::answer(invocation);
}

void delete_duplicate_files_permanently(Invocation& invocation) {
    if (!decode_delete_duplicate_files(invocation)) return;
    unavailable::answer(invocation);
}

void open_duplicate_file_entry(Invocation& invocation) {
    if (!file_manager::decode_scan_entry(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::duplicate_files
