#pragma once
// The seven Windows system clean-up items (recycle bin, old system logs and the disk clean-up
// handlers): their preview from the platform's estimates and the run of one item. Previous
// installations need administrator rights: their dry run and execution go through the elevated
// disk clean-up helper.
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/disk_cleanup_port.hpp"
#include "core/cleanup/execution_models.hpp"
#include "core/cleanup/models.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation/coordinator.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <optional>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::cleaners::windows_system_cleanup {

inline constexpr std::string_view log_target = "quillfern_core::cleanup::cleaners::windows_system_cleanup";

// The items' rule ids, in the order of DiskCleanupKind.
inline constexpr std::array<std::string_view, 7> item_rule_ids{
    "special.windows-recycle-bin",           "special.windows-system-logs",    "special.windows-internet-cache",
    "special.windows-delivery-optimization", "special.windows-defender-cache", "special.windows-update-cleanup",
    previous_installations_rule_id};

// The item's kind, or none for any other id (exact, case-sensitive).
std::optional<DiskCleanupKind> kind_of_rule(std::string_view rule_id);

// The seven candidates, one per estimate the platform returns for the seven kinds (table order),
// possibly from its estimate cache; placeholders ("limited") when the platform call fails.
std::vector<CleanupCandidate> preview(const DiskCleanupPort& platform, const shared::CancellationCheck& cancelled);

// What the last scan measured of each item (the preview's estimates and an elevated re-scan of
// the previous installations), kept for the executions that follow it: an execution whose own
// measurement is lost (the elevated helper ended before answering) expects what the scan showed.
// Only a ready estimate is a figure; a later scan replaces what an earlier one kept.
void remember_estimates(const std::vector<DiskCleanupEstimate>& estimates);
std::optional<std::uint64_t> remembered_bytes(DiskCleanupKind kind);

// One result for the item: a dry run estimates it afresh ("previewed" with the estimated bytes, or
// failed/preflightFailed when it cannot), an execution runs it and reports the platform's counts.
// Nothing starts once the operation is cancelled ("blocked"/"cancelled"). A previous-installations
// execution whose helper ended before its answer reports what the helper had said it freed as an
// estimate, and expects what the scan showed when the helper said nothing of it. `progress` is told
// how far an execution has come as it goes (DiskCleanupExecutionRequest), so that what a purge
// freed is on record before the purge ends.
CleanupActionResult run(const DiskCleanupPort& platform, std::string_view rule_id, bool dry_run,
                        const shared::operation::OperationGuard& guard,
                        const std::function<void(const DiskCleanupProgress&)>& progress = {});

}  // namespace quillfern::core::cleanup::cleaners::windows_system_cleanup
