#pragma once
// What every special cleaner shares: the preview of the cleaners that work by running an external
// tool and how it becomes a candidate, and the results of a tool that is not there.
#include "core/applications/catalog.hpp"
#include "core/cleanup/cleaners/fixed_rules.hpp"
#include "core/cleanup/execution_models.hpp"
#include "core/cleanup/models.hpp"

#include <cstdint>

namespace quillfern::core::cleanup::cleaners {

// What a tool-driven cleaner measured: nothing there, could not measure, or bytes and items.
struct ExternalCommandPreview {
    enum class Kind : std::uint8_t { NotApplicable, Limited, Measured };
    Kind kind = Kind::Limited;
    std::uint64_t bytes = 0;  // Measured only
    std::uint64_t items = 0;  // Measured only
    std::uint64_t elapsed_ms = 0;
};

// The rule's candidate for a preview: notApplicable (not available), limited, or measured (clean
// when nothing was measured, else found and selectable). No sources, no flags.
CleanupCandidate candidate_from_preview(const FixedCleanerRule& rule, const ExternalCommandPreview& preview);

// The preview of a tool the inventory does not have: definitely absent (notApplicable) when the
// inventory was captured and its discovery of tools on the PATH was complete, else limited.
ExternalCommandPreview missing_tool_preview(const applications::ApplicationInventory& inventory, std::uint64_t elapsed_ms);

// The execution of a tool the inventory does not have: failed, requiredToolUnavailable.
CleanupActionResult tool_unavailable_result(const FixedCleanerRule& rule);

}  // namespace quillfern::core::cleanup::cleaners
