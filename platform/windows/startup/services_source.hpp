#pragma once
// The services source ("windows.services"): the Win32 services that start automatically or are
// disabled, read from the service control manager, as view-only items.
#include "core/shared/port.hpp"
#include "core/startup/records.hpp"

#include <optional>
#include <string>

namespace quillfern::platform::windows::startup::services {

// One service as the manager's enumeration and configuration give it.
struct ServiceFacts {
    std::string name;
    std::string display_name;
    bool running = false;
    std::uint32_t start_type = 0;
    std::string binary_path;  // as configured, unexpanded
    std::optional<std::string> description;
};

core::startup::PlatformStartupItem read_item(const ServiceFacts& service);

core::startup::PlatformStartupSourceReport collect_items(const core::shared::CancellationCheck& cancelled);

}  // namespace quillfern::platform::windows::startup::services
