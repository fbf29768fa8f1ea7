/*
 * Connects the tool-based cleaners with the application inventory. Preview and execution share one
 * pattern: look the tool up by the cleaner's executable names, then either answer at once that it
 * is missing or pass it to the cleaner's own virtual method. Callers reach a cleaner by rule id
 * through a fixed list.
 */
#include "core/cleanup/cleaners/external_command.hpp"

#include "core/cleanup/cleaners/conda_cache.hpp"
#include "core/cleanup/cleaners/docker_build_cache.hpp"
#include "core/cleanup/cleaners/fixed_rules.hpp"
#include "core/shared/elapsed.hpp"

#include <chrono>

namespace quillfern::core::cleanup::cleaners {

namespace {

// Each cleaner's rule_id must have a row in the fixed rule table, because the result is
// dereferenced directly.
const FixedCleanerRule& fixed_rule_of(const ExternalCommandCleaner& cleaner) { return *find_fixed_rule(cleaner.rule_id()); }

}  // namespace

CleanupCandidate ExternalCommandCleaner::candidate_from_preview(const ExternalCommandPreview& preview) const {
    // The qualifier is needed: without it the name would find this one-argument member instead of
    // the free function.
    return cleaners::candidate_from_preview(fixed_rule_of(*this), preview);
}

CleanupCandidate ExternalCommandCleaner::preview_with_inventory(const ToolRunnerPort& runner, const applications::ApplicationInventory& inventory,
                                                                const shared::CancellationCheck& cancelled) const {
    const auto started = std::chrono::steady_clock::now();
    const auto tool = inventory.find_tool(executable_names());
    // The clock started before the lookup, so the time reported for a missing tool is the time
    // spent searching.
    if (!tool) return candidate_from_preview(missing_tool_preview(inventory, shared::elapsed_ms(started)));
    return candidate_from_preview(preview(runner, *tool, cancelled));
}

CleanupActionResult ExternalCommandCleaner::execute_with_inventory(const ToolRunnerPort& runner, const applications::ApplicationInventory& inventory,
                                                                   bool dry_run, const shared::operation::OperationGuard& guard) const {
    const auto tool = inventory.find_tool(executable_names());
    if (!tool) return tool_unavailable_result(fixed_rule_of(*this));
    return execute(runner, *tool, dry_run, guard);
}

std::span<const ExternalCommandCleaner* const> external_command_cleaners() {
    // Static, so the returned span stays valid after the call.
    static const std::array<const ExternalCommandCleaner*, 2> cleaners{&conda_cache::cleaner(), &docker_build_cache::cleaner()};
    return cleaners;
}

const ExternalCommandCleaner* external_command_cleaner(std::string_view rule_id) {
    for (const auto* cleaner : external_command_cleaners())
        if (cleaner->rule_id() == rule_id) return cleaner;
    return nullptr;
}

}  // namespace quillfern::core::cleanup::cleaners
