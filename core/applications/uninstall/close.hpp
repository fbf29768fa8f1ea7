#pragma once
// Closing running applications from the reviewed uninstall catalogue: the chosen entries are
// checked against the catalogue, turned into process targets and closed through process control
// under an "application_close" operation; entries whose processes are all gone get back the
// capability of an entry that is not running.
#include "core/applications/process_control.hpp"
#include "core/applications/uninstall/catalog.hpp"
#include "core/shared/error.hpp"

#include <string>
#include <vector>

namespace quillfern::core::shared::operation {
class OperationCoordinator;
}
namespace quillfern::core::applications {
class ApplicationPort;
}

namespace quillfern::core::applications::uninstall {

struct ApplicationUninstallCloseRequest {
    std::vector<std::string> application_ids;
    ApplicationCloseMode mode = ApplicationCloseMode::Graceful;
};

constexpr auto wire_table(std::type_identity<ApplicationUninstallCloseRequest>) {
    using R = ApplicationUninstallCloseRequest;
    return shared::record("ApplicationUninstallCloseRequest", shared::field("applicationIds", &R::application_ids),
                          shared::field("mode", &R::mode))
        .refusing_unknown();
}

struct ApplicationUninstallCloseResponse {
    process_control::ApplicationCloseResult close_result;
    ApplicationUninstallCatalog catalog;
};

constexpr auto wire_table(std::type_identity<ApplicationUninstallCloseResponse>) {
    using R = ApplicationUninstallCloseResponse;
    return shared::record("ApplicationUninstallCloseResponse", shared::field("closeResult", &R::close_result),
                          shared::field("catalog", &R::catalog));
}

// By image path when the entry records executables; else by its running names, its name and its
// primary identifier, sorted ignoring ASCII case with equal neighbours collapsed.
process_control::ApplicationCloseTarget close_target_for_candidate(const ApplicationUninstallCandidate& candidate);

// Entries of completed targets with nothing left running that were "applicationRunning" lose
// their running names and get their idle capability back; the counts are recounted.
void apply_close_result(ApplicationUninstallCatalog& catalog, const std::vector<process_control::ApplicationCloseTargetResult>& targets);

// Checks in order (the first failure ends the call, nothing closed): the operation begins, the
// catalogue is actionable, the ids are a non-empty set, each id is in the catalogue and was running
// in it; then closes and updates `catalog` in place.
shared::Result<process_control::ApplicationCloseResult> close_catalog_applications(
    shared::operation::OperationCoordinator& coordinator, const ApplicationPort& platform,
    const ApplicationUninstallCloseRequest& request, ApplicationUninstallCatalog& catalog);

}  // namespace quillfern::core::applications::uninstall
