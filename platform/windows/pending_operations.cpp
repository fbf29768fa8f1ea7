#include "platform/windows/pending_operations.hpp"

#include <array>

namespace quillfern::platform::windows {

namespace {

constexpr std::array<std::string_view, 1> pending{
    "apply_system_setting_changes",
};

}  // namespace

std::span<const std::string_view> pending_operations() { return pending; }

}  // namespace quillfern::platform::windows
