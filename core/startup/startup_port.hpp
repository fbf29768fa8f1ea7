#pragma once
// The startup port: startup items of every Windows source.
#include "core/shared/port.hpp"
#include "core/startup/change_records.hpp"
#include "core/startup/records.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillfern::core::startup {

class StartupPort {
public:
    virtual ~StartupPort() = default;

    // One report per source in the platform's fixed order; the probe may be asked from any thread.
    virtual shared::PlatformResult<std::vector<PlatformStartupSourceReport>> collect_startup_items(
        shared::CancellationCheck cancelled) const = 0;
    // Whether changes that need administrator rights can be made in this session (it runs elevated,
    // or the elevation prompt can appear).
    virtual shared::PlatformResult<bool> elevation_available() const = 0;
    // One result per change, in order. The prompt text is not used on Windows.
    virtual shared::PlatformResult<std::vector<PlatformStartupChangeResult>> apply_startup_changes(
        const std::vector<PlatformStartupChange>& changes, const std::optional<std::string>& authorization_prompt) const = 0;
};

}  // namespace quillfern::core::startup
