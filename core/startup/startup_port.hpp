#pragma once
// The startup port: startup items of every Windows source.
#include "core/shared/port.hpp"

#include <optional>
#include <string>
#include <vector>

namespace quillfern::core::startup {

// The records of the startup operations; names only until the domain is built. The adapter
// answers every operation with "<operation> is not available yet" until then.
struct PlatformStartupSourceReport {};
struct PlatformStartupChange {};
struct PlatformStartupChangeResult {};

class StartupPort {
public:
    virtual ~StartupPort() = default;

    virtual shared::PlatformResult<std::vector<PlatformStartupSourceReport>> collect_startup_items(
        shared::CancellationCheck cancelled) const = 0;
    // One result per change, in order. The prompt text is not used on Windows.
    virtual shared::PlatformResult<std::vector<PlatformStartupChangeResult>> apply_startup_changes(
        const std::vector<PlatformStartupChange>& changes, const std::optional<std::string>& authorization_prompt) const = 0;
};

}  // namespace quillfern::core::startup
