#include "app/commands/applications.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"

namespace quillfern::app::commands::applications {

namespace {

using decode::RecordReader;
using decode::UnknownKeys;

const std::vector<std::string_view> component_kind_names = {
    "applicationBinary", "nativeInstaller", "cache", "applicationSupport", "preferences",
    "logs", "savedState", "sandboxContainer", "webData",
};

}  // namespace

std::string_view wire_name(ApplicationUninstallComponentKind kind) {
    return component_kind_names[static_cast<std::size_t>(kind)];
}

void from_json(const nlohmann::json& value, ApplicationUninstallComponentKind& out) {
    decode::read_enum(value, component_kind_names, out);
}

void from_json(const nlohmann::json& value, ApplicationUninstallCloseRequest& out) {
    RecordReader record(value, "ApplicationUninstallCloseRequest", {"applicationIds", "mode"}, UnknownKeys::Reject);
    record.field(out.application_ids);
    record.field(out.mode);
}

void from_json(const nlohmann::json& value, ApplicationLeftoverPlanItem& out) {
    RecordReader record(value, "ApplicationLeftoverPlanItem",
                        {"candidateId", "expectedBytes", "expectedFileCount", "expectedSnapshotFingerprint"},
                        UnknownKeys::Reject);
    record.field(out.candidate_id);
    record.field(out.expected_bytes);
    record.field(out.expected_file_count);
    record.field(out.expected_snapshot_fingerprint);
}

void from_json(const nlohmann::json& value, ApplicationUninstallBatchSelection& out) {
    RecordReader record(value, "ApplicationUninstallBatchSelection", {"applicationId", "componentIds"},
                        UnknownKeys::Reject);
    record.field(out.application_id);
    record.field(out.component_ids);
}

void from_json(const nlohmann::json& value, ApplicationUninstallPlanItem& out) {
    RecordReader record(value, "ApplicationUninstallPlanItem",
                        {"componentId", "kind", "expectedBytes", "expectedFileCount", "expectedSnapshotFingerprint"},
                        UnknownKeys::Reject);
    record.field(out.component_id);
    record.field(out.kind);
    record.field(out.expected_bytes);
    record.field(out.expected_file_count);
    record.field(out.expected_snapshot_fingerprint);
}

void from_json(const nlohmann::json& value, ApplicationUninstallPlan& out) {
    RecordReader record(value, "ApplicationUninstallPlan",
                        {"schemaVersion", "planId", "planHash", "createdAtMs", "applicationId", "catalogRevision",
                         "items", "expectedBytes"},
                        UnknownKeys::Reject);
    record.field(out.schema_version);
    record.field(out.plan_id);
    record.field(out.plan_hash);
    record.field(out.created_at_ms);
    record.field(out.application_id);
    record.field(out.catalog_revision);
    record.field(out.items);
    record.field(out.expected_bytes);
}

void from_json(const nlohmann::json& value, ApplicationUninstallBatchPlan& out) {
    RecordReader record(value, "ApplicationUninstallBatchPlan",
                        {"schemaVersion", "batchId", "batchHash", "createdAtMs", "catalogRevision", "plans",
                         "expectedBytes"},
                        UnknownKeys::Reject);
    record.field(out.schema_version);
    record.field(out.batch_id);
    record.field(out.batch_hash);
    record.field(out.created_at_ms);
    record.field(out.catalog_revision);
    record.field(out.plans);
    record.field(out.expected_bytes);
}

std::optional<GetApplicationIconsArgs> decode_get_application_icons(Invocation& invocation) {
    ArgumentReader args(invocation);
    GetApplicationIconsArgs decoded{args.required<std::vector<std::string>>("paths")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<CloseUninstallApplicationsArgs> decode_close_uninstall_applications(Invocation& invocation) {
    ArgumentReader args(invocation);
    CloseUninstallApplicationsArgs decoded{args.required<ApplicationUninstallCloseRequest>("request"),
                                           args.required<std::string>("catalogRevision")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<ExecuteLeftoversArgs> decode_execute_leftovers(Invocation& invocation) {
    ArgumentReader args(invocation);
    ExecuteLeftoversArgs decoded{args.required<std::vector<ApplicationLeftoverPlanItem>>("reviewedItems"),
                                 args.required<bool>("dryRun"), args.required<std::string>("deepCleanupOperationId")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<PrepareUninstallBatchArgs> decode_prepare_uninstall_batch(Invocation& invocation) {
    ArgumentReader args(invocation);
    PrepareUninstallBatchArgs decoded{args.required<std::vector<ApplicationUninstallBatchSelection>>("selections"),
                                      args.required<std::string>("catalogRevision")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

std::optional<ExecuteUninstallBatchArgs> decode_execute_uninstall_batch(Invocation& invocation) {
    ArgumentReader args(invocation);
    ExecuteUninstallBatchArgs decoded{args.required<ApplicationUninstallBatchPlan>("plan"),
                                      args.required<bool>("dryRun"), args.required<std::string>("authorizationPrompt")};
    if (!args.finish(invocation)) return std::nullopt;
    return decoded;
}

void get_application_icons(Invocation& invocation) {
    if (!decode_get_application_icons(invocation)) return;
    unavailable::answer(invocation);
}

void scan_application_uninstall_catalog(Invocation& invocation) { unavailable::answer(invocation); }

void close_application_uninstall_applications(Invocation& invocation) {
    if (!decode_close_uninstall_applications(invocation)) return;
    unavailable::answer(invocation);
}

void scan_application_leftovers(Invocation& invocation) { unavailable::answer(invocation); }

void execute_application_leftovers(Invocation& invocation) {
    if (!decode_execute_leftovers(invocation)) return;
    unavailable::answer(invocation);
}

void prepare_application_uninstall_batch(Invocation& invocation) {
    if (!decode_prepare_uninstall_batch(invocation)) return;
    unavailable::answer(invocation);
}

void execute_application_uninstall_batch(Invocation& invocation) {
    if (!decode_execute_uninstall_batch(invocation)) return;
    unavailable::answer(invocation);
}

}  // namespace quillfern::app::commands::applications
