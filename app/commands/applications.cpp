#include "app/commands/applications.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/unavailable.hpp"
#include "app/services/application_icon/resolve.hpp"
#include "app/shell/app_dirs.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/machine.hpp"

#include <nlohmann/json.hpp>

#include <chrono>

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

namespace {

// The cache folder: the application's local data directory, then "cache" and "application-icons".
std::optional<std::filesystem::path> application_icon_cache_directory() {
    auto local = shell::local_app_data_dir();
    if (!local) {
        core::log::warn(log_target, "application_icon_cache_path_unavailable error={}", local.error());
        return std::nullopt;
    }
    return *local / "cache" / "application-icons";
}

}  // namespace

std::string serialize_application_icons(const std::vector<services::application_icon::ApplicationIcon>& icons) {
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    for (const auto& icon : icons) answer.push_back({{"path", icon.path}, {"dataUrl", icon.data_url}});
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

void get_application_icons(Invocation& invocation) {
    auto args = decode_get_application_icons(invocation);
    if (!args) return;
    namespace application_icon = services::application_icon;
    const std::size_t requested = std::min(args->paths.size(), application_icon::path_limit);
    auto directory = application_icon_cache_directory();
    const auto started = std::chrono::steady_clock::now();
    error::run_blocking(
        invocation.command(),
        [paths = std::move(args->paths), directory = std::move(directory)]() -> error::CommandResult<application_icon::ApplicationIconResolution> {
            return application_icon::resolve_icons(*platform::win32::files(), paths, directory);
        },
        [invocation = std::move(invocation), requested, started](error::CommandResult<application_icon::ApplicationIconResolution> outcome) mutable {
            if (!outcome) {
                invocation.fail(std::move(outcome.error()));
                return;
            }
            const auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
            core::log::info(log_target, "application_icons_loaded requested={} resolved={} cache_hits={} decoded={} elapsed_ms={}", requested,
                            outcome->icons.size(), outcome->cache_hits, outcome->decoded, elapsed);
            std::string body;
            try {
                body = serialize_application_icons(outcome->icons);
            } catch (const std::exception& failure) {
                invocation.reject(failure.what());
                return;
            }
            invocation.succeed(std::move(body));
        });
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
