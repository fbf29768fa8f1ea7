/*
 * Defines the data that the maintenance service passes around and how it appears as JSON. Each
 * enum has a list of wire names, and each record sent to the UI has a wire_table overload that
 * pairs JSON keys with members; the two platform answer types at the end have no table. A scan
 * merges the fixed catalogue with the platform's inspections, and a job then carries one task from
 * queue to result. The service fills some of these structs by position, so the order of members
 * matters as well as their names.
 */
#pragma once
// The system-maintenance records the web UI receives: the catalogue scan, its task items and
// counts, the job record of one execution with its progress and result, and the runtime snapshot;
// plus what the platform answers to an inspection and a run. Every record is written with all its
// keys in table order, an absent optional value as null (record_codec.hpp).
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::maintenance {

enum class SystemMaintenancePlatformKind : std::uint8_t { Macos, Windows };
enum class SystemMaintenanceCategory : std::uint8_t { Network, SearchAndInterface, SystemRepair };
enum class SystemMaintenanceRiskLevel : std::uint8_t { Standard, Caution };
// Only Recommended and Available tasks are accepted for execution; Healthy ones are refused just
// as Unavailable ones are.
enum class SystemMaintenanceAvailability : std::uint8_t { Healthy, Recommended, Available, Unavailable };
enum class SystemMaintenanceDiagnostic : std::uint8_t {
    AccessDenied, ApplicationRunning, CheckFailed, ComponentUnavailable, ToolUnavailable, UnsupportedVersion,
};
// A job goes from Queued to Running to Finished, with Cancelling in between when a running job is
// cancelled. A job cancelled while Queued goes straight to Finished.
enum class SystemMaintenanceJobStatus : std::uint8_t { Queued, Running, Cancelling, Finished };
// Started is a verified run whose work continues in the background after the call has returned;
// Completed is a verified run with nothing left to do.
enum class SystemMaintenanceResultStatus : std::uint8_t { Completed, Started, Failed };
// VerificationFailed is set by the service when a run ends without an error but unverified. The
// others are mapped from platform error kinds, with PlatformFailure for whatever has no reason of
// its own.
enum class SystemMaintenanceFailureReason : std::uint8_t {
    PermissionDenied, Unsupported, VerificationFailed, PlatformFailure, UserCancelled,
};
// MayHaveChanged stands for a run that broke off at an unknown point. The difference from
// NotChanged matters to reruns: a failed job may be repeated on the same scan only if nothing
// changed.
enum class SystemMaintenanceMutationState : std::uint8_t { NotChanged, Changed, MayHaveChanged };
enum class SystemMaintenancePhase : std::uint8_t {
    Preparing, WaitingForAuthorization, RepairingComponentImage, CheckingSystemFiles, CheckingStartupDisk,
    CheckingSystemDisk, RebuildingSearchIndex, RefreshingShellCaches, RestartingFinder, RestartingAudioService,
    RestartingServices, RepairingPrintQueue, SynchronizingTime, RebuildingPerformanceCounters, ResettingStoreCache,
    RefreshingNetwork, RebuildingAppAssociations, RepairingPermissions, RestoringDefaults, Verifying,
};

}  // namespace quillfern::core::maintenance

namespace quillfern::core::shared {
// The names in these lists follow the order of the enumerators, so a value added or moved in an
// enum needs the same edit in its list.
template <>
struct WireNames<maintenance::SystemMaintenancePlatformKind> {
    static constexpr std::array<std::string_view, 2> names{"macos", "windows"};
};
template <>
struct WireNames<maintenance::SystemMaintenanceCategory> {
    static constexpr std::array<std::string_view, 3> names{"network", "searchAndInterface", "systemRepair"};
};
template <>
struct WireNames<maintenance::SystemMaintenanceRiskLevel> {
    static constexpr std::array<std::string_view, 2> names{"standard", "caution"};
};
template <>
struct WireNames<maintenance::SystemMaintenanceAvailability> {
    static constexpr std::array<std::string_view, 4> names{"healthy", "recommended", "available", "unavailable"};
};
template <>
struct WireNames<maintenance::SystemMaintenanceDiagnostic> {
    static constexpr std::array<std::string_view, 6> names{"accessDenied",         "applicationRunning",
                                                           "checkFailed",          "componentUnavailable",
                                                           "toolUnavailable",      "unsupportedVersion"};
};
template <>
struct WireNames<maintenance::SystemMaintenanceJobStatus> {
    static constexpr std::array<std::string_view, 4> names{"queued", "running", "cancelling", "finished"};
};
template <>
struct WireNames<maintenance::SystemMaintenanceResultStatus> {
    static constexpr std::array<std::string_view, 3> names{"completed", "started", "failed"};
};
template <>
struct WireNames<maintenance::SystemMaintenanceFailureReason> {
    static constexpr std::array<std::string_view, 5> names{"permissionDenied", "unsupported", "verificationFailed",
                                                           "platformFailure", "userCancelled"};
};
template <>
struct WireNames<maintenance::SystemMaintenanceMutationState> {
    static constexpr std::array<std::string_view, 3> names{"notChanged", "changed", "mayHaveChanged"};
};
template <>
struct WireNames<maintenance::SystemMaintenancePhase> {
    // The size is written out by hand. Too many names would not compile, but too few would leave
    // empty names at the end without an error.
    static constexpr std::array<std::string_view, 20> names{
        "preparing",           "waitingForAuthorization",  "repairingComponentImage",
        "checkingSystemFiles", "checkingStartupDisk",      "checkingSystemDisk",
        "rebuildingSearchIndex", "refreshingShellCaches",  "restartingFinder",
        "restartingAudioService", "restartingServices",    "repairingPrintQueue",
        "synchronizingTime",   "rebuildingPerformanceCounters", "resettingStoreCache",
        "refreshingNetwork",   "rebuildingAppAssociations", "repairingPermissions",
        "restoringDefaults",   "verifying"};
};
}  // namespace quillfern::core::shared

namespace quillfern::core::maintenance {

// Category, risk, restart flag and duration come from the catalogue; status, elevation and
// diagnostic come from the inspection of this machine. scan_catalog fills the members by position,
// and the two neighbouring bools would swap without a compile error if their order changed.
struct SystemMaintenanceTaskItem {
    std::string task_id;
    SystemMaintenanceCategory category = SystemMaintenanceCategory::SystemRepair;
    SystemMaintenanceRiskLevel risk_level = SystemMaintenanceRiskLevel::Standard;
    SystemMaintenanceAvailability status = SystemMaintenanceAvailability::Unavailable;
    bool requires_elevation = false;
    bool requires_restart = false;
    std::uint64_t estimated_duration_seconds = 0;
    std::optional<SystemMaintenanceDiagnostic> diagnostic;
    friend bool operator==(const SystemMaintenanceTaskItem&, const SystemMaintenanceTaskItem&) = default;
};

// The parameter is only a tag that selects the overload for this record type; no record object is
// needed to get its table.
constexpr auto wire_table(std::type_identity<SystemMaintenanceTaskItem>) {
    using R = SystemMaintenanceTaskItem;
    using shared::field;
    return shared::record("SystemMaintenanceTaskItem", field("taskId", &R::task_id), field("category", &R::category),
                          field("riskLevel", &R::risk_level), field("status", &R::status),
                          field("requiresElevation", &R::requires_elevation),
                          field("requiresRestart", &R::requires_restart),
                          field("estimatedDurationSeconds", &R::estimated_duration_seconds),
                          field("diagnostic", &R::diagnostic));
}

// The four status counts add up to item_count, since each item has exactly one status: 11 items
// could be 2 recommended, 6 available, 2 healthy and 1 unavailable.
struct SystemMaintenanceSummary {
    std::uint64_t item_count = 0;
    std::uint64_t recommended_count = 0;
    std::uint64_t available_count = 0;
    std::uint64_t healthy_count = 0;
    std::uint64_t unavailable_count = 0;
    friend bool operator==(const SystemMaintenanceSummary&, const SystemMaintenanceSummary&) = default;
};

constexpr auto wire_table(std::type_identity<SystemMaintenanceSummary>) {
    using R = SystemMaintenanceSummary;
    using shared::field;
    return shared::record("SystemMaintenanceSummary", field("itemCount", &R::item_count),
                          field("recommendedCount", &R::recommended_count),
                          field("availableCount", &R::available_count), field("healthyCount", &R::healthy_count),
                          field("unavailableCount", &R::unavailable_count));
}

struct SystemMaintenanceScan {
    std::uint32_t schema_version = 1;
    // An execution request must name the id of the scan currently held; a newer scan makes
    // requests with the old id expire.
    std::string scan_id;
    SystemMaintenancePlatformKind platform = SystemMaintenancePlatformKind::Windows;
    std::uint64_t scanned_at_ms = 0;
    std::uint64_t elapsed_ms = 0;
    // In catalogue order, whatever order the platform answered in.
    std::vector<SystemMaintenanceTaskItem> items;
    SystemMaintenanceSummary summary;
    // Whether the tasks that need administrator rights can run in this session.
    bool elevation_available = true;
    friend bool operator==(const SystemMaintenanceScan&, const SystemMaintenanceScan&) = default;
};

constexpr auto wire_table(std::type_identity<SystemMaintenanceScan>) {
    using R = SystemMaintenanceScan;
    using shared::field;
    return shared::record("SystemMaintenanceScan", field("schemaVersion", &R::schema_version),
                          field("scanId", &R::scan_id), field("platform", &R::platform),
                          field("scannedAtMs", &R::scanned_at_ms), field("elapsedMs", &R::elapsed_ms),
                          field("items", &R::items), field("summary", &R::summary),
                          field("elevationAvailable", &R::elevation_available));
}

// The service drops a report that breaks the rules of progress_is_valid, so a stored one has a
// percent of at most 100 and a consistent pair of step numbers.
struct SystemMaintenanceProgress {
    SystemMaintenancePhase phase = SystemMaintenancePhase::Preparing;
    // Counted from 1 and present only together with total_steps: step 3 of 5 is valid, step 0 of 5
    // or 6 of 5 is not.
    std::optional<std::uint8_t> current_step;
    std::optional<std::uint8_t> total_steps;
    std::optional<std::uint8_t> percent;
    // Compares all members; record_progress relies on this to ignore a repeated report.
    friend bool operator==(const SystemMaintenanceProgress&, const SystemMaintenanceProgress&) = default;
};

constexpr auto wire_table(std::type_identity<SystemMaintenanceProgress>) {
    using R = SystemMaintenanceProgress;
    using shared::field;
    return shared::record("SystemMaintenanceProgress", field("phase", &R::phase),
                          field("currentStep", &R::current_step), field("totalSteps", &R::total_steps),
                          field("percent", &R::percent));
}

// The defaults describe a failure that changed nothing. This struct is also filled by position in
// the service, where verified comes before requires_restart.
struct SystemMaintenanceResult {
    std::string task_id;
    SystemMaintenanceResultStatus status = SystemMaintenanceResultStatus::Failed;
    SystemMaintenanceMutationState mutation_state = SystemMaintenanceMutationState::NotChanged;
    // True only for the Completed and Started results the service builds.
    bool verified = false;
    bool requires_restart = false;
    // Absent on success and set on each failure.
    std::optional<SystemMaintenanceFailureReason> failure_reason;
    friend bool operator==(const SystemMaintenanceResult&, const SystemMaintenanceResult&) = default;
};

constexpr auto wire_table(std::type_identity<SystemMaintenanceResult>) {
    using R = SystemMaintenanceResult;
    using shared::field;
    return shared::record("SystemMaintenanceResult", field("taskId", &R::task_id), field("status", &R::status),
                          field("mutationState", &R::mutation_state), field("verified", &R::verified),
                          field("requiresRestart", &R::requires_restart),
                          field("failureReason", &R::failure_reason));
}

// One execution as the UI sees it. Copies are handed out as snapshots, so a receiver may hold
// several versions of the same job.
struct SystemMaintenanceJob {
    std::string execution_id;
    std::string scan_id;
    std::string task_id;
    // Starts at 1 and grows by one with each change, up to the maximum of the type, so that a
    // receiver can tell a newer snapshot from an older one.
    std::uint64_t revision = 0;
    SystemMaintenanceJobStatus status = SystemMaintenanceJobStatus::Queued;
    // True while the job is queued and while it runs without elevation. It drops to false when a
    // cancel is accepted, when an uninterruptible step begins and when the job finishes.
    bool cancelable = false;
    std::uint64_t queued_at_ms = 0;
    // Stays absent for a job that was cancelled or declined while still queued.
    std::optional<std::uint64_t> started_at_ms;
    std::optional<std::uint64_t> finished_at_ms;
    // Absent until the first accepted report, and cleared again when the job finishes.
    std::optional<SystemMaintenanceProgress> progress;
    // Set together with the Finished status.
    std::optional<SystemMaintenanceResult> result;
    friend bool operator==(const SystemMaintenanceJob&, const SystemMaintenanceJob&) = default;
};

constexpr auto wire_table(std::type_identity<SystemMaintenanceJob>) {
    using R = SystemMaintenanceJob;
    using shared::field;
    return shared::record("SystemMaintenanceJob", field("executionId", &R::execution_id),
                          field("scanId", &R::scan_id), field("taskId", &R::task_id),
                          field("revision", &R::revision), field("status", &R::status),
                          field("cancelable", &R::cancelable), field("queuedAtMs", &R::queued_at_ms),
                          field("startedAtMs", &R::started_at_ms), field("finishedAtMs", &R::finished_at_ms),
                          field("progress", &R::progress), field("result", &R::result));
}

struct SystemMaintenanceRuntime {
    // Absent until a scan has succeeded.
    std::optional<SystemMaintenanceScan> catalog;
    // In the order the jobs were accepted. The oldest finished ones are dropped once there are too
    // many.
    std::vector<SystemMaintenanceJob> executions;
    friend bool operator==(const SystemMaintenanceRuntime&, const SystemMaintenanceRuntime&) = default;
};

constexpr auto wire_table(std::type_identity<SystemMaintenanceRuntime>) {
    using R = SystemMaintenanceRuntime;
    using shared::field;
    return shared::record("SystemMaintenanceRuntime", field("catalog", &R::catalog),
                          field("executions", &R::executions));
}

// ---- what the platform answers -------------------------------------------------------------------

// One task on this machine: whether it can run and whether it needs the elevated helper.
struct MaintenanceTaskInspection {
    // Must be an id of the catalogue and occur once in the answer; otherwise the whole scan fails.
    std::string task_id;
    bool requires_elevation = false;
    SystemMaintenanceAvailability status = SystemMaintenanceAvailability::Unavailable;
    std::optional<SystemMaintenanceDiagnostic> diagnostic;
    friend bool operator==(const MaintenanceTaskInspection&, const MaintenanceTaskInspection&) = default;
};

// A run that ended without a platform failure.
struct MaintenanceTaskOutcome {
    // Must repeat the id that was asked for. Any other id turns the run into a failure that may
    // have changed something.
    std::string task_id;
    // Kept in the result even when verification fails, so a job can be both Failed and Changed.
    bool changed = false;
    // Decides between success and failure: false gives a Failed result with VerificationFailed.
    bool verified = false;
    bool requires_restart = false;
    // Looked at only for a verified run, where it selects Started instead of Completed.
    bool continues_in_background = false;
    friend bool operator==(const MaintenanceTaskOutcome&, const MaintenanceTaskOutcome&) = default;
};

// The compact JSON text of each record, keys in table order (record_codec).
std::string to_text(const SystemMaintenanceScan& scan);
std::string to_text(const SystemMaintenanceJob& job);
std::string to_text(const SystemMaintenanceRuntime& runtime);

// The capitalised log forms: "Queued", "MayHaveChanged", "RefreshingNetwork", ...
std::string log_name(SystemMaintenanceJobStatus value);
std::string log_name(SystemMaintenanceResultStatus value);
std::string log_name(SystemMaintenanceMutationState value);
std::string log_name(SystemMaintenancePhase value);
std::string log_name(SystemMaintenanceDiagnostic value);
std::string log_name(SystemMaintenanceFailureReason value);
std::string log_name(SystemMaintenancePlatformKind value);
// "None" or "Some(<LogName>)".
template <typename E>
std::string optional_log_name(const std::optional<E>& value) {
    // A present UserCancelled gives "Some(UserCancelled)". Works for enums that have a log_name
    // overload above.
    return value ? "Some(" + log_name(*value) + ")" : std::string("None");
}
// Digits, or "none".
std::string optional_number_text(const std::optional<std::uint8_t>& value);

}  // namespace quillfern::core::maintenance
