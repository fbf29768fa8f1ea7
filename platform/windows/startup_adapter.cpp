#include "platform/windows/startup_adapter.hpp"

#include "platform/windows/unavailable.hpp"

namespace quillfern::platform::windows {

using namespace core::startup;
using core::shared::PlatformResult;

PlatformResult<std::vector<PlatformStartupSourceReport>> WindowsStartupAdapter::collect_startup_items(
    core::shared::CancellationCheck) const {
    return unavailable("collect_startup_items");
}

PlatformResult<std::vector<PlatformStartupChangeResult>> WindowsStartupAdapter::apply_startup_changes(
    const std::vector<PlatformStartupChange>&, const std::optional<std::string>&) const {
    return unavailable("apply_startup_changes");
}

}  // namespace quillfern::platform::windows
