#pragma once
// Clean-up commands: scan by scope, execute the selected rules, close applications that block
// rules, re-measure the previous Windows installations with administrator rights.
#include "app/commands/applications.hpp"
#include "app/commands/invocation.hpp"
#include "core/cleanup/requests_json.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::app::commands::cleanup {

// The request records live in the core (core/cleanup/requests.hpp) with their decoding.
using core::cleanup::AnyModifiedTime;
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

// The request of close_cleanup_applications. Strict.
struct CleanupApplicationCloseRequest {
    std::vector<std::string> rule_ids;
    applications::ApplicationCloseMode mode = applications::ApplicationCloseMode::Graceful;
};
void from_json(const nlohmann::json& value, CleanupApplicationCloseRequest& out);

struct ScanCleanupCandidatesArgs {
    std::optional<CleanupScanScope> scan_scope;  // absent or null: the standard scope
};
struct ExecuteCleanupArgs {
    CleanupRequest request;
    std::optional<CleanupScanScope> scan_scope;
    std::string deep_cleanup_operation_id;
};
struct CloseCleanupApplicationsArgs {
    CleanupApplicationCloseRequest request;
};
std::optional<ScanCleanupCandidatesArgs> decode_scan_cleanup_candidates(Invocation& invocation);
std::optional<ExecuteCleanupArgs> decode_execute_cleanup(Invocation& invocation);
std::optional<CloseCleanupApplicationsArgs> decode_close_cleanup_applications(Invocation& invocation);

void scan_cleanup_candidates(Invocation& invocation);
void execute_cleanup(Invocation& invocation);
void close_cleanup_applications(Invocation& invocation);
void scan_windows_previous_installations_with_privileges(Invocation& invocation);

}  // namespace quillfern::app::commands::cleanup
