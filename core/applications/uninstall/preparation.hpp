#pragma once
// Batch preparation: the user's choice on the uninstall catalogue checked, each chosen entry
// inspected through the native registration probe, planned from its inspection, and the batch
// plan returned with its dry-run preview. One "application_preparation" operation per call.
#include "core/applications/uninstall/plan.hpp"
#include "core/applications/uninstall/results.hpp"
#include "core/applications/uninstall/running_uninstallers.hpp"
#include "core/applications/uninstall/scan.hpp"
#include "core/shared/error.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <vector>

namespace quillfern::core::shared::operation {
class OperationCoordinator;
}
namespace quillfern::core::applications {
class ApplicationPort;
}

namespace quillfern::core::applications::uninstall {

// The command's answer, {plan, preview} in this order.
struct ApplicationUninstallPreparation {
    ApplicationUninstallBatchPlan plan;
    ApplicationUninstallBatchResult preview;
};
constexpr auto wire_table(std::type_identity<ApplicationUninstallPreparation>) {
    using R = ApplicationUninstallPreparation;
    return shared::record("ApplicationUninstallPreparation", shared::field("plan", &R::plan), shared::field("preview", &R::preview));
}

// The batch plan and the inspection of each plan, in the batch's plan order.
struct PlannedApplications {
    ApplicationUninstallBatchPlan batch;
    std::vector<ApplicationUninstallInspection> inspections;
};

using Instant = std::chrono::steady_clock::time_point;

// The refusals of a batch with nothing to uninstall: no application, or an application with none
// of its parts chosen; and of one with more applications than a batch takes. Preparing such a
// batch answers InvalidInput (the command gives the screen the reason "nothingToUninstall", or
// "tooManyApplications").
inline constexpr std::string_view no_applications_message = "application uninstall batch contains no applications";
inline constexpr std::string_view no_components_message = "application uninstall batch selection names no components";
inline constexpr std::string_view too_many_applications_message = "application uninstall batch contains too many applications";
// A selection the catalogue cannot hold as it is: an id that is blank or padded, an application chosen
// twice, or a component chosen twice for one application. Refused for good, with the reason
// NotInScan or RepeatedSelection; so are an application or a component the catalogue does not hold.
inline constexpr std::string_view invalid_selection_message = "application uninstall batch selection is invalid";
inline constexpr std::string_view repeated_application_message = "application uninstall batch selection names an application twice";
inline constexpr std::string_view repeated_component_message = "application uninstall batch selection names a component twice";
inline constexpr std::string_view unknown_candidate_message = "application uninstall candidate is unavailable";
inline constexpr std::string_view unknown_component_prefix = "application uninstall component is unavailable: ";
// Count, then blank, padded, repeated or empty parts; no length limits (the plan checks have them).
std::expected<void, PlanFailure> validate_batch_selection(const std::vector<ApplicationUninstallBatchSelection>& selections);

namespace windows {

// 64 lower-case hex digits over the registration's kind, fields and size, bound to the entry.
std::string native_fingerprint(std::string_view application_id, const NativeUninstaller& component);

// Probes the entry's registration and describes its one native-installer component. A platform
// error that is not a probe answer (an operation this build cannot perform) gives its own message.
std::expected<ApplicationUninstallInspection, PlanFailure> inspect_native_component(const ApplicationPort& platform,
                                                                                  const ApplicationUninstallCandidate& candidate,
                                                                                  const std::string& catalog_revision,
                                                                                  Instant started);

}  // namespace windows

namespace plan {
std::expected<ApplicationUninstallPlan, PlanFailure> plan_from_inspection(const ApplicationUninstallInspection& inspection,
                                                                          const std::vector<std::string>& component_ids);
}

std::expected<PlannedApplications, PlanFailure> plan_application(const ApplicationPort& platform,
                                                                 const std::vector<ApplicationUninstallBatchSelection>& selections,
                                                                 const ApplicationUninstallCatalog& catalog);

// Plans, previews and writes "application_uninstall_batch_prepared".
std::expected<ApplicationUninstallPreparation, PlanFailure> build_batch_plan(
    const ApplicationPort& platform, std::uint64_t operation_id, const std::vector<ApplicationUninstallBatchSelection>& selections,
    const ApplicationUninstallCatalog& catalog, Instant started);

// Preparation from a cached catalogue. A selected application whose uninstaller, started earlier by
// this process, still runs (listed in `running`) is refused: OperationBusy, reason UninstallerRunning.
shared::Result<ApplicationUninstallPreparation> prepare_batch(shared::operation::OperationCoordinator& coordinator,
                                                              const ApplicationPort& platform,
                                                              const std::vector<ApplicationUninstallBatchSelection>& selections,
                                                              const ApplicationUninstallCatalog& catalog,
                                                              const RunningUninstallers* running = nullptr);
// Preparation with a fresh catalogue scan (no progress events); the catalogue is not kept.
shared::Result<ApplicationUninstallPreparation> prepare_batch_rescanning(
    shared::operation::OperationCoordinator& coordinator, const CatalogScanServices& services,
    const std::vector<ApplicationUninstallBatchSelection>& selections, const RunningUninstallers* running = nullptr);

}  // namespace quillfern::core::applications::uninstall
