/*
 * Holds the records that lead from an inspection to a reported outcome. Inspected components are
 * matched to plan items by component id, each item yields an action result, actions are gathered
 * in an application result, and those are nested in a batch result that carries their totals. The
 * three result types have a wire table that fixes their written names, while the inspection types
 * have none. Totals are plain fields that do not follow later edits, so code that changes an
 * action must also adjust the counts and sums above it.
 */
#pragma once
// Inspections of catalogue entries, and the results that previews, preflights and executions of
// uninstall batches produce: the comparison of a plan with an inspection and the batch summary.
// Pure functions of their arguments.
#include "core/applications/inventory.hpp"
#include "core/applications/uninstall/catalog.hpp"
#include "core/applications/uninstall/plan.hpp"
#include "core/shared/operation/record_enums.hpp"
#include "core/shared/record_table.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillfern::core::applications::uninstall {

using ApplicationUninstallActionStatus = shared::operation::ApplicationUninstallActionStatus;
using ApplicationUninstallFailureReason = shared::operation::ApplicationUninstallFailureReason;
using ApplicationUninstallNativeOutcome = shared::operation::ApplicationUninstallNativeOutcome;

// ApplicationUninstallInspection starts with this number, so raising it changes each newly built
// inspection that does not set its own.
inline constexpr std::uint32_t inspection_schema_version = 3;

// One component as an inspection found it (in memory only).
struct ApplicationUninstallInspectedComponent {
    // Joins the component to its plan item; the lookup needs an exact match of the id.
    std::string component_id;
    // Compared with the plan's fingerprint during a preview, so a difference is noticed even when
    // size and file count are the same.
    std::string expected_snapshot_fingerprint;
    std::optional<std::string> path;
    // Added to previewed_bytes only after it has been found equal to the plan item's value.
    std::uint64_t expected_bytes = 0;
    std::uint64_t expected_file_count = 0;
    bool default_selected = false;
    ApplicationUninstallComponentRisk risk = ApplicationUninstallComponentRisk::Required;
    ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::NativeInstaller;

    // This covers all fields, whereas a preview ignores path, risk and default_selected when it
    // compares a component with its plan item.
    bool operator==(const ApplicationUninstallInspectedComponent&) const = default;
};

// The inspection of one catalogue entry (in memory only, never written).
struct ApplicationUninstallInspection {
    NativeUninstaller native_component;
    std::string application_id;
    // The preview copies this into its result. The failed and cancelled builders work without an
    // inspection and take an optional name from their caller.
    std::string application_name;
    std::string primary_identifier;
    std::string catalog_revision;
    // A plan item with no counterpart here fails as ComponentUnavailable.
    std::vector<ApplicationUninstallInspectedComponent> components;
    std::uint64_t inspected_at_ms = 0;
    // Neither this total nor default_selected_bytes is read by the preview, which sums the
    // matching plan items itself.
    std::uint64_t total_bytes = 0;
    std::uint64_t default_selected_bytes = 0;
    std::uint64_t elapsed_ms = 0;
    std::uint32_t schema_version = inspection_schema_version;
    ApplicationUninstallPlatform platform = ApplicationUninstallPlatform::WindowsRegistry;
    ApplicationUninstallReadiness capability = ApplicationUninstallReadiness::ViewOnly;
    std::uint8_t native_kind = 0;  // 0 msi, 1 appx, 2 scoop, 3 chocolatey, 4 registered
};

// The outcome of one plan component. results.cpp fills these fields by position, so a field that
// is added or moved needs a matching change there.
struct ApplicationUninstallActionResult {
    std::string component_id;
    ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::NativeInstaller;
    ApplicationUninstallActionStatus status = ApplicationUninstallActionStatus::Previewed;
    // The builders in results.cpp leave this empty for a previewed item and set it for a failed
    // one; a cancelled item may have it or not.
    std::optional<ApplicationUninstallFailureReason> reason;
    // Copied from the plan item whatever the status, so a failed action still shows the size that
    // was planned.
    std::uint64_t expected_bytes = 0;
    std::uint64_t released_bytes = 0;
    // When the native uninstaller failed: how the native layer answered, and its Win32 error or the
    // uninstaller's exit code (the native failure only).
    std::optional<ApplicationUninstallNativeOutcome> native_outcome;
    // The field is unsigned, so an exit code that a program returns as -1 appears here as
    // 4294967295.
    std::optional<std::uint32_t> native_code;

    bool operator==(const ApplicationUninstallActionResult&) const = default;
};
// Each entry ties a written name to a member, so renaming a C++ member leaves the written name
// alone, while editing the quoted name changes it for readers. The std::type_identity argument
// carries just the type, so no record has to be built to pick the overload.
constexpr auto wire_table(std::type_identity<ApplicationUninstallActionResult>) {
    using R = ApplicationUninstallActionResult;
    using shared::field;
    return shared::record("ApplicationUninstallActionResult", field("componentId", &R::component_id), field("kind", &R::kind),
                          field("status", &R::status), field("reason", &R::reason), field("expectedBytes", &R::expected_bytes),
                          field("releasedBytes", &R::released_bytes), field("nativeOutcome", &R::native_outcome),
                          field("nativeCode", &R::native_code));
}

// The outcome of one application's plan. The item counts need not add up to the number of actions,
// since cancelled_application_result adds actions without raising any count.
struct ApplicationUninstallApplicationResult {
    std::string plan_id;
    std::string application_id;
    std::optional<std::string> application_name;
    std::uint64_t expected_bytes = 0;
    // Sums only the items that passed the comparison: with items of 100 and 50 bytes, the second
    // of them changed, this is 100, while expected_bytes keeps the plan's figure.
    std::uint64_t previewed_bytes = 0;
    std::uint64_t released_bytes = 0;
    std::uint64_t previewed_item_count = 0;
    // The progress tracker and the batch summary only test this for nonzero when they count
    // applications, so 5 affected items make one affected application.
    std::uint64_t affected_item_count = 0;
    // A nonzero value makes completed_status report Failed, unless an action is cancelled, which
    // takes precedence.
    std::uint64_t failed_item_count = 0;
    bool released_bytes_is_estimate = false;
    bool restart_required = false;
    // Starts as true, so code that reports a real execution has to clear it, as
    // cancelled_application_result does.
    bool dry_run = true;
    // The builders declared below add one entry per plan item, in plan order.
    std::vector<ApplicationUninstallActionResult> actions;
    bool history_saved = false;
    // The batch ran but its record could not be written to the operation history: the screen says
    // so. Written only when true.
    bool history_missing = false;
    // Why it is missing (history::missing_record_cause); written only with `history_missing`.
    std::string history_missing_cause;

    bool operator==(const ApplicationUninstallApplicationResult&) const = default;
};
// The two fields marked defaulted() are the same two that wire_omitted_defaults names, so a change
// to one place has to be weighed for the other.
constexpr auto wire_table(std::type_identity<ApplicationUninstallApplicationResult>) {
    using R = ApplicationUninstallApplicationResult;
    using shared::field;
    return shared::record("ApplicationUninstallApplicationResult", field("planId", &R::plan_id),
                          field("applicationId", &R::application_id), field("applicationName", &R::application_name),
                          field("expectedBytes", &R::expected_bytes), field("previewedBytes", &R::previewed_bytes),
                          field("releasedBytes", &R::released_bytes), field("previewedItemCount", &R::previewed_item_count),
                          field("affectedItemCount", &R::affected_item_count), field("failedItemCount", &R::failed_item_count),
                          field("releasedBytesIsEstimate", &R::released_bytes_is_estimate),
                          field("restartRequired", &R::restart_required), field("dryRun", &R::dry_run),
                          field("actions", &R::actions), field("historySaved", &R::history_saved),
                          field("historyMissing", &R::history_missing).defaulted(),
                          field("historyMissingCause", &R::history_missing_cause).defaulted());
}
// The strings must match the names in the wire table letter for letter, and the array size has to
// change with the list.
constexpr auto wire_omitted_defaults(std::type_identity<ApplicationUninstallApplicationResult>) {
    return std::array<std::string_view, 2>{"historyMissing", "historyMissingCause"};
}

// The totals of a batch with its application results nested inside. summarize_batch takes
// batch_id, expected_bytes and dry_run from its arguments and derives the remaining totals from
// the results.
struct ApplicationUninstallBatchResult {
    std::string batch_id;
    std::uint64_t expected_bytes = 0;
    std::uint64_t previewed_bytes = 0;
    std::uint64_t released_bytes = 0;
    // The number of results given to summarize_batch. The three application counts after it need
    // not add up to this number: an application with previewed and failed items is in two of them,
    // and one cancelled outright is in none.
    std::uint64_t selected_application_count = 0;
    std::uint64_t previewed_application_count = 0;
    std::uint64_t affected_application_count = 0;
    std::uint64_t failed_application_count = 0;
    // The item counts add up the applications' own counts with saturating addition, so they stop
    // at the largest value instead of wrapping round.
    std::uint64_t previewed_item_count = 0;
    std::uint64_t affected_item_count = 0;
    std::uint64_t failed_item_count = 0;
    bool released_bytes_is_estimate = false;
    // True as soon as one application result asks for a restart.
    bool restart_required = false;
    // Comes from the caller of summarize_batch and is not checked against the dry_run flags of the
    // nested results.
    bool dry_run = true;
    std::vector<ApplicationUninstallApplicationResult> results;

    bool operator==(const ApplicationUninstallBatchResult&) const = default;
};
// The results field nests the application records, so a change to their wire table changes the
// written batch as well.
constexpr auto wire_table(std::type_identity<ApplicationUninstallBatchResult>) {
    using R = ApplicationUninstallBatchResult;
    using shared::field;
    return shared::record("ApplicationUninstallBatchResult", field("batchId", &R::batch_id),
                          field("expectedBytes", &R::expected_bytes), field("previewedBytes", &R::previewed_bytes),
                          field("releasedBytes", &R::released_bytes),
                          field("selectedApplicationCount", &R::selected_application_count),
                          field("previewedApplicationCount", &R::previewed_application_count),
                          field("affectedApplicationCount", &R::affected_application_count),
                          field("failedApplicationCount", &R::failed_application_count),
                          field("previewedItemCount", &R::previewed_item_count),
                          field("affectedItemCount", &R::affected_item_count), field("failedItemCount", &R::failed_item_count),
                          field("releasedBytesIsEstimate", &R::released_bytes_is_estimate),
                          field("restartRequired", &R::restart_required), field("dryRun", &R::dry_run),
                          field("results", &R::results));
}

// By component id; of two components with the same id the later one wins.
std::unordered_map<std::string, ApplicationUninstallInspectedComponent> index_components_by_id(
    const std::vector<ApplicationUninstallInspectedComponent>& components);

// The dry-run comparison of a plan with an inspection.
ApplicationUninstallApplicationResult preview_application(const ApplicationUninstallPlan& plan,
                                                          const ApplicationUninstallInspection& inspection);
// Every plan component failed with `reason`.
ApplicationUninstallApplicationResult failed_application_result(const ApplicationUninstallPlan& plan,
                                                                std::optional<std::string> application_name,
                                                                ApplicationUninstallFailureReason reason);
// Every plan component cancelled (reason none or "externalUninstallerContinuing").
ApplicationUninstallApplicationResult cancelled_application_result(const ApplicationUninstallPlan& plan,
                                                                   std::optional<std::string> application_name,
                                                                   std::optional<ApplicationUninstallFailureReason> reason);
// The batch's result from its applications' results (in plan order, taken over).
ApplicationUninstallBatchResult summarize_batch(const ApplicationUninstallBatchPlan& batch, bool dry_run,
                                                std::vector<ApplicationUninstallApplicationResult> results);

}  // namespace quillfern::core::applications::uninstall
