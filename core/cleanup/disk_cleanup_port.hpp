#pragma once
// The disk clean-up port: the Windows disk clean-up (the registered clean-up handlers, the
// recycle bin and the old system log files), measured and run in process.
#include "core/shared/port.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <array>
#include <cstdint>
#include <functional>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup {

// What a Windows disk clean-up frees. Kinds 2 to 6 are handler kinds: each is served by a
// registered clean-up handler.
enum class DiskCleanupKind : std::uint8_t {
    RecycleBin = 0,
    SystemLogs = 1,
    InternetCache = 2,
    DeliveryOptimization = 3,
    DefenderCache = 4,
    UpdateCleanup = 5,
    PreviousInstallations = 6,
};

enum class DiskCleanupAvailability : std::uint8_t {
    Ready = 0,              // measured; bytes and item count are valid
    NotApplicable = 1,      // nothing of this kind exists on the machine
    Limited = 2,            // the measurement is incomplete (failure, cancellation)
    ElevationRequired = 3,  // present, but only an elevated process can measure it
};

enum class DiskCleanupExecutionStatus : std::uint8_t {
    Completed = 0,           // everything attempted succeeded (also when there was nothing to do)
    Partial = 1,             // some of it was freed, some failed
    VerificationFailed = 2,  // the outcome is unconfirmed; data may have changed
    Failed = 3,              // nothing was freed and something failed
    Cancelled = 4,           // the cancellation check stopped the work
};

// The kinds in their declared order.
inline constexpr std::array<DiskCleanupKind, 7> all_disk_cleanup_kinds{
    DiskCleanupKind::RecycleBin,    DiskCleanupKind::SystemLogs,    DiskCleanupKind::InternetCache,
    DiskCleanupKind::DeliveryOptimization, DiskCleanupKind::DefenderCache, DiskCleanupKind::UpdateCleanup,
    DiskCleanupKind::PreviousInstallations};

// The names log records write: "recycle_bin", ..., "previous_installations".
std::string_view disk_cleanup_kind_log_name(DiskCleanupKind kind);
// "Ready", "NotApplicable", "Limited", "ElevationRequired".
std::string_view disk_cleanup_availability_log_name(DiskCleanupAvailability availability);
// "Completed", "Partial", "VerificationFailed", "Failed", "Cancelled".
std::string_view disk_cleanup_status_log_name(DiskCleanupExecutionStatus status);

// What the estimate and the execution are given: the caller's cancellation check (thread-safe;
// handlers may ask it from their own threads). An empty check never cancels.
struct DiskCleanupContext {
    shared::CancellationCheck cancellation;
};
// How far an execution has come: the bytes it set out to free (each handler's measurement before
// its purge), the bytes freed so far (measured after each purge, or, while a handler purges, what
// it says it has freed), the handlers that freed something and those that failed.
struct DiskCleanupProgress {
    std::uint64_t bytes_expected = 0;
    std::uint64_t released_bytes = 0;
    std::uint64_t affected_item_count = 0;
    std::uint64_t failed_item_count = 0;
    bool operator==(const DiskCleanupProgress&) const = default;
};
// `progress`, when set, is told how far the execution has come as it goes (before each purge, as a
// handler or the elevated helper reports its purge, and after each purge), one report at a time,
// from the executing thread or one of the handler's own while the execution has not returned.
struct DiskCleanupExecutionRequest {
    shared::CancellationCheck cancellation;
    std::function<void(const DiskCleanupProgress&)> progress = {};
};

struct DiskCleanupEstimate {
    std::uint64_t bytes = 0;
    // Handler kinds: handlers that reported more than 0 bytes; recycle bin: items in the bin;
    // system logs: eligible files; previous installations decided by the probe: 1 when elevation
    // is required, else 0.
    std::uint64_t item_count = 0;
    std::uint64_t elapsed_ms = 0;  // 0 when the estimate came from the cache
    DiskCleanupKind kind = DiskCleanupKind::RecycleBin;
    DiskCleanupAvailability availability = DiskCleanupAvailability::Limited;

    bool operator==(const DiskCleanupEstimate&) const = default;
};

struct DiskCleanupExecutionResult {
    std::uint64_t bytes_expected = 0;
    std::uint64_t released_bytes = 0;
    std::uint64_t affected_item_count = 0;
    std::uint64_t failed_item_count = 0;
    DiskCleanupKind kind = DiskCleanupKind::RecycleBin;
    DiskCleanupExecutionStatus status = DiskCleanupExecutionStatus::Completed;
    // The released bytes were not measured after the work (a helper that ended before its answer:
    // what it said it had freed so far). Kept in process: the record's wire form has no such field.
    bool released_bytes_is_estimate = false;

    bool operator==(const DiskCleanupExecutionResult&) const = default;
};

constexpr auto wire_table(std::type_identity<DiskCleanupEstimate>) {
    using E = DiskCleanupEstimate;
    return shared::record("DiskCleanupEstimate", shared::field("bytes", &E::bytes), shared::field("itemCount", &E::item_count),
                          shared::field("elapsedMs", &E::elapsed_ms), shared::field("kind", &E::kind),
                          shared::field("availability", &E::availability));
}
constexpr auto wire_table(std::type_identity<DiskCleanupExecutionResult>) {
    using R = DiskCleanupExecutionResult;
    return shared::record("DiskCleanupExecution", shared::field("bytesExpected", &R::bytes_expected),
                          shared::field("releasedBytes", &R::released_bytes),
                          shared::field("affectedItemCount", &R::affected_item_count),
                          shared::field("failedItemCount", &R::failed_item_count), shared::field("kind", &R::kind),
                          shared::field("status", &R::status));
}

class DiskCleanupPort {
public:
    virtual ~DiskCleanupPort() = default;

    // One estimate per requested kind, in request order; may answer from the process-wide
    // estimate cache (entries at most 30 s old). Never fails: problems show as availability.
    virtual shared::PlatformResult<std::vector<DiskCleanupEstimate>> scan_disk_cleanup_handlers_full(
        const std::vector<DiskCleanupKind>& kinds, const DiskCleanupContext& context) const = 0;
    // The same, measured afresh: the cached estimates of the requested kinds are dropped first.
    virtual shared::PlatformResult<std::vector<DiskCleanupEstimate>> scan_disk_cleanup_handlers(
        const std::vector<DiskCleanupKind>& kinds, const DiskCleanupContext& context) const = 0;
    // Runs the clean-up of one kind in this process. Never fails as a call: failures are counted
    // in the result.
    virtual shared::PlatformResult<DiskCleanupExecutionResult> execute_disk_cleanup(
        const DiskCleanupKind& kind, const DiskCleanupExecutionRequest& request) const = 0;
    // The previous installations measured by the elevated disk clean-up helper (started through
    // the elevation prompt): an estimate of that kind, or the helper's failure (userCancelled when
    // the prompt was declined). Not cancellable.
    virtual shared::PlatformResult<DiskCleanupEstimate> estimate_disk_cleanup_privileged() const = 0;
    // The previous installations removed by the elevated helper; the request's check is passed on
    // to it. A failure says whether the helper may already have changed something. A helper that
    // ended without its answer after telling how far it had come gives that as a verificationFailed
    // result whose released bytes are an estimate.
    virtual shared::PlatformResult<DiskCleanupExecutionResult> execute_disk_cleanup_privileged(
        const DiskCleanupExecutionRequest& request) const = 0;
};

}  // namespace quillfern::core::cleanup

namespace quillfern::core::shared {
template <>
struct WireNames<cleanup::DiskCleanupKind> {
    static constexpr std::array<std::string_view, 7> names{"recycle_bin",   "system_logs",    "internet_cache",
                                                           "delivery_optimization", "defender_cache", "update_cleanup",
                                                           "previous_installations"};
};
template <>
struct WireNames<cleanup::DiskCleanupAvailability> {
    static constexpr std::array<std::string_view, 4> names{"ready", "notApplicable", "limited", "elevationRequired"};
};
template <>
struct WireNames<cleanup::DiskCleanupExecutionStatus> {
    static constexpr std::array<std::string_view, 5> names{"completed", "partial", "verificationFailed", "failed", "cancelled"};
};
}  // namespace quillfern::core::shared
