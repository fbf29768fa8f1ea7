#include "app/events_hub.hpp"

#include "core/shared/log.hpp"

#include <pthread.h>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>
#include <vector>

namespace quillfern::app::events {

namespace {

namespace log = core::log;

class Subscriber : public std::enable_shared_from_this<Subscriber> {
public:
    Subscriber(std::uint64_t id, std::function<void(const bridge::BridgeEvent&)> deliver, std::size_t capacity)
        : id_(id), deliver_(std::move(deliver)), capacity_(std::max<std::size_t>(capacity, 1)) {}

    // The thread keeps its subscriber alive, also when it had to be detached.
    void start() {
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    // Never waits for the delivery thread: takes only the queue lock, which delivery does not hold
    // while it calls out.
    void offer(std::string_view event, const std::string& payload) {
        std::size_t recovered_after = 0;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            if (queue_.size() >= capacity_) {
                if (dropped_++ == 0) {
                    log::warn(log_target, "desktop_event_dropped event={} subscriber={} reason=queue_full capacity={}",
                              event, id_, capacity_);
                }
                return;
            }
            recovered_after = std::exchange(dropped_, 0);
            queue_.push_back(bridge::BridgeEvent{std::string(event), payload});
        }
        ready_.notify_one();
        if (recovered_after > 0) {
            log::warn(log_target, "desktop_event_queue_recovered subscriber={} dropped_count={}", id_, recovered_after);
        }
    }

    void stop() {
        {
            std::lock_guard lock(mutex_);
            stopping_ = true;
            queue_.clear();
        }
        ready_.notify_all();
        if (!thread_.joinable()) return;
        // A subscription released from inside its own delivery cannot wait for itself.
        if (thread_.get_id() == std::this_thread::get_id()) {
            thread_.detach();
        } else {
            thread_.join();
        }
    }

    std::uint64_t id() const { return id_; }

private:
    void run() {
        pthread_setname_np(pthread_self(), "quillfern-event");
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            bridge::BridgeEvent event = std::move(queue_.front());
            queue_.pop_front();
            lock.unlock();
            try {
                deliver_(event);
            } catch (const std::exception& error) {
                log::warn(log_target, "desktop_event_delivery_failed event={} subscriber={} error={}", event.name, id_,
                          error.what());
            } catch (...) {
                log::warn(log_target, "desktop_event_delivery_failed event={} subscriber={} error=unknown", event.name,
                          id_);
            }
            lock.lock();
        }
    }

    const std::uint64_t id_;
    const std::function<void(const bridge::BridgeEvent&)> deliver_;
    const std::size_t capacity_;
    std::mutex mutex_;
    std::condition_variable ready_;
    std::deque<bridge::BridgeEvent> queue_;
    std::size_t dropped_ = 0;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace

struct EventHub::State {
    std::mutex mutex;
    std::vector<std::shared_ptr<Subscriber>> subscribers;
    std::uint64_t next_id = 1;

    std::vector<std::shared_ptr<Subscriber>> snapshot() {
        std::lock_guard lock(mutex);
        return subscribers;
    }
    void remove(const std::shared_ptr<Subscriber>& subscriber) {
        std::lock_guard lock(mutex);
        std::erase(subscribers, subscriber);
    }
};

namespace {

class HubSubscription final : public bridge::EventSubscription {
public:
    HubSubscription(std::weak_ptr<EventHub::State> hub, std::shared_ptr<Subscriber> subscriber)
        : hub_(std::move(hub)), subscriber_(std::move(subscriber)) {}
    ~HubSubscription() override {
        if (auto hub = hub_.lock()) hub->remove(subscriber_);
        subscriber_->stop();
    }

private:
    std::weak_ptr<EventHub::State> hub_;
    std::shared_ptr<Subscriber> subscriber_;
};

}  // namespace

EventHub::EventHub() : state_(std::make_shared<State>()) {}
EventHub::~EventHub() = default;

std::expected<void, std::string> EventHub::deliver(std::string_view event, std::string payload_json) {
    if (!is_known_event(event)) return std::unexpected(std::string("unknown event name"));
    for (const auto& subscriber : state_->snapshot()) subscriber->offer(event, payload_json);
    return {};
}

std::unique_ptr<bridge::EventSubscription> EventHub::subscribe(std::function<void(const bridge::BridgeEvent&)> deliver,
                                                               std::size_t queue_capacity) {
    std::shared_ptr<Subscriber> subscriber;
    {
        std::lock_guard lock(state_->mutex);
        subscriber = std::make_shared<Subscriber>(state_->next_id++, std::move(deliver), queue_capacity);
        subscriber->start();
        state_->subscribers.push_back(subscriber);
    }
    return std::make_unique<HubSubscription>(state_, std::move(subscriber));
}

}  // namespace quillfern::app::events
