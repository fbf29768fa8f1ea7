#pragma once
// The operations of the Windows adapters that still answer "<operation> is not available yet"
// (platform/windows/unavailable.hpp). A domain that builds an operation removes its name here.
#include <span>
#include <string_view>

namespace quillfern::platform::windows {

std::span<const std::string_view> pending_operations();

}  // namespace quillfern::platform::windows
