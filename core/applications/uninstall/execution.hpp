#pragma once
// Executing an uninstall batch that a preparation produced and the web UI sent back whole: the
// plan re-validated, one "applications" operation, the catalogue re-scanned, every application
// preflighted against it, then either the previews returned (dry run) or each application's native
// uninstaller run in turn on its wait thread, the batch recorded in the history, progress sent as
// "application-uninstall-execution-progress" and one batch result returned.
#include "core/applications/uninstall/native_wait.hpp"
#include "core/applications/uninstall/plan.hpp"
#include "core/applications/uninstall/close.hpp"
#include "core/applications/uninstall/progress.hpp"
#include "core/applications/uninstall/results.hpp"
#include "core/applications/uninstall/running_uninstallers.hpp"
#include "core/applications/uninstall/scan.hpp"
#include "core/shared/error.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <stop_token>
#include <string_view>

namespace quillfern::core::shared::operation {
class OperationCoordinator;
}
namespace quillfern::core::history {
class HistoryStore;
}

namespace quillfern::core::applications::uninstall {

// One application plan checked against the fresh catalogue before any application is executed.
struct ApplicationUninstallPreflight {
    std::optional<ApplicationUninstallInspection> inspection;  // none: the preflight blocked it
    ApplicationUninstallApplicationResult result;              // the preview, or the blocking failure
    std::optional<process_control::ApplicationCloseTarget> process_target;  // none: not in the catalogue
};

// The catalogue scan the batch repeats at its start (the commands' scan, not stored).
using CatalogRescan = std::function<shared::Result<ApplicationUninstallCatalog>(const CatalogScanRequest&)>;

struct UninstallExecutionServices {
    shared::operation::OperationCoordinator& coordinator;
    const ApplicationPort& applications;  // registration probes and process snapshots
    windows::NativeUninstallRunner run_native_uninstall;
    CatalogRescan rescan;
    const history::HistoryStore& history;
    // Wall-clock milliseconds since the Unix epoch; the system clock when empty.
    std::function<std::uint64_t()> now_ms;
    // The uninstallers this process started that may still run (the process's list); none: not
    // kept, for callers that never run two batches of one application.
    RunningUninstallers* running_uninstallers = nullptr;
    // Tells, after an uninstaller nobody waits for any more has ended, whether its registration is gone.
    windows::NativeRegistrationProbe probe_registration;
};

// Fails only when the catalogue has no revision ("application uninstall catalog revision is
// unavailable"); every other problem is the preflight's failure result. An application whose
// uninstaller, started earlier by this process, still runs fails with "externalUninstallerContinuing".
std::expected<ApplicationUninstallPreflight, PlanFailure> preflight_application(const ApplicationPort& applications,
                                                                                const ApplicationUninstallPlan& plan,
                                                                                const ApplicationUninstallCatalog& catalog,
                                                                                std::chrono::steady_clock::time_point started,
                                                                                const RunningUninstallers* running = nullptr);

// Called right before an application's uninstaller starts, with the actions its result holds
// once the uninstaller completes: true once the application is on record as started; false when
// the user cancelled first, and the uninstaller is not started.
using UninstallerStarting = std::function<bool(const std::vector<ApplicationUninstallActionResult>& actions)>;

// One application of a real run; never fails. Every result has `dryRun` false. `starting`, when
// given, is called before the uninstaller runs (not when the application fails before that); the
// application is cancelled, its uninstaller never started, when it answers false.
ApplicationUninstallApplicationResult execute_application(const UninstallExecutionServices& services,
                                                          const ApplicationUninstallPlan& plan,
                                                          const ApplicationUninstallPreflight& preflight, std::stop_token cancelled,
                                                          const UninstallerStarting& starting = {});

// The command's body. `authorization_prompt` is required by the command and not used here.
shared::Result<ApplicationUninstallBatchResult> execute_batch(const UninstallExecutionServices& services,
                                                              const ApplicationUninstallBatchPlan& batch, bool dry_run,
                                                              std::string_view authorization_prompt,
                                                              const UninstallProgressSink& progress);

}  // namespace quillfern::core::applications::uninstall
