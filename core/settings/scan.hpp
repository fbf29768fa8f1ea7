#pragma once
// The settings scan: reads every catalogue setting through the platform port, judges each one,
// marks what the recovery document can restore, and keeps the result as the process's one
// catalogue session (from which change plans are made).
#include "core/settings/catalogue.hpp"
#include "core/settings/system_settings_port.hpp"
#include "core/shared/error.hpp"
#include "core/shared/poisoning_mutex.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::shared::operation {
class OperationCoordinator;
class OperationGuard;
}  // namespace quillfern::core::shared::operation
namespace quillfern::core::shared::storage_paths {
class StoragePathsCell;
}

namespace quillfern::core::settings {

inline constexpr std::string_view service_log_target = "quillfern_core::system_settings::service";
inline constexpr std::uint32_t snapshot_schema_version = 4;
inline constexpr std::string_view scan_id_prefix = "system-settings-scan";

enum class SystemSettingStatus : std::uint8_t { Recommended, Optimized, Unavailable };
std::string_view wire_name(SystemSettingStatus status);

struct SystemSettingItemState {
    PlatformSystemSettingValue raw_value;
    PlatformSystemSettingValue current_value;
    PlatformSystemSettingValue default_value;
    PlatformSystemSettingValue optimized_value;
    std::string setting_id;
    SystemSettingSelectionKind selection_kind = SystemSettingSelectionKind::Custom;
    bool selected_by_default = false;
    bool restore_available = false;
    bool requires_restart = false;
    bool requires_elevation = false;
    SystemSettingRiskLevel risk_level = SystemSettingRiskLevel::Standard;
    SystemSettingStatus status = SystemSettingStatus::Unavailable;
    std::optional<SystemSettingDiagnostic> diagnostic;
    SystemSettingCategory category = SystemSettingCategory::Performance;
};

struct SystemSettingSnapshotItem {
    std::string setting_id;
    SystemSettingCategory category;
    SystemSettingSelectionKind selection_kind;
    SystemSettingRiskLevel risk_level;
    SystemSettingStatus status;
    bool selected_by_default;
    bool restore_available;
    bool requires_restart;
    bool requires_elevation;
    std::optional<SystemSettingDiagnostic> diagnostic;
};

struct SystemSettingsSnapshotSummary {
    std::uint64_t item_count = 0;
    std::uint64_t recommended_count = 0;
    std::uint64_t optimized_count = 0;
    std::uint64_t selected_count = 0;
    std::uint64_t unavailable_count = 0;
};

struct SystemSettingsSnapshot {
    std::uint32_t schema_version = snapshot_schema_version;
    std::string scan_id;
    std::string catalog_revision;
    std::string platform = "windows";
    std::uint64_t scanned_at_ms = 0;
    std::vector<SystemSettingSnapshotItem> items;
    SystemSettingsSnapshotSummary summary;
    std::uint64_t elapsed_ms = 0;
    bool recovery_available = false;
    // Recovery documents that could not be used and were kept aside (their values are not offered
    // for restoring); sent as "recoveryKeptAsideCount" only when there are some.
    std::uint32_t recovery_kept_aside_count = 0;
};

// The snapshot's compact JSON, keys in their fixed order.
std::string snapshot_json(const SystemSettingsSnapshot& snapshot);

struct SystemSettingsCatalogSession {
    SystemSettingsSnapshot snapshot;
    std::vector<SystemSettingItemState> items;  // catalogue order
};

// The process's one catalogue session behind a lock that a failing holder poisons.
class SystemSettingsSessionSlot {
public:
    // "system settings catalog lock is poisoned" once poisoned.
    shared::Status replace(SystemSettingsCatalogSession session);
    shared::Result<std::optional<SystemSettingsCatalogSession>> read();
    void poison() { slot_.poison(); }

private:
    shared::PoisoningMutex<std::optional<SystemSettingsCatalogSession>> slot_;
};
SystemSettingsSessionSlot& process_settings_session_slot();

// prefix + "-" + the first 24 hex digits of BLAKE3(domain of the prefix, then "\0" + part for each part).
std::string stable_id(std::string_view prefix, const std::vector<std::string>& parts);

// One item from its definition and the state the platform returned, if any.
SystemSettingItemState item_state(const SystemSettingDefinition& definition, const PlatformSystemSettingState* state);

struct ScanServices {
    const SystemSettingsPort& platform;
    shared::operation::OperationCoordinator& coordinator;
    SystemSettingsSessionSlot& sessions;
    const shared::storage_paths::StoragePathsCell& storage;
};

// The snapshot and its item states (also run at the end of an execution, under its guard).
shared::Result<SystemSettingsCatalogSession> build_snapshot(const ScanServices& services, shared::operation::OperationGuard& guard);
shared::Result<SystemSettingsSnapshot> scan(const ScanServices& services);

}  // namespace quillfern::core::settings
