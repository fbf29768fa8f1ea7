/*
 * Declares four clean-up handlers and the argument records that three of them need. Each record is
 * paired with a wire_table overload that ties its members to JSON keys, and that table is what the
 * shared record code works from when a request arrives. The scope and request types inside the
 * records come from the core, so this layer adds only the outer envelope.
 */
#pragma once
// Clean-up commands: scan by scope, execute the selected rules, close applications that block
// rules, re-measure the previous Windows installations with administrator rights.
#include "app/commands/applications.hpp"
#include "app/commands/invocation.hpp"
#include "core/shared/record_table.hpp"
#include "core/cleanup/requests.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::cleanup {

// The request records live in the core (core/cleanup/requests.hpp) with their decoding.
using core::cleanup::AnyModifiedTime;
using core::cleanup::CleanupApplicationCloseRequest;
using core::cleanup::CleanupRequest;
using core::cleanup::CleanupScanScope;
using core::cleanup::CleanupSourceSelection;
using core::cleanup::CleanupSourceSelectionMode;
using core::cleanup::CustomCleanupModifiedTime;
using core::cleanup::CustomCleanupRule;
using core::cleanup::CustomScope;
using core::cleanup::NewerThan;
using core::cleanup::OlderThan;
using core::cleanup::SelectedVolumesScope;
using core::cleanup::StandardScope;


struct ScanCleanupCandidatesArgs {
    std::optional<CleanupScanScope> scan_scope;  // absent or null: the standard scope
};
// The std::type_identity parameter lets argument-dependent lookup find this overload through the
// record's own namespace, so the two must stay in the same namespace.
constexpr auto wire_table(std::type_identity<ScanCleanupCandidatesArgs>) {
    using R = ScanCleanupCandidatesArgs;
    using core::shared::field;
    return core::shared::record("ScanCleanupCandidatesArgs", field("scanScope", &R::scan_scope));
}
struct ExecuteCleanupArgs {
    CleanupRequest request;
    std::optional<CleanupScanScope> scan_scope;
    // A plain string has no separate state for absence, unlike the optional scope above.
    std::string deep_cleanup_operation_id;
};
constexpr auto wire_table(std::type_identity<ExecuteCleanupArgs>) {
    using R = ExecuteCleanupArgs;
    using core::shared::field;
    return core::shared::record("ExecuteCleanupArgs", field("request", &R::request), field("scanScope", &R::scan_scope), field("deepCleanupOperationId", &R::deep_cleanup_operation_id));
}
struct CloseCleanupApplicationsArgs {
    CleanupApplicationCloseRequest request;
};
constexpr auto wire_table(std::type_identity<CloseCleanupApplicationsArgs>) {
    using R = CloseCleanupApplicationsArgs;
    using core::shared::field;
    return core::shared::record("CloseCleanupApplicationsArgs", field("request", &R::request));
}

void scan_cleanup_candidates(Invocation& invocation);
// Holds a different dispatch ticket (Cleanup) from the scan's (CleanupScan), so cancelling a scan
// does not cancel an execution.
void execute_cleanup(Invocation& invocation);
// Holds no dispatch ticket and has no cancel command.
void close_cleanup_applications(Invocation& invocation);
void scan_windows_previous_installations_with_privileges(Invocation& invocation);

}  // namespace quillfern::app::commands::cleanup
