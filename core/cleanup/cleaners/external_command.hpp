#pragma once
// The cleaners that work by running an external tool found in the application inventory (conda,
// docker): their common interface and the shared steps around it (look the tool up, measure or
// clean with it, turn the measurement into a candidate).
#include "core/applications/catalog.hpp"
#include "core/cleanup/cleaners/contract.hpp"
#include "core/cleanup/cleaners/tool_runner_port.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <array>
#include <span>
#include <string>
#include <string_view>

namespace quillfern::core::cleanup::cleaners {

class ExternalCommandCleaner {
public:
    virtual ~ExternalCommandCleaner() = default;
    virtual std::string_view rule_id() const = 0;
    // The versioned name of the cleaning strategy; declared, never stored or reported.
    virtual std::string_view strategy_id() const = 0;
    virtual RuleCategory category() const = 0;
    // The two executable names looked up in the inventory.
    virtual std::span<const std::string> executable_names() const = 0;
    // Measures with a resolved tool; never fails.
    virtual ExternalCommandPreview preview(const ToolRunnerPort& runner, const shared::ExecutableIdentity& tool,
                                           const shared::CancellationCheck& cancelled) const = 0;
    // Cleans with a resolved tool (or only estimates, with `dry_run`); watches the guard itself.
    virtual CleanupActionResult execute(const ToolRunnerPort& runner, const shared::ExecutableIdentity& tool, bool dry_run,
                                        const shared::operation::OperationGuard& guard) const = 0;

    // Looks the tool up, then previews it: not in the inventory, the candidate says whether it is
    // definitely absent (notApplicable) or could not be looked for (limited).
    CleanupCandidate preview_with_inventory(const ToolRunnerPort& runner, const applications::ApplicationInventory& inventory,
                                            const shared::CancellationCheck& cancelled) const;
    // Looks the tool up, then executes: not in the inventory, failed/requiredToolUnavailable.
    CleanupActionResult execute_with_inventory(const ToolRunnerPort& runner, const applications::ApplicationInventory& inventory,
                                               bool dry_run, const shared::operation::OperationGuard& guard) const;
    CleanupCandidate candidate_from_preview(const ExternalCommandPreview& preview) const;
};

// The registry's fixed list, conda first, then docker.
std::span<const ExternalCommandCleaner* const> external_command_cleaners();
// The first listed cleaner of the rule, or null.
const ExternalCommandCleaner* external_command_cleaner(std::string_view rule_id);

}  // namespace quillfern::core::cleanup::cleaners
