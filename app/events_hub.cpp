#include "app/events_hub.hpp"

#include "core/shared/log.hpp"

#include <pthread.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <set>
#include <thread>
#include <vector>

namespace quillfern::app::events {

namespace {

namespace log = core::log;

// Events whose payload is the current state of an operation, so that a later one supersedes an
// earlier one of the same operation: every event but the duplicate scan's group batches. The key is the
// event name with the operation's id ("operationId", or "executionId" of a maintenance job).
std::optional<std::string> state_key(const bridge::BridgeEvent& event) {
    if (event.name == name::duplicate_files_groups) return std::nullopt;
    std::string key = event.name;
    auto payload = nlohmann::json::parse(event.payload, nullptr, false);
    if (payload.is_object()) {
        for (const char* id : {"operationId", "executionId"}) {
            if (auto found = payload.find(id); found != payload.end() && (found->is_string() || found->is_number())) {
                key += '\n' + found->dump();
                break;
            }
        }
    }
    return key;
}

class Subscriber : public std::enable_shared_from_this<Subscriber> {
public:
    Subscriber(std::uint64_t id, std::function<void(const bridge::BridgeEvent&)> deliver, std::size_t capacity)
        : id_(id), deliver_(std::move(deliver)), capacity_(std::max<std::size_t>(capacity, 1)) {}

    // The thread keeps its subscriber alive, also when it had to be detached.
    void start() {
        thread_ = std::thread([self = shared_from_this()] { self->run(); });
    }

    // Never waits for the delivery thread: takes only the queue lock, which delivery does not hold
    // while it calls out. A full queue keeps the latest state of each operation (older progress of
    // the same operation gives way) so that a reader that fell behind catches up; only events that
    // carry no state of their own (group batches) are dropped outright.
    void offer(std::string_view event, const std::string& payload) {
        std::size_t recovered_after = 0;
        bool first_drop = false;
        {
            std::lock_guard lock(mutex_);
            if (stopping_) return;
            Queued entry{bridge::BridgeEvent{std::string(event), payload}, std::nullopt};
            if (queue_.size() >= capacity_) {
                entry.key = state_key(entry.event);
                make_room_for(entry);
                const bool fits = queue_.size() < capacity_ || (entry.key && queue_.size() < capacity_ + max_extra_states);
                first_drop = dropped_++ == 0;
                taken_since_drop_ = false;
                if (!fits) {
                    log_drop(first_drop, event);
                    return;
                }
            } else if (taken_since_drop_) {
                recovered_after = std::exchange(dropped_, 0);
            }
            queue_.push_back(std::move(entry));
        }
        if (first_drop) log_drop(true, event);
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
    struct Queued {
        bridge::BridgeEvent event;
        std::optional<std::string> key;  // computed once the queue is full
    };
    // Progress of operations that are not queued yet may pass a full queue by this many.
    static constexpr std::size_t max_extra_states = 64;

    void log_drop(bool first, std::string_view event) const {
        if (!first) return;
        log::warn(log_target, "desktop_event_dropped event={} subscriber={} reason=queue_full capacity={}", event, id_,
                  capacity_);
    }

    // Keeps only the latest queued state of each operation, and none of the one `entry` replaces.
    void make_room_for(const Queued& entry) {
        std::set<std::string> seen;
        if (entry.key) seen.insert(*entry.key);
        for (auto& queued : queue_)
            if (!queued.key) queued.key = state_key(queued.event);
        std::deque<Queued> kept;
        for (auto it = queue_.rbegin(); it != queue_.rend(); ++it) {
            if (it->key && !seen.insert(*it->key).second) continue;
            kept.push_front(std::move(*it));
        }
        queue_.swap(kept);
    }

    void run() {
        pthread_setname_np(pthread_self(), "quillfern-event");
        std::unique_lock lock(mutex_);
        for (;;) {
            ready_.wait(lock, [this] { return stopping_ || !queue_.empty(); });
            if (stopping_) return;
            bridge::BridgeEvent event = std::move(queue_.front().event);
            queue_.pop_front();
            taken_since_drop_ = true;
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
    std::deque<Queued> queue_;
    std::size_t dropped_ = 0;
    bool taken_since_drop_ = true;  // the reader took an event since the last drop: it is catching up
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
