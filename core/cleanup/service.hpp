#pragma once
// The clean-up execution: one operation of kind `cleanup` that validates the request, orders the
// selected rules (catalogue and custom rules in registry order, then the dedicated cleaners),
// measures the rules that need it, deletes rule by rule, reports "cleanup-execution-progress",
// appends one deep clean-up record to the history and returns the run's result.
//
// Before anything is deleted a request is refused when it selects no rule or a rule twice, names
// an unknown rule, carries invalid source selections, or a selected source no longer exists. Roots
// the root checks refuse are left out of their rules before planning, as the scan leaves them out;
// a selected rule that is unavailable here fails on its own. With the scan's record of its scope,
// sources replaced since the scan are left alone (see scanned_sources.hpp). A cancel during
// validation fails the run (nothing deleted, no record); a cancel while cleaning ends the run with
// the rules not yet started reported as cancelled, and the record is saved. A history that cannot
// be written only clears `history_saved`.
#include "core/applications/catalog.hpp"
#include "core/cleanup/execution_models.hpp"
#include "core/cleanup/custom_session.hpp"
#include "core/cleanup/execution_progress.hpp"
#include "core/cleanup/requests.hpp"
#include "core/cleanup/rule_execution/execute_rule.hpp"
#include "core/cleanup/rules/declarative_catalog.hpp"
#include "core/cleanup/rules/rule_catalog.hpp"
#include "core/cleanup/scanned_sources.hpp"
#include "core/history/service.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/storage/scan_port.hpp"

#include <expected>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup {

inline constexpr std::string_view service_log_target = "quillfern_core::cleanup::service";
inline constexpr std::size_t max_deep_cleanup_operation_id_length = 128;

// What an execution reaches outside itself.
struct ExecutionServices {
    shared::operation::OperationCoordinator& coordinator;
    const history::HistoryStore& history;
    const rules::RootEnvironment& environment;             // resolves the catalogue's root templates
    const core::filesystem::FilesystemPort& platform;  // checks rule roots
    filesystem::FileSystem& files;                          // what the rules' files are reached through
    const core::storage::StorageScanPort& scans;    // the project-artifact rescan and deletion
    custom_session::SessionStore& sessions;                 // custom scans waiting for their execution
    std::function<applications::ApplicationInventory()> capture_inventory;
    std::function<std::expected<applications::ProcessNameIndex, std::string>()> capture_processes;
    scanned_sources::Store* source_records = nullptr;  // what the scans saw; null: nothing is compared
};

// The scope the request was scanned in, resolved by the command.
struct ExecutionScope {
    bool volume_scoped = false;  // only the selected-volumes scope; its command sets `project_roots`
    std::vector<CustomCleanupRule> custom_rules;
    bool include_standard_rules = true;
    // What the scan of this scope saw of each rule's sources; null when it was not scanned here.
    std::shared_ptr<const scanned_sources::ScanSources> scanned;
};

// The body of `execute_cleanup`: resolves the scan's scope (a custom scan's session, the selected
// volumes, whose mount points replace the request's project roots) and executes.
shared::Result<CleanupExecutionResult> execute_in_scope(const ExecutionServices& services, CleanupRequest request,
                                                        const std::optional<CleanupScanScope>& scan_scope,
                                                        const std::string& deep_cleanup_operation_id,
                                                        const ExecutionProgressSink& progress_sink);

shared::Result<CleanupExecutionResult> execute(const ExecutionServices& services, const CleanupRequest& request,
                                               const std::string& deep_cleanup_operation_id, const ExecutionScope& scope,
                                               const ExecutionProgressSink& progress_sink);

// The deep clean-up id becomes the history record's merge key: 1 to 128 printable ASCII
// characters, not only white space.
shared::Status check_deep_cleanup_operation_id(std::string_view id);

}  // namespace quillfern::core::cleanup
