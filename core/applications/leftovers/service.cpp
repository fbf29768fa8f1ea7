/*
 * Seals reviewed leftover items into a hashed plan and checks that plan again before it is acted
 * on; the scan half reports how steady the application inventory was. Control runs from
 * execute_reviewed through build_plan into execute, which validates, begins an operation and
 * rescans, and the first stage that fails ends the path with its error. build_plan and
 * validate_plan share the duplicate check, the total and the digest, so a change to one of these
 * affects both. The functions keep no state of their own; coordinator, port and cache come in by
 * reference.
 */
#include "core/applications/leftovers/service.hpp"

#include "core/applications/application_port.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>
#include <chrono>
#include <unordered_set>

namespace quillfern::core::applications::leftovers {

namespace {

// Hashed ahead of the plan's data, so changing this text changes the hash and id of every plan.
constexpr std::string_view plan_domain = "quillfern.application-leftover-plan.v1";

constexpr std::string_view no_candidates = "application leftover plan contains no candidates";
constexpr std::string_view duplicate_candidates = "application leftover plan contains duplicate candidates";
constexpr std::string_view invalid_candidate = "application leftover plan contains an invalid reviewed candidate";
constexpr std::string_view integrity_failed = "application leftover plan integrity validation failed";
constexpr std::string_view inventory_incomplete = "application leftover inventory is incomplete";

// The bare unexpected value converts to Status as well as to the Result types, so checks of both
// kinds can return it.
std::unexpected<shared::CoreError> failed(std::string_view message) {
    return shared::fail(shared::CoreErrorCode::OperationFailed, std::string(message));
}

// Ids are compared byte for byte, so "a" and "A" count as different. The set holds views into the
// items' strings, which must stay unchanged while it lives.
bool has_duplicate_ids(const std::vector<ApplicationLeftoverPlanItem>& items) {
    std::unordered_set<std::string_view> seen;
    for (const auto& item : items)
        if (!seen.insert(item.candidate_id).second) return true;
    return false;
}

// A sum past 64 bits stays at the maximum instead of wrapping to a small number. Building and
// validating saturate alike, so such a plan still matches its own total.
std::uint64_t total_bytes(const std::vector<ApplicationLeftoverPlanItem>& items) {
    std::uint64_t total = 0;
    for (const auto& item : items) total = shared::saturating_add(total, item.expected_bytes);
    return total;
}

// The cause of a failed read is dropped here; the caller sees only that there is no revision.
std::optional<std::string> read_revision(const ApplicationPort& applications) {
    auto revision = applications.inventory_revision_uncancellable();
    if (!revision) return std::nullopt;
    return std::move(*revision);
}

}  // namespace

// Items are hashed in vector order, so the same items in another order give another digest. The
// schema version is not part of it, which is why validate_plan compares that separately.
std::string plan_digest(std::uint64_t created_at_ms, std::uint64_t expected_bytes, const std::vector<ApplicationLeftoverPlanItem>& items) {
    shared::Blake3Hasher hasher;
    hasher.update(plan_domain).update_u64_le(created_at_ms).update_u64_le(expected_bytes);
    for (const auto& item : items) {
        hasher.update(item.candidate_id).update_u64_le(item.expected_bytes).update_u64_le(item.expected_file_count);
        hasher.update(item.expected_snapshot_fingerprint);
    }
    return shared::hex_lower(hasher.finalize());
}

ApplicationLeftoverScan scan(const ApplicationPort& applications, catalog::InventoryCache& cache) {
    const auto started = std::chrono::steady_clock::now();
    // The two revision reads must enclose the capture: "r7" before and "r8" after means the
    // inventory moved meanwhile, even if the capture itself was complete.
    const auto before = read_revision(applications);
    const auto inventory = catalog::capture_inventory_uncancellable(applications, cache);
    const auto after = read_revision(applications);
    ApplicationLeftoverScan result;
    result.scanned_at_ms = filesystem::metadata::now_unix_ms();
    // Both revisions must be present before they are compared, because two empty optionals are
    // equal and two failed reads would otherwise pass as an unchanged inventory.
    result.inventory_complete = before && after && *before == *after && inventory.applications_complete && inventory.system_complete;
    result.elapsed_ms = shared::elapsed_ms(started);
    log::info(service_log_target,
              "application_leftover_scan_finished supported={} inventory_complete={} access_limited={} candidate_count={} "
              "total_bytes={} skipped_count={} elapsed_ms={}",
              result.supported, result.inventory_complete, result.access_limited, result.candidates.size(), result.total_bytes,
              result.skipped_count, result.elapsed_ms);
    return result;
}

shared::Result<ApplicationLeftoverScan> scan_command(const LeftoverServices& services) {
    auto operation = services.coordinator.begin(shared::operation::OperationKind::ApplicationLeftoverScan);
    if (!operation) return std::unexpected(std::move(operation.error()));
    auto result = scan(services.applications, services.inventory_cache);
    // An incomplete inventory still counts as a completed operation, since scan reports it in the
    // result and not as an error.
    operation->mark_completed();
    return result;
}

shared::Result<ApplicationLeftoverPlan> build_plan(std::vector<ApplicationLeftoverPlanItem> reviewed, std::uint64_t created_at_ms) {
    if (reviewed.empty()) return failed(no_candidates);
    if (has_duplicate_ids(reviewed)) return failed(duplicate_candidates);
    // A zero byte count is accepted, a zero file count is not.
    for (const auto& item : reviewed)
        if (item.candidate_id.empty() || item.expected_snapshot_fingerprint.empty() || item.expected_file_count == 0)
            return failed(invalid_candidate);
    // Sorting before hashing makes the plan independent of the order received: b, a and a, b give
    // the same hash for the same time. Ids are already known to be unique, so no ties arise.
    std::ranges::sort(reviewed, {}, &ApplicationLeftoverPlanItem::candidate_id);
    ApplicationLeftoverPlan plan;
    plan.items = std::move(reviewed);
    plan.created_at_ms = created_at_ms;
    plan.expected_bytes = total_bytes(plan.items);
    plan.plan_hash = plan_digest(plan.created_at_ms, plan.expected_bytes, plan.items);
    // The id takes the first 16 of the 64 hex digits; a hash starting 0123456789abcdef gives
    // application-leftover-plan-0123456789abcdef.
    plan.plan_id = std::string(plan_id_prefix) + plan.plan_hash.substr(0, 16);
    return plan;
}

shared::Status validate_plan(const ApplicationLeftoverPlan& plan) {
    if (plan.schema_version != plan_schema_version)
        return failed("unsupported application leftover plan schema version: " + std::to_string(plan.schema_version));
    if (plan.items.empty()) return failed(no_candidates);
    if (has_duplicate_ids(plan.items)) return failed(duplicate_candidates);
    // Recomputed from the items, so a stored total that no longer fits them is noticed below.
    const auto expected_bytes = total_bytes(plan.items);
    const auto hash = plan_digest(plan.created_at_ms, expected_bytes, plan.items);
    // The id is not an input of the digest, so it needs its own comparison; a changed id fails
    // here even when total and hash agree.
    if (expected_bytes != plan.expected_bytes || hash != plan.plan_hash ||
        std::string(plan_id_prefix) + hash.substr(0, 16) != plan.plan_id)
        return failed(integrity_failed);
    return {};
}

shared::Result<ApplicationLeftoverExecutionResult> execute(const LeftoverServices& services, const ApplicationLeftoverPlan& plan,
                                                           bool /*dry_run*/, std::string_view deep_cleanup_operation_id) {
    // Plan and clean-up id are checked before the coordinator is asked, so bad input begins no
    // operation.
    if (auto valid = validate_plan(plan); !valid) return std::unexpected(std::move(valid.error()));
    if (shared::unicode::is_blank(deep_cleanup_operation_id))
        return shared::fail(shared::CoreErrorCode::InvalidInput, "deep cleanup operation id must not be empty");
    auto operation = services.coordinator.begin(shared::operation::OperationKind::ApplicationLeftoverCleanup);
    if (!operation) return std::unexpected(std::move(operation.error()));
    const auto rescanned = scan(services.applications, services.inventory_cache);
    if (!rescanned.supported || !rescanned.inventory_complete) return failed(inventory_incomplete);
    // Leftover discovery exists on no platform this build runs on, so a supported scan cannot
    // come back; should one ever, nothing is removed without the removal that belongs to it.
    return failed(inventory_incomplete);
}

shared::Result<ApplicationLeftoverExecutionResult> execute_reviewed(const LeftoverServices& services,
                                                                    std::vector<ApplicationLeftoverPlanItem> reviewed, bool dry_run,
                                                                    std::string_view deep_cleanup_operation_id) {
    // The time enters the digest, so the same items submitted at another millisecond get another
    // plan id.
    auto plan = build_plan(std::move(reviewed), filesystem::metadata::now_unix_ms());
    if (!plan) return std::unexpected(std::move(plan.error()));
    return execute(services, *plan, dry_run, deep_cleanup_operation_id);
}

}  // namespace quillfern::core::applications::leftovers
