#pragma once
// Settings change plans: a selection from the last scan, each setting with its target state,
// becomes the one pending plan (what will be written, or why a setting is left out).
#include "core/settings/change_entry.hpp"
#include "core/settings/scan.hpp"
#include "core/shared/error.hpp"
#include "core/shared/poisoning_mutex.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::settings {

inline constexpr std::uint32_t plan_schema_version = 3;
inline constexpr std::string_view plan_id_prefix = "system-settings-plan";
inline constexpr std::uint64_t plan_lifetime_ms = 300'000;

struct SystemSettingChangeSelectionItem {
    std::string setting_id;
    SystemSettingTargetState target = SystemSettingTargetState::Optimized;
};

struct SystemSettingsChangeSelection {
    std::string scan_id;
    std::vector<SystemSettingChangeSelectionItem> items;
};

enum class SystemSettingSkipReason : std::uint8_t {
    AlreadyOptimized, AlreadyDefault, CatalogExpired, SettingChanged, SettingMissing, StateUnavailable, Unsupported,
    // The setting needs administrator rights and the scan found that none can be had.
    ElevationUnavailable,
};
std::string_view wire_name(SystemSettingSkipReason reason);

struct SystemSettingPlanItem {
    std::string setting_id;
    SystemSettingTargetState target;
    bool requires_restart;
    bool requires_elevation;
};

struct SystemSettingSkippedItem {
    std::string setting_id;
    SystemSettingSkipReason reason;
};

struct SystemSettingsChangePlan {
    std::uint32_t schema_version = plan_schema_version;
    std::string plan_id;
    std::string scan_id;
    std::string catalog_revision;
    std::uint64_t created_at_ms = 0;
    std::uint64_t expires_at_ms = 0;
    std::vector<SystemSettingPlanItem> items;
    std::vector<SystemSettingSkippedItem> skipped_items;
    bool requires_confirmation = false;
    bool requires_restart = false;
};

std::string plan_json(const SystemSettingsChangePlan& plan);

struct PendingSystemSettingsPlan {
    SystemSettingsChangePlan plan;
    std::vector<SystemSettingChangeEntry> entries;
};

class SystemSettingsPlanSlot {
public:
    // "system settings plan lock is poisoned" once poisoned.
    shared::Status replace(PendingSystemSettingsPlan plan);
    // Takes the plan out, leaving the slot empty.
    shared::Result<std::optional<PendingSystemSettingsPlan>> take();
    // Takes the plan out only when its id is `plan_id` (byte for byte); otherwise leaves the slot
    // as it is and answers none.
    shared::Result<std::optional<PendingSystemSettingsPlan>> take_matching(std::string_view plan_id);
    void poison() { slot_.poison(); }

private:
    shared::PoisoningMutex<std::optional<PendingSystemSettingsPlan>> slot_;
};
SystemSettingsPlanSlot& process_settings_plan_slot();

// "<id>:<target>" per entry, in order.
std::vector<std::string> plan_digest_keys(const std::vector<SystemSettingChangeEntry>& entries);
// createdAtMs + 300000, saturating.
std::uint64_t plan_expiry(std::uint64_t created_at_ms);

struct PlanServices {
    shared::operation::OperationCoordinator& coordinator;
    SystemSettingsSessionSlot& sessions;
    SystemSettingsPlanSlot& plans;
    const shared::storage_paths::StoragePathsCell& storage;
};

shared::Result<SystemSettingsChangePlan> prepare_change(const PlanServices& services, const SystemSettingsChangeSelection& selection);

}  // namespace quillfern::core::settings
