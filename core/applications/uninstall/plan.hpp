#pragma once
// Uninstall plans and batch plans: the records the web UI receives from a preparation and sends
// back whole for execution, their limits, digests and identifiers. Nothing here keeps state: the
// back end never stores a plan, it re-validates what comes back.
#include "core/shared/operation/record_enums.hpp"
#include "core/shared/record_table.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillfern::core::applications::uninstall {

using ApplicationUninstallComponentKind = shared::operation::ApplicationUninstallComponentKind;

// One selected application with the components the user chose. Strict.
struct ApplicationUninstallBatchSelection {
    std::string application_id;
    std::vector<std::string> component_ids;
};
constexpr auto wire_table(std::type_identity<ApplicationUninstallBatchSelection>) {
    using R = ApplicationUninstallBatchSelection;
    using shared::field;
    return shared::record("ApplicationUninstallBatchSelection", field("applicationId", &R::application_id),
                          field("componentIds", &R::component_ids))
        .refusing_unknown();
}

// One component of a plan, as it looked when the plan was made. Strict.
struct ApplicationUninstallPlanItem {
    std::string component_id;
    ApplicationUninstallComponentKind kind = ApplicationUninstallComponentKind::NativeInstaller;
    std::uint64_t expected_bytes = 0;
    std::uint64_t expected_file_count = 0;
    std::string expected_snapshot_fingerprint;

    bool operator==(const ApplicationUninstallPlanItem&) const = default;
};
constexpr auto wire_table(std::type_identity<ApplicationUninstallPlanItem>) {
    using R = ApplicationUninstallPlanItem;
    using shared::field;
    return shared::record("ApplicationUninstallPlanItem", field("componentId", &R::component_id), field("kind", &R::kind),
                          field("expectedBytes", &R::expected_bytes), field("expectedFileCount", &R::expected_file_count),
                          field("expectedSnapshotFingerprint", &R::expected_snapshot_fingerprint))
        .refusing_unknown();
}

// The plan of one application (schema version 2). Strict.
struct ApplicationUninstallPlan {
    std::uint32_t schema_version = 0;
    std::string plan_id;
    std::string plan_hash;
    std::uint64_t created_at_ms = 0;
    std::string application_id;
    std::string catalog_revision;
    std::vector<ApplicationUninstallPlanItem> items;
    std::uint64_t expected_bytes = 0;

    bool operator==(const ApplicationUninstallPlan&) const = default;
};
constexpr auto wire_table(std::type_identity<ApplicationUninstallPlan>) {
    using R = ApplicationUninstallPlan;
    using shared::field;
    return shared::record("ApplicationUninstallPlan", field("schemaVersion", &R::schema_version), field("planId", &R::plan_id),
                          field("planHash", &R::plan_hash), field("createdAtMs", &R::created_at_ms),
                          field("applicationId", &R::application_id), field("catalogRevision", &R::catalog_revision),
                          field("items", &R::items), field("expectedBytes", &R::expected_bytes))
        .refusing_unknown();
}

// The plans of 1 to 128 applications of one catalogue revision (schema version 1). Strict.
struct ApplicationUninstallBatchPlan {
    std::uint32_t schema_version = 0;
    std::string batch_id;
    std::string batch_hash;
    std::uint64_t created_at_ms = 0;
    std::string catalog_revision;
    std::vector<ApplicationUninstallPlan> plans;
    std::uint64_t expected_bytes = 0;

    bool operator==(const ApplicationUninstallBatchPlan&) const = default;
};
constexpr auto wire_table(std::type_identity<ApplicationUninstallBatchPlan>) {
    using R = ApplicationUninstallBatchPlan;
    using shared::field;
    return shared::record("ApplicationUninstallBatchPlan", field("schemaVersion", &R::schema_version), field("batchId", &R::batch_id),
                          field("batchHash", &R::batch_hash), field("createdAtMs", &R::created_at_ms),
                          field("catalogRevision", &R::catalog_revision), field("plans", &R::plans),
                          field("expectedBytes", &R::expected_bytes))
        .refusing_unknown();
}

// A failure of the operations below: one of the fixed messages, shown as the diagnostic.
using PlanFailure = std::string;

namespace plan {

inline constexpr std::uint32_t schema_version = 2;
inline constexpr std::size_t max_application_id_bytes = 128;
inline constexpr std::size_t max_catalog_revision_bytes = 512;
inline constexpr std::size_t max_items = 32;
inline constexpr std::size_t max_component_id_bytes = 128;
inline constexpr std::string_view component_id_prefix = "component-";
inline constexpr std::string_view plan_id_prefix = "application-uninstall-plan-";

// "applicationBinary" and "nativeInstaller": removing one removes the application itself.
bool is_primary(ApplicationUninstallComponentKind kind);

// The checks building and validating share: count, duplicates, evidence, one primary item.
std::expected<void, PlanFailure> validate_plan_components(const std::vector<ApplicationUninstallPlanItem>& items);

// Builds one plan; the items end up in ascending byte order of their ids. `created_at_ms` is the
// wall clock in milliseconds since the Unix epoch.
std::expected<ApplicationUninstallPlan, PlanFailure> build_plan(std::string application_id, std::string catalog_revision,
                                                                std::vector<ApplicationUninstallPlanItem> items,
                                                                std::uint64_t created_at_ms);
// The same, reading the wall clock.
std::expected<ApplicationUninstallPlan, PlanFailure> build_plan(std::string application_id, std::string catalog_revision,
                                                                std::vector<ApplicationUninstallPlanItem> items);

// Checks one received plan, its digest included.
std::expected<void, PlanFailure> validate_plan(const ApplicationUninstallPlan& plan);

// 64 lower-case hex digits; independent of the order of `items`.
std::string plan_digest(std::uint64_t created_at_ms, std::string_view application_id, std::string_view catalog_revision,
                        const std::vector<ApplicationUninstallPlanItem>& items, std::uint64_t expected_bytes);

}  // namespace plan

namespace batch {

inline constexpr std::uint32_t schema_version = 1;
inline constexpr std::size_t max_plans = 128;
inline constexpr std::string_view batch_id_prefix = "application-uninstall-batch-";

// The checks building and validating share, every plan's own validation included.
std::expected<void, PlanFailure> validate_batch_contents(std::string_view catalog_revision,
                                                         const std::vector<ApplicationUninstallPlan>& plans);

// Builds the batch plan; the plans end up in ascending byte order of their application ids.
std::expected<ApplicationUninstallBatchPlan, PlanFailure> build_batch(std::string catalog_revision,
                                                                      std::vector<ApplicationUninstallPlan> plans,
                                                                      std::uint64_t created_at_ms);
std::expected<ApplicationUninstallBatchPlan, PlanFailure> build_batch(std::string catalog_revision,
                                                                      std::vector<ApplicationUninstallPlan> plans);

// Checks a received batch plan: schema, contents, every plan, both digest levels.
std::expected<void, PlanFailure> validate_batch(const ApplicationUninstallBatchPlan& batch);

// 64 lower-case hex digits; independent of the order of `plans`.
std::string batch_digest(std::uint64_t created_at_ms, std::string_view catalog_revision,
                         const std::vector<ApplicationUninstallPlan>& plans, std::uint64_t expected_bytes);

}  // namespace batch

// What execution calls first with the batch plan it received.
inline std::expected<void, PlanFailure> validate_batch_plan(const ApplicationUninstallBatchPlan& batch) {
    return batch::validate_batch(batch);
}

}  // namespace quillfern::core::applications::uninstall
