#include "core/cleanup/application_close.hpp"

#include "core/cleanup/rules/rule_catalog.hpp"

#include <algorithm>
#include <optional>
#include <unordered_set>

namespace quillfern::core::cleanup {

namespace {

std::unexpected<shared::CoreError> invalid(std::string_view text, std::optional<shared::CoreErrorReason> reason = std::nullopt) {
    return shared::fail(shared::CoreErrorCode::InvalidInput, std::string(text), reason);
}

bool valid_selection(const std::vector<std::string>& rule_ids) {
    std::unordered_set<std::string_view> seen;
    return !rule_ids.empty() && std::ranges::all_of(rule_ids, [&](const std::string& id) { return seen.insert(id).second; });
}

}  // namespace

shared::Result<applications::process_control::ApplicationCloseResult> close_applications(
    shared::operation::OperationCoordinator& coordinator, filesystem::FileSystem& files, const rules::RootEnvironment& environment,
    const core::applications::ApplicationPort& platform, const CleanupApplicationCloseRequest& request) {
    auto operation = coordinator.begin(shared::operation::OperationKind::ApplicationClose);
    if (!operation) return std::unexpected(std::move(operation.error()));
    if (!valid_selection(request.rule_ids)) return invalid("the cleanup application close selection is invalid");
    auto catalog = rules::compile_catalog(files, environment);
    if (!catalog) return shared::fail(shared::CoreErrorCode::OperationFailed, std::move(catalog.error()));

    std::vector<applications::process_control::ApplicationCloseTarget> targets;
    for (const auto& rule_id : request.rule_ids) {
        const auto rule = std::ranges::find(catalog->rules, rule_id, &rules::CleanupRule::id);
        if (rule == catalog->rules.end())
            return invalid("the cleanup application close request contains an unknown rule", shared::CoreErrorReason::NotInScan);
        if (rule->required_stopped_processes.empty()) return invalid("the cleanup rule does not define a close requirement");
        targets.push_back({rule_id, rule->required_stopped_processes, {}});
    }
    auto closed = applications::process_control::close_applications(platform, targets, request.mode);
    if (closed) operation->mark_completed();
    return closed;
}

}  // namespace quillfern::core::cleanup
