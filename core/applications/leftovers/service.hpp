#pragma once
// Leftovers of uninstalled applications. This platform has no leftover discovery: the scan only
// reports whether the installed-application inventory stayed complete and unchanged while it was
// read, always with `supported` false and no candidates; the removal checks the reviewed items and
// the deep clean-up id, begins its operation, scans again and, since the scan is never supported,
// ends with "application leftover inventory is incomplete". No file is examined or removed and no
// history is written.
#include "core/applications/capture.hpp"
#include "core/shared/error.hpp"
#include "core/shared/operation/leftover_action_result.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::shared::operation {
class OperationCoordinator;
}
namespace quillfern::core::applications {
class ApplicationPort;
}

namespace quillfern::core::applications::leftovers {

inline constexpr std::string_view service_log_target = "quillfern_core::applications::leftovers::service";
inline constexpr std::uint32_t scan_schema_version = 2;
inline constexpr std::uint32_t plan_schema_version = 1;
inline constexpr std::string_view plan_id_prefix = "application-leftover-plan-";

enum class ApplicationLeftoverSource : std::uint8_t {
    SandboxContainer = 0,
    ApplicationSupport = 1,
    Preferences = 2,
    Logs = 3,
    SavedState = 4,
    WebData = 5,
    ApplicationScripts = 6,
};
enum class ApplicationLeftoverConfidence : std::uint8_t { High = 0 };
enum class ApplicationLeftoverEvidence : std::uint8_t {
    ContainerMetadataVerified = 0,
    FormerBundleMissing = 1,
    InstalledOwnerAbsent = 2,
    ExactIdentifierAssociation = 3,
    FilesystemSnapshotComplete = 4,
};

}  // namespace quillfern::core::applications::leftovers

namespace quillfern::core::shared {
template <>
struct WireNames<applications::leftovers::ApplicationLeftoverSource> {
    static constexpr std::array<std::string_view, 7> names{"sandboxContainer", "applicationSupport", "preferences", "logs",
                                                           "savedState",       "webData",            "applicationScripts"};
};
template <>
struct WireNames<applications::leftovers::ApplicationLeftoverConfidence> {
    static constexpr std::array<std::string_view, 1> names{"high"};
};
template <>
struct WireNames<applications::leftovers::ApplicationLeftoverEvidence> {
    static constexpr std::array<std::string_view, 5> names{"containerMetadataVerified", "formerBundleMissing",
                                                           "installedOwnerAbsent", "exactIdentifierAssociation",
                                                           "filesystemSnapshotComplete"};
};
}  // namespace quillfern::core::shared

namespace quillfern::core::applications::leftovers {

struct ApplicationLeftoverCandidate {
    std::string candidate_id;
    std::string application_identifier;
    std::string application_name;
    ApplicationLeftoverSource source = ApplicationLeftoverSource::ApplicationSupport;
    std::string path;
    std::uint64_t bytes = 0;
    std::uint64_t file_count = 0;
    std::optional<std::uint64_t> modified_at_ms;
    ApplicationLeftoverConfidence confidence = ApplicationLeftoverConfidence::High;
    bool default_selected = false;
    std::vector<ApplicationLeftoverEvidence> evidence;
    std::string snapshot_fingerprint;
    friend bool operator==(const ApplicationLeftoverCandidate&, const ApplicationLeftoverCandidate&) = default;
};
constexpr auto wire_table(std::type_identity<ApplicationLeftoverCandidate>) {
    using R = ApplicationLeftoverCandidate;
    using shared::field;
    return shared::record("ApplicationLeftoverCandidate", field("candidateId", &R::candidate_id),
                          field("applicationIdentifier", &R::application_identifier),
                          field("applicationName", &R::application_name), field("source", &R::source), field("path", &R::path),
                          field("bytes", &R::bytes), field("fileCount", &R::file_count),
                          field("modifiedAtMs", &R::modified_at_ms), field("confidence", &R::confidence),
                          field("defaultSelected", &R::default_selected), field("evidence", &R::evidence),
                          field("snapshotFingerprint", &R::snapshot_fingerprint));
}

// The answer of scan_application_leftovers.
struct ApplicationLeftoverScan {
    std::uint32_t schema_version = scan_schema_version;
    std::uint64_t scanned_at_ms = 0;
    bool supported = false;
    bool inventory_complete = false;
    bool access_limited = false;
    std::vector<ApplicationLeftoverCandidate> candidates;
    std::uint64_t total_bytes = 0;
    std::uint64_t total_file_count = 0;
    std::uint64_t skipped_count = 0;
    std::uint64_t elapsed_ms = 0;
    friend bool operator==(const ApplicationLeftoverScan&, const ApplicationLeftoverScan&) = default;
};
constexpr auto wire_table(std::type_identity<ApplicationLeftoverScan>) {
    using R = ApplicationLeftoverScan;
    using shared::field;
    return shared::record("ApplicationLeftoverScan", field("schemaVersion", &R::schema_version),
                          field("scannedAtMs", &R::scanned_at_ms), field("supported", &R::supported),
                          field("inventoryComplete", &R::inventory_complete), field("accessLimited", &R::access_limited),
                          field("candidates", &R::candidates), field("totalBytes", &R::total_bytes),
                          field("totalFileCount", &R::total_file_count), field("skippedCount", &R::skipped_count),
                          field("elapsedMs", &R::elapsed_ms));
}

// One reviewed candidate the web UI sends back. Strict (an array of the four values is accepted).
struct ApplicationLeftoverPlanItem {
    std::string candidate_id;
    std::uint64_t expected_bytes = 0;
    std::uint64_t expected_file_count = 0;
    std::string expected_snapshot_fingerprint;
    friend bool operator==(const ApplicationLeftoverPlanItem&, const ApplicationLeftoverPlanItem&) = default;
};
constexpr auto wire_table(std::type_identity<ApplicationLeftoverPlanItem>) {
    using R = ApplicationLeftoverPlanItem;
    using shared::field;
    return shared::record("ApplicationLeftoverPlanItem", field("candidateId", &R::candidate_id),
                          field("expectedBytes", &R::expected_bytes), field("expectedFileCount", &R::expected_file_count),
                          field("expectedSnapshotFingerprint", &R::expected_snapshot_fingerprint))
        .refusing_unknown();
}

// Built from the reviewed items (in memory only).
struct ApplicationLeftoverPlan {
    std::uint32_t schema_version = plan_schema_version;
    std::vector<ApplicationLeftoverPlanItem> items;  // by candidate id, byte order
    std::uint64_t created_at_ms = 0;
    std::uint64_t expected_bytes = 0;
    std::string plan_hash;
    std::string plan_id;
};

// The declared answer of execute_application_leftovers (never produced on this platform).
struct ApplicationLeftoverExecutionResult {
    std::string plan_id;
    std::uint64_t expected_bytes = 0;
    std::uint64_t released_bytes = 0;
    std::uint64_t affected_item_count = 0;
    std::uint64_t failed_item_count = 0;
    bool dry_run = false;
    std::vector<shared::operation::ApplicationLeftoverActionResult> actions;
    bool history_saved = false;
};
constexpr auto wire_table(std::type_identity<ApplicationLeftoverExecutionResult>) {
    using R = ApplicationLeftoverExecutionResult;
    using shared::field;
    return shared::record("ApplicationLeftoverExecutionResult", field("planId", &R::plan_id),
                          field("expectedBytes", &R::expected_bytes), field("releasedBytes", &R::released_bytes),
                          field("affectedItemCount", &R::affected_item_count), field("failedItemCount", &R::failed_item_count),
                          field("dryRun", &R::dry_run), field("actions", &R::actions), field("historySaved", &R::history_saved));
}

struct LeftoverServices {
    shared::operation::OperationCoordinator& coordinator;
    const ApplicationPort& applications;
    catalog::InventoryCache& inventory_cache;
};

// 64 lower-case hex digits over the plan's time, total and items (in their order).
std::string plan_digest(std::uint64_t created_at_ms, std::uint64_t expected_bytes, const std::vector<ApplicationLeftoverPlanItem>& items);

// Never fails: a revision that cannot be read makes the inventory incomplete.
ApplicationLeftoverScan scan(const ApplicationPort& applications, catalog::InventoryCache& cache);
// The scan inside an "application_leftover_scan" operation.
shared::Result<ApplicationLeftoverScan> scan_command(const LeftoverServices& services);

// The plan of the reviewed items: empty, duplicate ids, then invalid items are refused.
shared::Result<ApplicationLeftoverPlan> build_plan(std::vector<ApplicationLeftoverPlanItem> reviewed, std::uint64_t created_at_ms);
shared::Status validate_plan(const ApplicationLeftoverPlan& plan);
shared::Result<ApplicationLeftoverExecutionResult> execute(const LeftoverServices& services, const ApplicationLeftoverPlan& plan,
                                                           bool dry_run, std::string_view deep_cleanup_operation_id);
// The body of the execute command: builds the plan (wall clock), then executes it.
shared::Result<ApplicationLeftoverExecutionResult> execute_reviewed(const LeftoverServices& services,
                                                                    std::vector<ApplicationLeftoverPlanItem> reviewed, bool dry_run,
                                                                    std::string_view deep_cleanup_operation_id);

}  // namespace quillfern::core::applications::leftovers
