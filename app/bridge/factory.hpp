#pragma once
// Builds the command bridge the desktop shell serves through its hosts.
#include "app/bridge/bridge.hpp"

#include <memory>

namespace quillfern::app::bridge {

std::shared_ptr<Bridge> make_bridge();

}  // namespace quillfern::app::bridge
