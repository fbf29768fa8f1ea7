/*
 * Closes applications picked from the uninstall catalogue and brings the catalogue up to date
 * afterwards. A request is first resolved completely into process targets, whose ids are the
 * application ids; process control then closes them, and its per-target results are matched back
 * to the candidates by that same id. The catalogue is the caller's and changes only after process
 * control has returned a result.
 */
#include "core/applications/uninstall/close.hpp"

#include "core/shared/operation/coordinator.hpp"
#include "core/shared/selection.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <unordered_set>

namespace quillfern::core::applications::uninstall {

namespace {

std::unexpected<shared::CoreError> invalid(std::string_view text) {
    return shared::fail(shared::CoreErrorCode::InvalidInput, std::string(text));
}

}  // namespace

process_control::ApplicationCloseTarget close_target_for_candidate(const ApplicationUninstallCandidate& candidate) {
    process_control::ApplicationCloseTarget target;
    target.target_id = candidate.application_id;
    // With recorded executables the target carries no names at all, so matching rests on the image
    // paths alone.
    target.image_paths = candidate.executable_paths;
    if (!candidate.executable_paths.empty()) return target;
    // Without a recorded program its names stand for processes in its install folder only: a
    // program of the same name elsewhere, or one there that another registration keeps, is another
    // application's.
    target.names_in_folder_only = true;
    target.name_folder = candidate.install_folder;
    target.others_programs = candidate.others_programs;
    std::vector<std::string> names = candidate.running_processes;
    names.push_back(candidate.name);
    names.push_back(candidate.primary_identifier);
    // Sorting brings spellings that differ only in ASCII case together, which the neighbour check
    // below relies on. The sort is stable and the running names were added first, so with "Notes"
    // running and an entry named "notes", "Notes" is kept.
    std::ranges::stable_sort(names, {}, [](const std::string& name) { return shared::unicode::ascii_lower(name); });
    for (auto& name : names)
        if (target.executable_names.empty() || !shared::unicode::ascii_iequals(target.executable_names.back(), name))
            target.executable_names.push_back(std::move(name));
    return target;
}

void apply_close_result(ApplicationUninstallCatalog& catalog, const std::vector<process_control::ApplicationCloseTargetResult>& targets) {
    // The views point into `targets`, which outlives this set.
    std::unordered_set<std::string_view> closed;
    for (const auto& target : targets)
        if (target.status == process_control::ApplicationCloseTargetStatus::Completed && target.remaining_processes.empty())
            closed.insert(target.target_id);
    for (auto& candidate : catalog.candidates) {
        // A target that failed or still has processes is absent from the set, so its candidate
        // keeps its running names and capability.
        if (!closed.contains(candidate.application_id) || candidate.capability != ApplicationUninstallReadiness::ApplicationRunning)
            continue;
        candidate.running_processes.clear();
        candidate.capability = idle_capability(candidate.native_component);
    }
    // Leaving applicationRunning can move an entry from blocked to ready, so the counts are taken
    // anew.
    recount(catalog);
}

shared::Result<process_control::ApplicationCloseResult> close_catalog_applications(
    shared::operation::OperationCoordinator& coordinator, const ApplicationPort& platform,
    const ApplicationUninstallCloseRequest& request, ApplicationUninstallCatalog& catalog) {
    auto operation = coordinator.begin(shared::operation::OperationKind::ApplicationClose);
    if (!operation) return std::unexpected(std::move(operation.error()));
    if (!catalog.catalog_actionable)
        return shared::fail(shared::CoreErrorCode::OperationFailed, "application uninstall catalog is not actionable");
    if (shared::selection_fault(request.application_ids)) return invalid("the application close selection is invalid");

    std::vector<process_control::ApplicationCloseTarget> targets;
    targets.reserve(request.application_ids.size());
    // All ids are resolved before anything is closed, so one unknown or idle application refuses
    // the whole request.
    for (const auto& id : request.application_ids) {
        const auto entry = std::ranges::find(catalog.candidates, id, &ApplicationUninstallCandidate::application_id);
        if (entry == catalog.candidates.end()) return invalid("the application close request contains an unknown application");
        if (entry->running_processes.empty()) return invalid("the application close target is not running in the reviewed catalog");
        targets.push_back(close_target_for_candidate(*entry));
    }
    auto closed = process_control::close_applications(platform, targets, request.mode);
    // A refusal by process control returns here, before the catalogue is touched and without
    // marking the operation completed.
    if (!closed) return closed;
    apply_close_result(catalog, closed->targets);
    operation->mark_completed();
    return closed;
}

}  // namespace quillfern::core::applications::uninstall
