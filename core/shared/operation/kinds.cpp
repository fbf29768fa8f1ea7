/*
 * Maps each operation kind to a fixed list of resource claims and converts kinds and resources to
 * and from their names. The claim lists are constexpr arrays with static storage, so the spans
 * returned here stay valid for the whole process and a coordinator entry can hold one without
 * owning it. Two different kinds can overlap when no claim of one conflicts with a claim of the
 * other.
 */
#include "core/shared/operation/kinds.hpp"

namespace quillfern::core::shared::operation {
namespace {

constexpr ResourceClaim shared(OperationResource r) { return {ClaimMode::Shared, r}; }
constexpr ResourceClaim exclusive(OperationResource r) { return {ClaimMode::Exclusive, r}; }

using R = OperationResource;
constexpr std::array<ResourceClaim, 1> inventory_shared{shared(R::ApplicationInventory)};
// Both claims are shared, so a preparation can overlap an application scan, while the exclusive
// lifecycle claim of ApplicationClose conflicts with it.
constexpr std::array<ResourceClaim, 2> preparation{shared(R::ApplicationInventory), shared(R::ApplicationLifecycle)};
constexpr std::array<ResourceClaim, 3> applications{exclusive(R::ApplicationInventory),
                                                    exclusive(R::ApplicationLifecycle),
                                                    exclusive(R::FilesystemMutation)};
constexpr std::array<ResourceClaim, 1> filesystem_exclusive{exclusive(R::FilesystemMutation)};
constexpr std::array<ResourceClaim, 1> lifecycle_exclusive{exclusive(R::ApplicationLifecycle)};
constexpr std::array<ResourceClaim, 1> startup_shared{shared(R::StartupConfiguration)};
constexpr std::array<ResourceClaim, 1> startup_exclusive{exclusive(R::StartupConfiguration)};
constexpr std::array<ResourceClaim, 1> settings_shared{shared(R::SystemSettingsConfiguration)};
constexpr std::array<ResourceClaim, 1> settings_exclusive{exclusive(R::SystemSettingsConfiguration)};
constexpr std::array<ResourceClaim, 1> maintenance_shared{shared(R::SystemMaintenanceSession)};
// The filesystem claim keeps an execution apart from cleanups and deletions, the session claim
// from a maintenance scan.
constexpr std::array<ResourceClaim, 2> maintenance_execution{exclusive(R::FilesystemMutation),
                                                             exclusive(R::SystemMaintenanceSession)};
// What the scans and an uninstall preparation share: they read beside it, the changes (deletions
// among them) wait.
constexpr std::array<ResourceClaim, 5> settling{shared(R::StartupConfiguration), shared(R::SystemSettingsConfiguration),
                                                shared(R::ApplicationInventory), shared(R::ApplicationLifecycle),
                                                shared(R::FilesystemMutation)};

}  // namespace

std::span<const ResourceClaim> operation_claims(OperationKind kind) {
    using K = OperationKind;
    switch (kind) {
        case K::CleanupScan:
        case K::Analysis:
        case K::LargeFiles:
        // An empty span conflicts with nothing, so these scans may run even beside a Cleanup; only
        // a second operation of the same kind is refused.
        case K::DuplicateFiles: return {};
        case K::ApplicationScan:
        case K::ApplicationLeftoverScan: return inventory_shared;
        case K::ApplicationPreparation: return preparation;
        case K::Applications: return applications;
        case K::ApplicationLeftoverCleanup: return filesystem_exclusive;
        case K::ApplicationClose: return lifecycle_exclusive;
        case K::Cleanup:
        case K::PermanentDelete: return filesystem_exclusive;
        case K::StartupScan: return startup_shared;
        case K::StartupChange: return startup_exclusive;
        case K::SystemSettingsScan: return settings_shared;
        case K::SystemSettingsChange: return settings_exclusive;
        case K::SystemMaintenanceScan: return maintenance_shared;
        case K::SystemMaintenanceExecution: return maintenance_execution;
        // The maintenance session is not claimed here, yet SystemMaintenanceExecution still
        // conflicts: FilesystemMutation is shared on this side and exclusive on the other.
        case K::InterruptedRecordSettling: return settling;
    }
    // Reached only by a value without a case above; it claims nothing, so a new kind that changes
    // a resource needs its own case.
    return {};
}

// Names come from the WireNames table in the header, listed in enumerator order.
std::string_view operation_kind_name(OperationKind kind) { return wire_name(kind); }

std::optional<OperationKind> operation_kind_from_name(std::string_view name) {
    return from_wire_name<OperationKind>(name);
}

std::string_view operation_resource_name(OperationResource resource) { return wire_name(resource); }

}  // namespace quillfern::core::shared::operation
