/*
 * Builds and checks uninstall plans, and batches of such plans, each sealed by a BLAKE3 digest
 * over its contents. Building validates the parts, sorts them, totals the bytes, hashes the result
 * and takes the id from the hash. Validating repeats the same checks, then recomputes total, hash
 * and id and compares them with the stored ones. A batch hashes its plans' hashes, so it relies on
 * each plan having been validated first, which validate_batch_contents does for both paths. The
 * digest functions themselves check nothing.
 */
#include "core/applications/uninstall/plan.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "core/shared/wire_enum.hpp"

#include <algorithm>
#include <string>
#include <unordered_set>

namespace quillfern::core::applications::uninstall {

namespace {

// Each digest starts with its own string, so a plan and a batch do not share a hash input.
// Changing either string, or the order or width of anything hashed below, makes existing plans
// fail validation.
constexpr std::string_view plan_digest_domain = "quillfern.application-uninstall.plan-digest.v1";
constexpr std::string_view batch_digest_domain = "quillfern.application-uninstall.batch-plan-digest.v1";
// Sixteen hex digits, the first 8 bytes of the hash, go into an id.
constexpr std::size_t short_hash_length = 16;

// The limit counts bytes, not characters, and is inclusive: with a limit of 4, two letters of two
// UTF-8 bytes each just fit.
bool within(std::string_view text, std::size_t max_bytes) {
    return !shared::unicode::is_blank(text) && text.size() <= max_bytes;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The byte limit includes the prefix, so the part after it has correspondingly less room.
bool component_id_valid(std::string_view id) {
    return !shared::unicode::is_blank(id) && id.size() >= plan::component_id_prefix.size() &&
           id.size() <= plan::max_component_id_bytes && id.starts_with(plan::component_id_prefix);
}

// The 64 digits stand for 32 bytes, in either letter case. The text is hashed as it stands, so the
// same fingerprint in the other case gives a different plan hash.
bool fingerprint_valid(std::string_view fingerprint) {
    return fingerprint.size() == 64 && std::ranges::all_of(fingerprint, is_hex_digit);
}

// A u64 length (little-endian), then the bytes.
void feed_counted(shared::Blake3Hasher& hasher, std::string_view text) { hasher.update_label(text); }

// The sum stops at the largest 64-bit value instead of wrapping round to a small total. The result
// does not depend on the order of the items, so validation reaches the same number for a reordered
// plan.
std::uint64_t item_bytes(const std::vector<ApplicationUninstallPlanItem>& items) {
    std::uint64_t total = 0;
    for (const auto& item : items) total = shared::saturating_add(total, item.expected_bytes);
    return total;
}

// Adds the plans' stored totals without looking at their items. Both callers run
// validate_batch_contents first, which has compared each stored total with its items.
std::uint64_t plan_bytes(const std::vector<ApplicationUninstallPlan>& plans) {
    std::uint64_t total = 0;
    for (const auto& plan : plans) total = shared::saturating_add(total, plan.expected_bytes);
    return total;
}

}  // namespace

namespace plan {

bool is_primary(ApplicationUninstallComponentKind kind) {
    return kind == ApplicationUninstallComponentKind::ApplicationBinary || kind == ApplicationUninstallComponentKind::NativeInstaller;
}

// Checks run from cheap to detailed and the first failure decides the message: two malformed items
// sharing an id are reported as duplicates, not as incomplete evidence.
std::expected<void, PlanFailure> validate_plan_components(const std::vector<ApplicationUninstallPlanItem>& items) {
    if (items.empty()) return std::unexpected("application uninstall plan contains no components");
    if (items.size() > max_items) return std::unexpected("application uninstall plan contains too many components");
    // The views point into the items' own strings, so the items must not change while the set is
    // in use.
    std::unordered_set<std::string_view> seen;
    for (const auto& item : items)
        if (!seen.insert(item.component_id).second)
            return std::unexpected("application uninstall plan contains duplicate components");
    for (const auto& item : items)
        if (!component_id_valid(item.component_id) || !fingerprint_valid(item.expected_snapshot_fingerprint))
            return std::unexpected("application uninstall plan contains incomplete component evidence");
    // One ApplicationBinary with other non-primary parts passes; an ApplicationBinary beside a
    // NativeInstaller counts two and is refused, as is a list with neither.
    const auto primaries = std::ranges::count_if(items, [](const auto& item) { return is_primary(item.kind); });
    if (primaries != 1) return std::unexpected("application uninstall plan must contain exactly one primary component");
    return {};
}

// Hashes the items in component id order, whatever order they arrive in: "b", "a" gives the same
// digest as "a", "b". This holds because validation has refused duplicate ids; items with equal
// ids would keep their input order and could hash differently.
std::string plan_digest(std::uint64_t created_at_ms, std::string_view application_id, std::string_view catalog_revision,
                        const std::vector<ApplicationUninstallPlanItem>& items, std::uint64_t expected_bytes) {
    // Sorting pointers leaves the caller's vector as it is and avoids copying the items.
    std::vector<const ApplicationUninstallPlanItem*> sorted;
    sorted.reserve(items.size());
    for (const auto& item : items) sorted.push_back(&item);
    std::ranges::stable_sort(sorted, {}, [](const auto* item) { return std::string_view(item->component_id); });
    shared::Blake3Hasher hasher;
    hasher.update(plan_digest_domain).update_u64_le(created_at_ms);
    // The length before each text marks where it ends: application "ab" with revision "c" hashes
    // differently from "a" with "bc", though the joined letters are the same.
    feed_counted(hasher, application_id);
    feed_counted(hasher, catalog_revision);
    for (const auto* item : sorted) {
        feed_counted(hasher, item->component_id);
        feed_counted(hasher, shared::wire_name(item->kind));
        // Numbers have a fixed width of 8 bytes and need no length in front.
        hasher.update_u64_le(item->expected_bytes).update_u64_le(item->expected_file_count);
        feed_counted(hasher, item->expected_snapshot_fingerprint);
    }
    hasher.update_u64_le(expected_bytes);
    return shared::hex_lower(hasher.finalize());
}

// Takes its inputs by value and moves them into the plan at the end. The creation time is part of
// the hash, so the same components at another time give another hash.
std::expected<ApplicationUninstallPlan, PlanFailure> build_plan(std::string application_id, std::string catalog_revision,
                                                                std::vector<ApplicationUninstallPlanItem> items,
                                                                std::uint64_t created_at_ms) {
    if (!within(application_id, max_application_id_bytes))
        return std::unexpected("application uninstall plan application identifier is invalid");
    if (!within(catalog_revision, max_catalog_revision_bytes))
        return std::unexpected("application uninstall plan catalog revision is invalid");
    if (auto checked = validate_plan_components(items); !checked) return std::unexpected(std::move(checked.error()));
    // std::string compares by char_traits<char>, which orders as unsigned bytes.
    std::ranges::stable_sort(items, {}, &ApplicationUninstallPlanItem::component_id);
    // The hash has to be computed before the strings and items are moved below; afterwards it
    // would read moved-from values. The total comes first because it is hashed as well.
    ApplicationUninstallPlan plan;
    plan.expected_bytes = item_bytes(items);
    plan.created_at_ms = created_at_ms;
    plan.plan_hash = plan_digest(created_at_ms, application_id, catalog_revision, items, plan.expected_bytes);
    plan.plan_id = std::string(plan_id_prefix) + plan.plan_hash.substr(0, short_hash_length);
    plan.schema_version = schema_version;
    plan.application_id = std::move(application_id);
    plan.catalog_revision = std::move(catalog_revision);
    plan.items = std::move(items);
    return plan;
}

// Stamps the current time; the overload above allows a fixed time and so a repeatable hash.
std::expected<ApplicationUninstallPlan, PlanFailure> build_plan(std::string application_id, std::string catalog_revision,
                                                                std::vector<ApplicationUninstallPlanItem> items) {
    return build_plan(std::move(application_id), std::move(catalog_revision), std::move(items), filesystem::metadata::now_unix_ms());
}

// Accepts the items in any order, since the digest sorts them itself. The schema version is not
// part of the digest and is therefore checked on its own.
std::expected<void, PlanFailure> validate_plan(const ApplicationUninstallPlan& plan) {
    if (plan.schema_version != schema_version)
        return std::unexpected("unsupported application uninstall plan schema version: " + std::to_string(plan.schema_version));
    if (!within(plan.application_id, max_application_id_bytes) || !within(plan.catalog_revision, max_catalog_revision_bytes))
        return std::unexpected("application uninstall plan identity is incomplete");
    if (auto checked = validate_plan_components(plan.items); !checked) return std::unexpected(std::move(checked.error()));
    // The digest is fed the recomputed total, not the stored one. If the items add up to 300 and
    // the plan says 200, both the total and, for a hash made over 200, the digest disagree.
    const auto total = item_bytes(plan.items);
    const auto digest = plan_digest(plan.created_at_ms, plan.application_id, plan.catalog_revision, plan.items, total);
    if (total != plan.expected_bytes || digest != plan.plan_hash ||
        plan.plan_id != std::string(plan_id_prefix) + digest.substr(0, short_hash_length))
        return std::unexpected("application uninstall plan integrity validation failed");
    return {};
}

}  // namespace plan

namespace batch {

// Requires distinct application ids, plans that are valid on their own, and one catalog revision
// shared by the batch and its plans.
std::expected<void, PlanFailure> validate_batch_contents(std::string_view catalog_revision,
                                                         const std::vector<ApplicationUninstallPlan>& plans) {
    if (!within(catalog_revision, plan::max_catalog_revision_bytes))
        return std::unexpected("application uninstall batch catalog revision is invalid");
    if (plans.empty()) return std::unexpected("application uninstall batch contains no applications");
    if (plans.size() > max_plans) return std::unexpected("application uninstall batch contains too many applications");
    std::unordered_set<std::string_view> seen;
    for (const auto& each : plans)
        if (!seen.insert(each.application_id).second)
            return std::unexpected("application uninstall batch contains duplicate applications");
    for (const auto& each : plans) {
        if (auto checked = plan::validate_plan(each); !checked) return std::unexpected(std::move(checked.error()));
        // Plans from different revisions may describe different states of the catalogue, so one
        // batch does not mix them.
        if (each.catalog_revision != catalog_revision)
            return std::unexpected("application uninstall batch contains inconsistent catalog revisions");
    }
    return {};
}

// Feeds only each plan's id and hash. The plan hash already covers the items, so a changed item
// alters the plan's hash and through it the batch's. As with plan_digest, input order does not
// matter while the ids are distinct.
std::string batch_digest(std::uint64_t created_at_ms, std::string_view catalog_revision,
                         const std::vector<ApplicationUninstallPlan>& plans, std::uint64_t expected_bytes) {
    std::vector<const ApplicationUninstallPlan*> sorted;
    sorted.reserve(plans.size());
    for (const auto& each : plans) sorted.push_back(&each);
    std::ranges::stable_sort(sorted, {}, [](const auto* each) { return std::string_view(each->application_id); });
    shared::Blake3Hasher hasher;
    hasher.update(batch_digest_domain).update_u64_le(created_at_ms);
    feed_counted(hasher, catalog_revision);
    for (const auto* each : sorted) {
        feed_counted(hasher, each->application_id);
        feed_counted(hasher, each->plan_hash);
    }
    hasher.update_u64_le(expected_bytes);
    return shared::hex_lower(hasher.finalize());
}

// Follows the same order as build_plan: validate, sort by application id, total, hash, and only
// then move the inputs into the batch. Nothing is built when one plan fails, and that plan's own
// message is passed on.
std::expected<ApplicationUninstallBatchPlan, PlanFailure> build_batch(std::string catalog_revision,
                                                                      std::vector<ApplicationUninstallPlan> plans,
                                                                      std::uint64_t created_at_ms) {
    if (auto checked = validate_batch_contents(catalog_revision, plans); !checked) return std::unexpected(std::move(checked.error()));
    std::ranges::stable_sort(plans, {}, &ApplicationUninstallPlan::application_id);
    ApplicationUninstallBatchPlan batch;
    batch.expected_bytes = plan_bytes(plans);
    batch.created_at_ms = created_at_ms;
    batch.batch_hash = batch_digest(created_at_ms, catalog_revision, plans, batch.expected_bytes);
    batch.batch_id = std::string(batch_id_prefix) + batch.batch_hash.substr(0, short_hash_length);
    batch.schema_version = schema_version;
    batch.catalog_revision = std::move(catalog_revision);
    batch.plans = std::move(plans);
    return batch;
}

// Stamps the batch with the current time, which is separate from the times its plans carry.
std::expected<ApplicationUninstallBatchPlan, PlanFailure> build_batch(std::string catalog_revision,
                                                                      std::vector<ApplicationUninstallPlan> plans) {
    return build_batch(std::move(catalog_revision), std::move(plans), filesystem::metadata::now_unix_ms());
}

// Must check the contents before the total and digest, because both use the plans' stored totals
// and hashes as given.
std::expected<void, PlanFailure> validate_batch(const ApplicationUninstallBatchPlan& batch) {
    if (batch.schema_version != schema_version)
        return std::unexpected("unsupported application uninstall batch plan schema version: " +
                               std::to_string(batch.schema_version));
    if (auto checked = validate_batch_contents(batch.catalog_revision, batch.plans); !checked)
        return std::unexpected(std::move(checked.error()));
    const auto total = plan_bytes(batch.plans);
    const auto digest = batch_digest(batch.created_at_ms, batch.catalog_revision, batch.plans, total);
    // The id is rebuilt from the fresh digest, so an id taken from another batch fails even when
    // the total and hash agree.
    if (total != batch.expected_bytes || digest != batch.batch_hash ||
        batch.batch_id != std::string(batch_id_prefix) + digest.substr(0, short_hash_length))
        return std::unexpected("application uninstall batch plan integrity validation failed");
    return {};
}

}  // namespace batch

}  // namespace quillfern::core::applications::uninstall
