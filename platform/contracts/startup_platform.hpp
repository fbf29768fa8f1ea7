#pragma once
// Startup items of every Windows source.
#include "platform/contracts/common.hpp"
#include "platform/contracts/pending_types.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillfern::platform::contracts {

class StartupPlatform {
public:
    virtual ~StartupPlatform() = default;

    virtual PlatformResult<std::vector<PlatformStartupSourceReport>> collect_startup_items(CancellationCheck cancelled) const = 0;
    // One result per change, in order. The prompt text is not used on Windows.
    virtual PlatformResult<std::vector<PlatformStartupChangeResult>> apply_startup_changes(
        const std::vector<PlatformStartupChange>& changes, const std::optional<std::string>& authorization_prompt) const = 0;
};

}  // namespace quillfern::platform::contracts
