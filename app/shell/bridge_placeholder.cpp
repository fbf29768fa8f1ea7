// The command bridge of this build: no application command is wired to its service yet, so every
// command is refused with a plain statement of that.
#include "app/bridge/factory.hpp"

#include <fmt/format.h>

namespace quillfern::app::bridge {
namespace {

class UnavailableCommands final : public Bridge {
public:
    void invoke(BridgeRequest request, std::function<void(BridgeResponse)> done) override {
        done(BridgeResponse{BridgeResponse::Kind::Rejected, fmt::format("{} is not available yet", request.command)});
    }
    std::unique_ptr<EventSubscription> subscribe(std::function<void(const BridgeEvent&)>) override {
        return std::make_unique<EventSubscription>();
    }
};

}  // namespace

std::shared_ptr<Bridge> make_bridge() { return std::make_shared<UnavailableCommands>(); }

}  // namespace quillfern::app::bridge
