#pragma once
// The command bridge of this process, as the hosts obtain it.
#include "app/bridge/bridge.hpp"

#include <memory>

namespace quillfern::app::bridge {

std::shared_ptr<Bridge> make_bridge();

}  // namespace quillfern::app::bridge
