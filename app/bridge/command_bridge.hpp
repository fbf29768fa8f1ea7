#pragma once
// The Bridge the hosts talk to: dispatches each request by its exact command name, answering the
// synchronous commands inside the call and running the others as tasks on the runtime (large JSON
// bodies are decoded first on a pool of their own), and hands event subscriptions to the event hub.
#include "app/bridge/bridge.hpp"
#include "app/commands/invocation.hpp"
#include "app/commands/registry.hpp"
#include "app/events_hub.hpp"

#include <memory>

namespace quillfern::app::bridge {

class CommandBridge final : public Bridge {
public:
    CommandBridge(commands::CommandRegistry registry, std::shared_ptr<commands::operations::OperationControl> operations,
                  std::shared_ptr<events::EventHub> events);

    void invoke(BridgeRequest request, std::function<void(BridgeResponse)> done) override;
    std::unique_ptr<EventSubscription> subscribe(std::function<void(const BridgeEvent&)> deliver) override;
    void emit(const BridgeEvent& event) override;

    const commands::CommandRegistry& registry() const { return *registry_; }
    const std::shared_ptr<events::EventHub>& events() const { return events_; }

private:
    std::shared_ptr<const commands::CommandRegistry> registry_;
    std::shared_ptr<events::EventHub> events_;
    std::shared_ptr<const commands::CommandContext> context_;
};

}  // namespace quillfern::app::bridge
