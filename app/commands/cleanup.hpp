#pragma once
// Clean-up commands: scan by scope, execute the selected rules, close applications that block
// rules, re-measure the previous Windows installations with administrator rights.
#include "app/commands/applications.hpp"
#include "app/commands/invocation.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillfern::app::commands::cleanup {

// Condition of a custom rule on a file's modification time, tagged by "mode".
struct AnyModifiedTime {
    bool operator==(const AnyModifiedTime&) const = default;
};
struct OlderThan {
    std::uint64_t days = 0;
    bool operator==(const OlderThan&) const = default;
};
struct NewerThan {
    std::uint64_t days = 0;
    bool operator==(const NewerThan&) const = default;
};
using CustomCleanupModifiedTime = std::variant<AnyModifiedTime, OlderThan, NewerThan>;
void from_json(const nlohmann::json& value, CustomCleanupModifiedTime& out);

// One user-defined rule. Strict: an undeclared key is refused.
struct CustomCleanupRule {
    std::uint32_t schema_version = 0;
    std::string id;
    std::string name;
    std::vector<std::string> roots;
    std::vector<std::string> name_patterns;
    std::optional<std::uint64_t> minimum_bytes;
    std::optional<std::uint64_t> maximum_bytes;
    CustomCleanupModifiedTime modified_time;
    bool recursive = false;

    bool operator==(const CustomCleanupRule&) const = default;
};
void from_json(const nlohmann::json& value, CustomCleanupRule& out);

// The scope of a scan (and at execution, of the scan being executed), tagged by "mode".
struct StandardScope {};
struct SelectedVolumesScope {
    std::vector<std::string> volume_mount_points;
};
struct CustomScope {
    std::vector<CustomCleanupRule> rules;
    bool include_standard_rules = false;  // absent: false
    std::optional<std::uint64_t> scan_id;  // the customScanId of the scan of these rules
};
using CleanupScanScope = std::variant<StandardScope, SelectedVolumesScope, CustomScope>;
void from_json(const nlohmann::json& value, CleanupScanScope& out);

enum class CleanupSourceSelectionMode : std::uint8_t { Include, Exclude };
std::string_view wire_name(CleanupSourceSelectionMode mode);
void from_json(const nlohmann::json& value, CleanupSourceSelectionMode& out);

// One rule's choice among its listed sources. Strict.
struct CleanupSourceSelection {
    std::string rule_id;
    CleanupSourceSelectionMode mode = CleanupSourceSelectionMode::Include;
    std::vector<std::string> paths;
};
void from_json(const nlohmann::json& value, CleanupSourceSelection& out);

// The request of execute_cleanup. Undeclared keys are skipped; the last two fields default to empty.
struct CleanupRequest {
    std::vector<std::string> rule_ids;
    bool dry_run = false;
    std::vector<std::string> project_roots;
    std::vector<CleanupSourceSelection> source_selections;
};
void from_json(const nlohmann::json& value, CleanupRequest& out);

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
