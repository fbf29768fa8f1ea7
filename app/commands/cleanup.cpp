#include "app/commands/cleanup.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::cleanup {

using decode::RecordReader;
using decode::UnknownKeys;

void from_json(const nlohmann::json& value, CleanupApplicationCloseRequest& out) {
    RecordReader record(value, "CleanupApplicationCloseRequest", {"ruleIds", "mode"}, UnknownKeys::Reject);
    record.field(out.rule_ids);
    record.field(out.mode);
}

std::optional<ScanCleanupCandidatesArgs> decode_scan_cleanup_candidates(Invocation& invocation) {
    ArgumentReader args(invocation);
    ScanCleanupCandidatesArgs decoded{args.optional<CleanupScanScope>("scanScope")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<ExecuteCleanupArgs> decode_execute_cleanup(Invocation& invocation) {
    ArgumentReader args(invocation);
    ExecuteCleanupArgs decoded{args.required<CleanupRequest>("request"), args.optional<CleanupScanScope>("scanScope"),
                               args.required<std::string>("deepCleanupOperationId")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<CloseCleanupApplicationsArgs> decode_close_cleanup_applications(Invocation& invocation) {
    ArgumentReader args(invocation);
    CloseCleanupApplicationsArgs decoded{args.required<CleanupApplicationCloseRequest>("request")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

void scan_cleanup_candidates(Invocation& invocation) {
    if (!decode_scan_cleanup_candidates(invocation)) return;
    unavailable::answer(invocation);
}

void execute_cleanup(Invocation& invocation) {
    if (!decode_execute_cleanup(invocation)) return;
    unavailable::answer(invocation);
}

void close_cleanup_applications(Invocation& invocation) {
    if (!decode_close_cleanup_applications(invocation)) return;
    unavailable::answer(invocation);
}

void scan_windows_previous_installations_with_privileges(Invocation& invocation) { unavailable::answer(invocation); }

}  // namespace quillfern::app::commands::cleanup
