/*
 * Builds the command bridge from the standard command registry, the coordinator's operation
 * control and an event hub new with each call.
 */
#include "app/bridge/factory.hpp"

#include "app/bridge/command_bridge.hpp"
#include "app/commands/operation_link.hpp"

namespace quillfern::app::bridge {

std::shared_ptr<Bridge> make_bridge() {
    return std::make_shared<CommandBridge>(commands::standard_registry(), commands::operations::coordinator_control(),
                                           std::make_shared<events::EventHub>());
}

}  // namespace quillfern::app::bridge
