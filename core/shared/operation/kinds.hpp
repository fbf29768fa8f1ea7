#pragma once
// Operation kinds, the resources they claim and how claims conflict.
#include "core/shared/wire_enum.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

namespace quillfern::core::shared::operation {

enum class OperationKind : std::uint8_t {
    CleanupScan = 0,
    Analysis = 1,
    LargeFiles = 2,
    DuplicateFiles = 3,
    ApplicationScan = 4,
    ApplicationLeftoverScan = 5,
    ApplicationPreparation = 6,
    Applications = 7,
    ApplicationLeftoverCleanup = 8,
    ApplicationClose = 9,
    Cleanup = 10,
    PermanentDelete = 11,
    StartupScan = 12,
    StartupChange = 13,
    SystemSettingsScan = 14,
    SystemSettingsChange = 15,
    SystemMaintenanceScan = 16,
    SystemMaintenanceExecution = 17,
    // Settling, at a start, the records of changes an earlier run ended before it completed them:
    // it reads beside the scans and holds back the changes whose records it settles.
    InterruptedRecordSettling = 18,
};

enum class OperationResource : std::uint8_t {
    ApplicationInventory = 0,
    ApplicationLifecycle = 1,
    FilesystemMutation = 2,
    StartupConfiguration = 3,
    SystemMaintenanceSession = 4,
    SystemSettingsConfiguration = 5,
};

enum class ClaimMode : std::uint8_t { Shared = 0, Exclusive = 1 };

struct ResourceClaim {
    ClaimMode mode = ClaimMode::Shared;
    OperationResource resource = OperationResource::ApplicationInventory;

    // Same resource, and at least one side exclusive.
    constexpr bool conflicts_with(const ResourceClaim& other) const {
        return resource == other.resource && (mode == ClaimMode::Exclusive || other.mode == ClaimMode::Exclusive);
    }
    friend constexpr bool operator==(const ResourceClaim&, const ResourceClaim&) = default;
};

// The claims of a kind, in the order that decides which conflict is reported.
std::span<const ResourceClaim> operation_claims(OperationKind kind);

// Name used in log records, lock file names and messages ("cleanup_scan", ...).
std::string_view operation_kind_name(OperationKind kind);
std::optional<OperationKind> operation_kind_from_name(std::string_view name);
std::string_view operation_resource_name(OperationResource resource);

}  // namespace quillfern::core::shared::operation

namespace quillfern::core::shared {

template <>
struct WireNames<operation::OperationKind> {
    static constexpr std::array<std::string_view, 19> names{
        "cleanup_scan",          "analysis",
        "large_files",           "duplicate_files",
        "application_scan",      "application_leftover_scan",
        "application_preparation", "applications",
        "application_leftover_cleanup", "application_close",
        "cleanup",               "permanent_delete",
        "startup_scan",          "startup_change",
        "system_settings_scan",  "system_settings_change",
        "system_maintenance_scan", "system_maintenance_execution",
        "interrupted_record_settling",
    };
};

template <>
struct WireNames<operation::OperationResource> {
    static constexpr std::array<std::string_view, 6> names{
        "application_inventory",      "application_lifecycle",        "filesystem_mutation",
        "startup_configuration",      "system_maintenance_session",   "system_settings_configuration",
    };
};

}  // namespace quillfern::core::shared
