#pragma once
// Application commands: application icons, the uninstall catalogue, closing running applications,
// uninstall batches and leftovers. The records below are the wire forms the web UI sends back.
#include "app/commands/invocation.hpp"
#include "app/services/application_icon/decode.hpp"
#include "core/applications/process_control_json.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::applications {

// How running applications are closed (core/applications/process_control.hpp).
using core::applications::ApplicationCloseMode;

// Strict: exactly these keys (or a 2-element array).
struct ApplicationUninstallCloseRequest {
    std::vector<std::string> application_ids;
    ApplicationCloseMode mode = ApplicationCloseMode::Graceful;
};
void from_json(const nlohmann::json& value, ApplicationUninstallCloseRequest& out);

// One reviewed leftover candidate. Strict.
struct ApplicationLeftoverPlanItem {
    std::string candidate_id;
    std::uint64_t expected_bytes = 0;
    std::uint64_t expected_file_count = 0;
    std::string expected_snapshot_fingerprint;
};
void from_json(const nlohmann::json& value, ApplicationLeftoverPlanItem& out);

// One selected application with its chosen components. Strict.
struct ApplicationUninstallBatchSelection {
    std::string application_id;
    std::vector<std::string> component_ids;
};
void from_json(const nlohmann::json& value, ApplicationUninstallBatchSelection& out);

enum class ApplicationUninstallComponentKind : std::uint8_t {
    ApplicationBinary, NativeInstaller, Cache, ApplicationSupport, Preferences, Logs, SavedState, SandboxContainer,
    WebData,
};
std::string_view wire_name(ApplicationUninstallComponentKind kind);
void from_json(const nlohmann::json& value, ApplicationUninstallComponentKind& out);

// The plan records as the web UI holds them and sends them back whole. Strict.
struct ApplicationUninstallPlanItem {
    std::string component_id;
    ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::NativeInstaller;
    std::uint64_t expected_bytes = 0;
    std::uint64_t expected_file_count = 0;
    std::string expected_snapshot_fingerprint;
};
void from_json(const nlohmann::json& value, ApplicationUninstallPlanItem& out);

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
void from_json(const nlohmann::json& value, ApplicationUninstallPlan& out);

struct ApplicationUninstallBatchPlan {
    std::uint32_t schema_version = 0;
    std::string batch_id;
    std::string batch_hash;
    std::uint64_t created_at_ms = 0;
    std::string catalog_revision;
    std::vector<ApplicationUninstallPlan> plans;
    std::uint64_t expected_bytes = 0;
};
void from_json(const nlohmann::json& value, ApplicationUninstallBatchPlan& out);

struct GetApplicationIconsArgs {
    std::vector<std::string> paths;
};
struct CloseUninstallApplicationsArgs {
    ApplicationUninstallCloseRequest request;
    std::string catalog_revision;
};
struct ExecuteLeftoversArgs {
    std::vector<ApplicationLeftoverPlanItem> reviewed_items;
    bool dry_run = false;
    std::string deep_cleanup_operation_id;
};
struct PrepareUninstallBatchArgs {
    std::vector<ApplicationUninstallBatchSelection> selections;
    std::string catalog_revision;
};
struct ExecuteUninstallBatchArgs {
    ApplicationUninstallBatchPlan plan;
    bool dry_run = false;
    std::string authorization_prompt;
};
std::optional<GetApplicationIconsArgs> decode_get_application_icons(Invocation& invocation);
std::optional<CloseUninstallApplicationsArgs> decode_close_uninstall_applications(Invocation& invocation);
std::optional<ExecuteLeftoversArgs> decode_execute_leftovers(Invocation& invocation);
std::optional<PrepareUninstallBatchArgs> decode_prepare_uninstall_batch(Invocation& invocation);
std::optional<ExecuteUninstallBatchArgs> decode_execute_uninstall_batch(Invocation& invocation);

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
