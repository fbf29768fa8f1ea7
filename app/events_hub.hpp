#pragma once
// The shell's event hub: every emitted event is offered to each subscriber (an event-stream client
// of a host) through the subscriber's own bounded queue and delivered on the subscriber's own
// thread. An emitter never waits for a subscriber: when a queue is full, the latest state of each
// operation is kept (an older queued event of the same operation gives way), batches that carry no
// state are dropped for that subscriber, and the drop is logged.
#include "app/bridge/bridge.hpp"
#include "app/events.hpp"

#include <cstddef>
#include <functional>
#include <memory>

namespace quillfern::app::events {

class EventHub final : public EventEmitter {
public:
    static constexpr std::size_t default_queue_capacity = 1024;

    EventHub();
    ~EventHub() override;

    // Refuses names other than the application's events; otherwise queues the event for every subscriber.
    std::expected<void, std::string> deliver(std::string_view event, std::string payload_json) override;

    // `deliver` runs on the subscription's own thread, one event at a time, in emit order; it may wait
    // for a slow reader, which holds back this subscription's queue only.
    // Destroying the subscription stops delivery (it waits for a delivery in progress).
    std::unique_ptr<bridge::EventSubscription> subscribe(std::function<void(const bridge::BridgeEvent&)> deliver,
                                                         std::size_t queue_capacity = default_queue_capacity);

    struct State;

private:
    std::shared_ptr<State> state_;
};

}  // namespace quillfern::app::events
