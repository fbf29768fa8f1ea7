#pragma once
// The startup adapter: startup items of every Windows source (startup/collection.hpp) and the
// application of changes (startup/change_application.hpp); changes that need administrator rights
// go to the elevated startup helper (platform/helpers/startup_helper/parent_side.hpp).
#include "core/startup/startup_port.hpp"

namespace quillfern::platform::windows {

class WindowsStartupAdapter final : public core::startup::StartupPort {
public:
    core::shared::PlatformResult<std::vector<core::startup::PlatformStartupSourceReport>> collect_startup_items(
        core::shared::CancellationCheck cancelled) const override;
    core::shared::PlatformResult<bool> elevation_available() const override;
    core::shared::PlatformResult<std::vector<core::startup::PlatformStartupChangeResult>> apply_startup_changes(
        const std::vector<core::startup::PlatformStartupChange>& changes,
        const std::optional<std::string>& authorization_prompt) const override;
};

}  // namespace quillfern::platform::windows
