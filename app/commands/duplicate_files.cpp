#include "app/commands/duplicate_files.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/file_manager.hpp"
#include "app/commands/unavailable.hpp"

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
    if (!decode_find_duplicate_files(invocation)) return;
    unavailable::answer(invocation);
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
