/*
 * Passes subscriptions and events on to the bridge when there is one, and otherwise keeps a
 * listener list here. In that second case subscribe returns a Subscription whose destruction
 * removes its listener by id, and emit calls the listeners in the order they subscribed. The mutex
 * guards the list and the id counter.
 */
#include "app/shell/events.hpp"

namespace quillfern::app::shell {

class ShellEvents::Subscription final : public bridge::EventSubscription {
public:
    Subscription(std::weak_ptr<ShellEvents> owner, std::uint64_t id) : owner_(std::move(owner)), id_(id) {}
    ~Subscription() override {
        if (auto owner = owner_.lock()) {
            std::lock_guard lock(owner->mutex_);
            std::erase_if(owner->listeners_, [&](const auto& listener) { return listener->id == id_; });
        }
    }

private:
    // Weak, so that a subscription may outlive the ShellEvents; its destructor then finds no owner
    // and removes nothing.
    std::weak_ptr<ShellEvents> owner_;
    std::uint64_t id_;
};

ShellEvents::ShellEvents(std::shared_ptr<bridge::Bridge> bridge) : bridge_(std::move(bridge)) {}

std::unique_ptr<bridge::EventSubscription> ShellEvents::subscribe(
    std::function<void(const bridge::BridgeEvent&)> deliver) {
    if (bridge_) return bridge_->subscribe(std::move(deliver));
    auto listener = std::make_shared<Listener>();
    listener->deliver = std::move(deliver);
    {
        std::lock_guard lock(mutex_);
        listener->id = next_id_++;
        listeners_.push_back(listener);
    }
    return std::make_unique<Subscription>(weak_from_this(), listener->id);
}

void ShellEvents::emit(std::string name, std::string payload) {
    // Through the bridge's event hub: the same bounded per-stream queues as the commands' events.
    if (bridge_) return bridge_->emit(bridge::BridgeEvent{std::move(name), std::move(payload)});
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(mutex_);
        // Copied so that the callbacks run with the mutex free: one that subscribes or ends a
        // subscription would otherwise lock it a second time on the same thread.
        listeners = listeners_;
    }
    const bridge::BridgeEvent event{std::move(name), std::move(payload)};
    for (const auto& listener : listeners) listener->deliver(event);
}

}  // namespace quillfern::app::shell
