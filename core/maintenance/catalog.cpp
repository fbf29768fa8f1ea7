/*
 * Holds the task table and answers lookups by walking it from the top. A row's index is its
 * catalogue position, so moving a row changes the order in which a scan lists the tasks.
 */
#include "core/maintenance/catalog.hpp"

namespace quillfern::core::maintenance {

namespace {

using C = SystemMaintenanceCategory;
using R = SystemMaintenanceRiskLevel;

// The keys 1 to 11 are each used by one row, which leaves 0 free for the key shared by elevated
// jobs. No row sets requires_restart, so it stays false.
constexpr std::array<SystemMaintenanceTaskDefinition, task_count> definitions{{
    {task_id::system_integrity, C::SystemRepair, R::Caution, 900, {8}},
    {task_id::search_index, C::SearchAndInterface, R::Caution, 120, {5}},
    {task_id::explorer_cache, C::SearchAndInterface, R::Standard, 15, {6}},
    {task_id::update_components, C::SystemRepair, R::Caution, 120, {11}},
    {task_id::print_queue, C::SystemRepair, R::Caution, 30, {4}},
    {task_id::performance_counters, C::SystemRepair, R::Caution, 60, {3}},
    {task_id::system_disk, C::SystemRepair, R::Standard, 120, {9}},
    {task_id::audio_service, C::SystemRepair, R::Caution, 15, {1}},
    {task_id::store_cache, C::SystemRepair, R::Standard, 15, {7}},
    {task_id::dns_cache, C::Network, R::Standard, 5, {2}},
    {task_id::time_sync, C::Network, R::Standard, 15, {10}},
}};

}  // namespace

const std::array<SystemMaintenanceTaskDefinition, task_count>& task_definitions() { return definitions; }

std::optional<std::size_t> catalog_position(std::string_view id) {
    for (std::size_t i = 0; i < definitions.size(); ++i)
        if (definitions[i].task_id == id) return i;
    return std::nullopt;
}

// Returns a copy of the row, whose task_id still views the static id constant.
std::optional<SystemMaintenanceTaskDefinition> task_definition(std::string_view id) {
    if (auto position = catalog_position(id)) return definitions[*position];
    return std::nullopt;
}

}  // namespace quillfern::core::maintenance
