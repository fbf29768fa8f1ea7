/*
 * Hands callers a view of a fixed compile-time array that currently holds no names.
 */
#include "platform/windows/pending_operations.hpp"

#include <array>

namespace quillfern::platform::windows {

namespace {

constexpr std::array<std::string_view, 0> pending{};

}  // namespace

std::span<const std::string_view> pending_operations() { return pending; }

}  // namespace quillfern::platform::windows
