#pragma once
// Application commands: application icons, the uninstall catalogue, closing running applications,
// uninstall batches and leftovers. The records below are the wire forms the web UI sends back.
#include "app/commands/invocation.hpp"
#include "core/applications/leftovers/service.hpp"
#include "core/applications/process_control.hpp"
#include "core/applications/uninstall/close.hpp"
#include "core/applications/uninstall/plan.hpp"
#include "core/applications/uninstall/preparation.hpp"
#include "core/history/settling.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"
#include "app/services/application_icon/decode.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::applications {

// How running applications are closed (core/applications/process_control.hpp).
using core::applications::ApplicationCloseMode;

// Strict: exactly these keys (or a 2-element array).
using core::applications::uninstall::ApplicationUninstallCloseRequest;

// One reviewed leftover candidate. Strict (core/applications/leftovers/service.hpp).
using core::applications::leftovers::ApplicationLeftoverPlanItem;

// The selection and plan records (core/applications/uninstall/plan.hpp): strict readers; the
// limits and digests are checked by the core's validation, not by reading.
using core::applications::uninstall::ApplicationUninstallBatchPlan;
using core::applications::uninstall::ApplicationUninstallBatchSelection;
using core::applications::uninstall::ApplicationUninstallComponentKind;
using core::applications::uninstall::ApplicationUninstallPlan;
using core::applications::uninstall::ApplicationUninstallPlanItem;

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
// The body of prepare_application_uninstall_batch: the cached catalogue when its revision is the
// given one, else a fresh scan (not stored).
core::shared::Result<core::applications::uninstall::ApplicationUninstallPreparation> prepare_from_cached_catalog(
    const std::vector<ApplicationUninstallBatchSelection>& selections, std::string_view catalog_revision);
void prepare_application_uninstall_batch(Invocation& invocation);
void execute_application_uninstall_batch(Invocation& invocation);

// How the settling tells the web UI an event ("application-uninstall-settled").
using SettledEmit = std::function<void(std::string_view event, std::string payload)>;

// At start: the uninstall batches an earlier run left interrupted are settled with what the
// machine shows their started uninstallers did (core/applications/uninstall/interrupted_batch.hpp),
// under the start's settling. From then on, every batch whose uninstaller was left running is
// settled on the blocking pool once that uninstaller has ended (a cancelled batch's, or one an
// earlier run started). Each settling that stored a record is told through `emit` as
// "application-uninstall-settled" with {"settledRecordCount": n}: the applications and the history
// it read have changed.
void settle_interrupted_uninstalls(const core::history::InterruptedSettling& settling, SettledEmit emit);

}  // namespace quillfern::app::commands::applications
