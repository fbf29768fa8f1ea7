#pragma once
// The fixed catalogue of the eleven Windows maintenance tasks, in catalogue order: category, risk,
// estimated duration and the exclusivity key of each task (two jobs whose keys meet never run at
// the same time; jobs of tasks that run through the elevated helper also share the key 0).
#include "core/maintenance/records.hpp"

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillfern::core::maintenance {

struct SystemMaintenanceTaskDefinition {
    std::string_view task_id;
    SystemMaintenanceCategory category;
    SystemMaintenanceRiskLevel risk_level;
    std::uint64_t estimated_duration_seconds;
    std::array<std::uint8_t, 1> exclusivity_keys;
    bool requires_restart = false;
};

namespace task_id {
inline constexpr std::string_view system_integrity = "windows.maintenance.system-integrity";
inline constexpr std::string_view search_index = "windows.maintenance.search-index";
inline constexpr std::string_view explorer_cache = "windows.maintenance.explorer-cache";
inline constexpr std::string_view update_components = "windows.maintenance.update-components";
inline constexpr std::string_view print_queue = "windows.maintenance.print-queue";
inline constexpr std::string_view performance_counters = "windows.maintenance.performance-counters";
inline constexpr std::string_view system_disk = "windows.maintenance.system-disk";
inline constexpr std::string_view audio_service = "windows.maintenance.audio-service";
inline constexpr std::string_view store_cache = "windows.maintenance.store-cache";
inline constexpr std::string_view dns_cache = "windows.maintenance.dns-cache";
inline constexpr std::string_view time_sync = "windows.maintenance.time-sync";
}  // namespace task_id

inline constexpr std::size_t task_count = 11;

// The catalogue, in catalogue order.
const std::array<SystemMaintenanceTaskDefinition, task_count>& task_definitions();

// Exact, case-sensitive lookup of the whole id; none for an unknown id.
std::optional<SystemMaintenanceTaskDefinition> task_definition(std::string_view task_id);

// The position of a task in catalogue order; none for an unknown id.
std::optional<std::size_t> catalog_position(std::string_view task_id);

}  // namespace quillfern::core::maintenance
