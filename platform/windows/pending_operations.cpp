#include "platform/windows/pending_operations.hpp"

#include <array>

namespace quillfern::platform::windows {

namespace {

constexpr std::array<std::string_view, 2> pending{
    "run_native_uninstall",
    "apply_system_setting_changes",
};

}  // namespace

std::span<const std::string_view> pending_operations() { return pending; }

}  // namespace quillfern::platform::windows
