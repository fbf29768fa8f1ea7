#pragma once
// Application commands: application icons, the uninstall catalogue, closing running applications,
// uninstall batches and leftovers. The records below are the wire forms the web UI sends back.
#include "app/commands/invocation.hpp"
#include "core/applications/process_control.hpp"
#include "core/applications/uninstall/close.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"
#include "app/services/application_icon/decode.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::applications {

// How running applications are closed (core/applications/process_control.hpp).
using core::applications::ApplicationCloseMode;

// Strict: exactly these keys (or a 2-element array).
using core::applications::uninstall::ApplicationUninstallCloseRequest;

// One reviewed leftover candidate. Strict.
struct ApplicationLeftoverPlanItem {
    std::string candidate_id;
    std::uint64_t expected_bytes = 0;
    std::uint64_t expected_file_count = 0;
    std::string expected_snapshot_fingerprint;
};
constexpr auto wire_table(std::type_identity<ApplicationLeftoverPlanItem>) {
    using R = ApplicationLeftoverPlanItem;
    using core::shared::field;
    return core::shared::record("ApplicationLeftoverPlanItem", field("candidateId", &R::candidate_id), field("expectedBytes", &R::expected_bytes), field("expectedFileCount", &R::expected_file_count), field("expectedSnapshotFingerprint", &R::expected_snapshot_fingerprint)).refusing_unknown();
}

// One selected application with its chosen components. Strict.
struct ApplicationUninstallBatchSelection {
    std::string application_id;
    std::vector<std::string> component_ids;
};
constexpr auto wire_table(std::type_identity<ApplicationUninstallBatchSelection>) {
    using R = ApplicationUninstallBatchSelection;
    using core::shared::field;
    return core::shared::record("ApplicationUninstallBatchSelection", field("applicationId", &R::application_id), field("componentIds", &R::component_ids)).refusing_unknown();
}

enum class ApplicationUninstallComponentKind : std::uint8_t {
    ApplicationBinary, NativeInstaller, Cache, ApplicationSupport, Preferences, Logs, SavedState, SandboxContainer,
    WebData,
};

// The plan records as the web UI holds them and sends them back whole. Strict.
struct ApplicationUninstallPlanItem {
    std::string component_id;
    ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::NativeInstaller;
    std::uint64_t expected_bytes = 0;
    std::uint64_t expected_file_count = 0;
    std::string expected_snapshot_fingerprint;
};
constexpr auto wire_table(std::type_identity<ApplicationUninstallPlanItem>) {
    using R = ApplicationUninstallPlanItem;
    using core::shared::field;
    return core::shared::record("ApplicationUninstallPlanItem", field("componentId", &R::component_id), field("kind", &R::kind), field("expectedBytes", &R::expected_bytes), field("expectedFileCount", &R::expected_file_count), field("expectedSnapshotFingerprint", &R::expected_snapshot_fingerprint)).refusing_unknown();
}

struct ApplicationUninstallPlan {
    std::uint32_t schema_version = 0;
    std::string plan_id;
    std::string plan_hash;
    std::uint64_t created_at_ms = 0;
    std::string application_id;
    std::string catalog_revision;
    std::vector<ApplicationUninstallPlanItem> items;
    std::uint64_t expected_bytes = 0;
};
constexpr auto wire_table(std::type_identity<ApplicationUninstallPlan>) {
    using R = ApplicationUninstallPlan;
    using core::shared::field;
    return core::shared::record("ApplicationUninstallPlan", field("schemaVersion", &R::schema_version), field("planId", &R::plan_id), field("planHash", &R::plan_hash), field("createdAtMs", &R::created_at_ms), field("applicationId", &R::application_id), field("catalogRevision", &R::catalog_revision), field("items", &R::items), field("expectedBytes", &R::expected_bytes)).refusing_unknown();
}

struct ApplicationUninstallBatchPlan {
    std::uint32_t schema_version = 0;
    std::string batch_id;
    std::string batch_hash;
    std::uint64_t created_at_ms = 0;
    std::string catalog_revision;
    std::vector<ApplicationUninstallPlan> plans;
    std::uint64_t expected_bytes = 0;
};
constexpr auto wire_table(std::type_identity<ApplicationUninstallBatchPlan>) {
    using R = ApplicationUninstallBatchPlan;
    using core::shared::field;
    return core::shared::record("ApplicationUninstallBatchPlan", field("schemaVersion", &R::schema_version), field("batchId", &R::batch_id), field("batchHash", &R::batch_hash), field("createdAtMs", &R::created_at_ms), field("catalogRevision", &R::catalog_revision), field("plans", &R::plans), field("expectedBytes", &R::expected_bytes)).refusing_unknown();
}

struct GetApplicationIconsArgs {
    std::vector<std::string> paths;
};
constexpr auto wire_table(std::type_identity<GetApplicationIconsArgs>) {
    using R = GetApplicationIconsArgs;
    using core::shared::field;
    return core::shared::record("GetApplicationIconsArgs", field("paths", &R::paths));
}
struct CloseUninstallApplicationsArgs {
    ApplicationUninstallCloseRequest request;
    std::string catalog_revision;
};
constexpr auto wire_table(std::type_identity<CloseUninstallApplicationsArgs>) {
    using R = CloseUninstallApplicationsArgs;
    using core::shared::field;
    return core::shared::record("CloseUninstallApplicationsArgs", field("request", &R::request), field("catalogRevision", &R::catalog_revision));
}
struct ExecuteLeftoversArgs {
    std::vector<ApplicationLeftoverPlanItem> reviewed_items;
    bool dry_run = false;
    std::string deep_cleanup_operation_id;
};
constexpr auto wire_table(std::type_identity<ExecuteLeftoversArgs>) {
    using R = ExecuteLeftoversArgs;
    using core::shared::field;
    return core::shared::record("ExecuteLeftoversArgs", field("reviewedItems", &R::reviewed_items), field("dryRun", &R::dry_run), field("deepCleanupOperationId", &R::deep_cleanup_operation_id));
}
struct PrepareUninstallBatchArgs {
    std::vector<ApplicationUninstallBatchSelection> selections;
    std::string catalog_revision;
};
constexpr auto wire_table(std::type_identity<PrepareUninstallBatchArgs>) {
    using R = PrepareUninstallBatchArgs;
    using core::shared::field;
    return core::shared::record("PrepareUninstallBatchArgs", field("selections", &R::selections), field("catalogRevision", &R::catalog_revision));
}
struct ExecuteUninstallBatchArgs {
    ApplicationUninstallBatchPlan plan;
    bool dry_run = false;
    std::string authorization_prompt;
};
constexpr auto wire_table(std::type_identity<ExecuteUninstallBatchArgs>) {
    using R = ExecuteUninstallBatchArgs;
    using core::shared::field;
    return core::shared::record("ExecuteUninstallBatchArgs", field("plan", &R::plan), field("dryRun", &R::dry_run), field("authorizationPrompt", &R::authorization_prompt));
}

inline constexpr std::string_view log_target = "quillfern_lib::commands::applications";

// The answer of get_application_icons: [{"path", "dataUrl"}, ...], compact.
std::string serialize_application_icons(const std::vector<services::application_icon::ApplicationIcon>& icons);

void get_application_icons(Invocation& invocation);
void scan_application_uninstall_catalog(Invocation& invocation);
void close_application_uninstall_applications(Invocation& invocation);
void scan_application_leftovers(Invocation& invocation);
void execute_application_leftovers(Invocation& invocation);
void prepare_application_uninstall_batch(Invocation& invocation);
void execute_application_uninstall_batch(Invocation& invocation);

}  // namespace quillfern::app::commands::applications

template <>
struct quillfern::core::shared::WireNames<quillfern::app::commands::applications::ApplicationUninstallComponentKind> {
    static constexpr std::array<std::string_view, 9> names{
        "applicationBinary", "nativeInstaller", "cache", "applicationSupport", "preferences",
        "logs", "savedState", "sandboxContainer", "webData",
    };
};
