/*
 * Gives the core's maintenance port its Windows form: each override hands its request to the
 * system_maintenance or elevation functions and returns their result as it stands. The only state
 * is the command settings, set at construction and passed along when scanning and when running, so
 * an inspection and a later run of the same task work under the same settings.
 */
#pragma once
// The system maintenance adapter: the Windows maintenance tasks (system_maintenance.hpp).
#include "core/maintenance/maintenance_port.hpp"
#include "platform/windows/system_maintenance.hpp"

namespace quillfern::platform::windows {

class WindowsMaintenanceAdapter final : public core::maintenance::SystemMaintenancePort {
public:
    WindowsMaintenanceAdapter() = default;
    explicit WindowsMaintenanceAdapter(system_maintenance::CommandSettings settings) : settings_(settings) {}

    core::shared::PlatformResult<std::vector<core::maintenance::MaintenanceTaskInspection>> inspect_maintenance_tasks(
        const std::vector<std::string>& task_ids, core::shared::CancellationCheck cancelled) const override;
    core::shared::PlatformResult<bool> elevation_available() const override;
    core::shared::PlatformResult<core::maintenance::MaintenanceTaskOutcome> execute_maintenance_task(
        const std::string& task_id, const std::string& authorization_prompt,
        const core::maintenance::MaintenanceRunControl& control) const override;

private:
    system_maintenance::CommandSettings settings_;
};

}  // namespace quillfern::platform::windows
