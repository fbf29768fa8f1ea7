#pragma once
// The events a host delivers to the web UI: the bridge's events and the shell's own
// (for example "updater-progress"), behind one subscription. With a bridge, the shell's own events go
// through Bridge::emit and its event hub like every other event; without one (tests) they are handed
// to the subscribers directly.
#include "app/bridge/bridge.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace quillfern::app::shell {

class ShellEvents : public std::enable_shared_from_this<ShellEvents> {
public:
    explicit ShellEvents(std::shared_ptr<bridge::Bridge> bridge);

    // With a bridge, `deliver` runs on the subscription's own delivery thread and may wait for a slow
    // reader; without one (tests) it is called on the emitting thread.
    std::unique_ptr<bridge::EventSubscription> subscribe(std::function<void(const bridge::BridgeEvent&)> deliver);
    // An event of the shell itself, to every subscriber.
    void emit(std::string name, std::string payload);

private:
    struct Listener {
        std::uint64_t id;
        std::function<void(const bridge::BridgeEvent&)> deliver;
    };
    class Subscription;

    std::shared_ptr<bridge::Bridge> bridge_;
    std::mutex mutex_;
    std::uint64_t next_id_ = 1;
    std::vector<std::shared_ptr<Listener>> listeners_;
};

}  // namespace quillfern::app::shell
