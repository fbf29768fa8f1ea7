/*
 * Turns a selection of clean-up rules into close targets and hands them to process control in one
 * call. The rule ids are checked first, then each is looked up in a catalogue compiled for the
 * given environment, and the targets are gathered in the order of the request. The operation taken
 * from the coordinator at the start spans all of this, so the checks run inside it too.
 */
#include "core/cleanup/application_close.hpp"

#include "core/cleanup/rules/rule_catalog.hpp"
#include "core/shared/selection.hpp"

#include <algorithm>
#include <optional>

namespace quillfern::core::cleanup {

namespace {

std::unexpected<shared::CoreError> invalid(std::string_view text, std::optional<shared::CoreErrorReason> reason = std::nullopt) {
    return shared::fail(shared::CoreErrorCode::InvalidInput, std::string(text), reason);
}

}  // namespace

shared::Result<applications::process_control::ApplicationCloseResult> close_applications(
    shared::operation::OperationCoordinator& coordinator, filesystem::FileSystem& files, const rules::RootEnvironment& environment,
    const core::applications::ApplicationPort& platform, const CleanupApplicationCloseRequest& request) {
    auto operation = coordinator.begin(shared::operation::OperationKind::ApplicationClose);
    if (!operation) return std::unexpected(std::move(operation.error()));
    constexpr shared::SelectionTexts selection_texts{"the cleanup application close selection is invalid",
                                                     "the cleanup application close selection is invalid"};
    if (auto checked = shared::check_selection(request.rule_ids, selection_texts); !checked) return std::unexpected(std::move(checked.error()));
    auto catalog = rules::compile_catalog(files, environment);
    if (!catalog) return shared::fail(shared::CoreErrorCode::OperationFailed, std::move(catalog.error()));

    std::vector<applications::process_control::ApplicationCloseTarget> targets;
    // The targets are all built before the one call that closes: for ids A, B and C with C
    // unknown, the loop returns at C and the targets of A and B are dropped.
    for (const auto& rule_id : request.rule_ids) {
        const auto rule = std::ranges::find(catalog->rules, rule_id, &rules::CleanupRule::id);
        if (rule == catalog->rules.end())
            return invalid("the cleanup application close request contains an unknown rule", shared::CoreErrorReason::NotInScan);
        if (rule->required_stopped_processes.empty()) return invalid("the cleanup rule does not define a close requirement");
        targets.push_back({rule_id, rule->required_stopped_processes, {}});
    }
    auto closed = applications::process_control::close_applications(platform, targets, request.mode);
    // A failed close and each refused check above return with the operation unmarked.
    if (closed) operation->mark_completed();
    return closed;
}

}  // namespace quillfern::core::cleanup
