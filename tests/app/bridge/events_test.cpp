/*
 * Exercises the path an event takes from emit through the hub to its subscribers. Small payload
 * structs go in at one end, and an Inbox at the other records what arrives on the delivering
 * thread until the test asks for it. StalledSubscriber holds up its first delivery so that later
 * events pile up behind it, which makes queue overflow repeatable instead of a matter of timing.
 * The overflow tests follow one order: emit one event, wait until it is stalled, emit the rest,
 * resume, then compare payloads. Log captures show which drops, recoveries and failed emits were
 * reported.
 */
#include "app/bridge/command_bridge.hpp"
#include "app/events.hpp"
#include "app/events_hub.hpp"
#include "app/events_json.hpp"
#include "core/shared/progress_json.hpp"
#include "core/shared/log.hpp"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <latch>
#include <mutex>
#include <stdexcept>
#include <thread>

namespace events_test {

namespace {

namespace events = quillfern::app::events;
namespace qlog = quillfern::core::log;
using quillfern::app::bridge::BridgeEvent;

// The operation id is fixed at 1, so these values count as successive states of one operation and
// a newer one may replace an older one in a full queue. The doubled braces are fmt escapes: step 3
// gives {"operationId":1,"step":3}.
struct Progress {
    int step = 0;
    std::string to_json() const { return fmt::format(R"({{"operationId":1,"step":{}}})", step); }
};

// Fails while its payload is being built, before there is anything to hand to a subscriber.
struct Unserialisable {
    std::string to_json() const { throw std::runtime_error("invalid UTF-8 byte"); }
};

// Collects delivered events; `wait_for(n)` waits (generously) until n have arrived.
class Inbox {
public:
    // Runs on the delivering thread while the test thread may be in wait_for, so the append and
    // the wake-up share the mutex with the reader.
    void operator()(const BridgeEvent& event) {
        std::lock_guard lock(mutex_);
        events_.push_back(event);
        changed_.notify_all();
    }
    // Returns a copy taken under the lock, so the caller can read it while more events arrive.
    // After a time-out it returns whatever has come, possibly fewer than count, and it may also
    // return more. Callers therefore check the size before they index.
    std::vector<BridgeEvent> wait_for(std::size_t count) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, std::chrono::seconds(60), [&] { return events_.size() >= count; });
        return events_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<BridgeEvent> events_;
};

// A subscriber whose client stalls on its first event until resumed; collects what it receives.
class StalledSubscriber {
public:
    // The callback captures this, so the object must stay where it is while subscribed.
    // Subscribing in the constructor body means the latches and the inbox already exist when the
    // first event comes in.
    StalledSubscriber(events::EventHub& hub, std::size_t capacity) {
        subscription_ = hub.subscribe(
            [this](const BridgeEvent& event) {
                // Only the first delivery sees 0 and parks here. It reports its arrival before it
                // blocks, and its event reaches the inbox after the release, ahead of those queued
                // behind it.
                if (seen_++ == 0) {
                    delivering_.count_down();
                    release_.wait();  // a stalled client
                }
                inbox(event);
            },
            capacity);
    }
    // The order matters: a delivery still parked in release_.wait() could never finish if the
    // subscription went first. Resetting here also ends the subscription while the latches and
    // inbox it uses are still alive.
    ~StalledSubscriber() {
        resume();
        subscription_.reset();
    }
    // Once this returns, the first event has left the queue and is in the callback, so the events
    // emitted next have the full capacity to themselves.
    void wait_stalled() { delivering_.wait(); }
    void resume() {
        // The destructor calls resume again after a test already has. Counting a latch below zero
        // is undefined behaviour, so the flag lets the count-down happen once.
        if (!std::exchange(resumed_, true)) release_.count_down();
    }

    Inbox inbox;

private:
    std::latch delivering_{1}, release_{1};
    std::atomic<int> seen_{0};
    bool resumed_ = false;
    std::unique_ptr<quillfern::app::bridge::EventSubscription> subscription_;
};

TEST(EventHub, DeliversEveryEventToEverySubscriberInOrder) {
    events::EventHub hub;
    Inbox first, second;
    // Inbox holds a mutex and cannot be copied, so the hub gets a reference wrapper. The inboxes
    // are declared before the subscriptions and so outlive them.
    auto a = hub.subscribe(std::ref(first));
    auto b = hub.subscribe(std::ref(second));
    for (int i = 0; i < 3; ++i) events::emit(hub, events::name::analysis_progress, Progress{i});
    for (Inbox* inbox : {&first, &second}) {
        auto received = inbox->wait_for(3);
        ASSERT_EQ(received.size(), 3u);
        for (int i = 0; i < 3; ++i) {
            EXPECT_EQ(received[i].name, "analysis-progress");
            EXPECT_EQ(received[i].payload, Progress{i}.to_json());
        }
    }
}

TEST(EventHub, AFullSubscriberQueueNeverBlocksTheEmitterAndLogsTheDrop) {
    events::EventHub hub;
    StalledSubscriber stalled_subscriber(hub, 2);
    auto& inbox = stalled_subscriber.inbox;
    qlog::ScopedCapture capture;
    events::emit(hub, events::name::cleanup_scan_progress, Progress{0});
    stalled_subscriber.wait_stalled();
    // This thread is also the one that resumes the subscriber later, so an emit that waited for
    // room would hang the test here.
    for (int i = 1; i < 10; ++i) events::emit(hub, events::name::cleanup_scan_progress, Progress{i});  // returns at once

    auto drops = capture->matching("desktop_event_dropped event=cleanup-scan-progress");
    ASSERT_EQ(drops.size(), 1u) << "one record per run of drops";
    // With capacity 2, steps 1 and 2 fill the queue and step 3 is the first to find it full. The
    // later overflows up to step 9 belong to the same run and add no further record.
    EXPECT_EQ(drops[0], "desktop_event_dropped event=cleanup-scan-progress subscriber=1 reason=queue_full capacity=2");
    EXPECT_EQ(capture->records()[0].level, qlog::Level::Warn);
    EXPECT_EQ(capture->records()[0].target, "quillfern_lib::events");

    // The full queue gave way to the latest progress of the operation.
    stalled_subscriber.resume();
    auto received = inbox.wait_for(2);
    ASSERT_EQ(received.size(), 2u);
    EXPECT_EQ(received[0].payload, Progress{0}.to_json());
    // Step 0 was already being delivered when the queue filled. Of steps 1 to 9 the next to arrive
    // must be 9, so none of the older queued steps may survive in front of it.
    EXPECT_EQ(received[1].payload, Progress{9}.to_json());
}

// Covers a full queue holding mixed kinds. Progress and job updates are states, where a newer one
// replaces the older one of the same operation or job. Group batches each carry their own data, so
// a new batch is dropped when there is no room.
TEST(EventHub, AFullQueueKeepsTheLatestStateOfEachOperationAndDropsOnlyBatches) {
    struct Emitted {
        std::string_view name;
        std::string payload;
    };
    auto progress = [](int operation, int step) { return fmt::format(R"({{"operationId":{},"step":{}}})", operation, step); };
    auto job = [](const char* id, int revision) { return fmt::format(R"({{"executionId":"{}","revision":{}}})", id, revision); };
    // With capacity 3, the first three entries fill the queue. Progress 1/2 then removes 1/1 and
    // joins at the end, giving groups a, 2/1, 1/2. Job j1 has no older state to replace and is
    // still kept, so states can take the queue past its capacity.
    const std::vector<Emitted> stalled = {
        {events::name::analysis_progress, progress(1, 1)},
        {events::name::duplicate_files_groups, R"({"operationId":2,"groups":["a"]})"},
        {events::name::analysis_progress, progress(2, 1)},
        {events::name::analysis_progress, progress(1, 2)},           // full: progress 1/1 gives way
        {events::name::system_maintenance_job_updated, job("j1", 1)},
        {events::name::duplicate_files_groups, R"({"operationId":2,"groups":["b"]})"},  // full: dropped
        {events::name::system_maintenance_job_updated, job("j2", 1)},
        {events::name::system_maintenance_job_updated, job("j1", 2)},
        {events::name::analysis_progress, progress(2, 2)},
        {events::name::updater_progress, R"({"downloaded":1,"total":null})"},
        {events::name::updater_progress, R"({"downloaded":2,"total":null})"},
    };
    // A replaced state moves to the place of its newest version: j1 revision 2 comes after j2, and
    // progress 2/2 after both. Batch b is missing, and the updater's second payload has replaced
    // its first although neither names an operation.
    const std::vector<std::string> expected = {
        progress(0, 0),
        R"({"operationId":2,"groups":["a"]})",
        progress(1, 2),
        job("j2", 1),
        job("j1", 2),
        progress(2, 2),
        R"({"downloaded":2,"total":null})",
    };
    events::EventHub hub;
    StalledSubscriber stalled_subscriber(hub, 3);
    auto& inbox = stalled_subscriber.inbox;
    ASSERT_TRUE(hub.deliver(events::name::analysis_progress, progress(0, 0)));
    stalled_subscriber.wait_stalled();
    // Delivery succeeds even for the batch that the queue drops: a full subscriber is not an error
    // for the emitter.
    for (const auto& event : stalled) ASSERT_TRUE(hub.deliver(event.name, event.payload));
    stalled_subscriber.resume();
    auto received = inbox.wait_for(expected.size());
    std::vector<std::string> payloads;
    for (const auto& event : received) payloads.push_back(event.payload);
    EXPECT_EQ(payloads, expected);
}

TEST(EventHub, RecoveryAfterDropsIsLogged) {
    events::EventHub hub;
    StalledSubscriber stalled_subscriber(hub, 1);
    auto& inbox = stalled_subscriber.inbox;
    qlog::ScopedCapture capture;
    events::emit(hub, events::name::analysis_progress, Progress{0});
    stalled_subscriber.wait_stalled();
    for (int i = 1; i < 5; ++i) events::emit(hub, events::name::analysis_progress, Progress{i});  // 1 queued, 3 dropped
    stalled_subscriber.resume();
    // Waits for steps 0 and 4, so the backlog is gone before step 5 is emitted. Step 5 then finds
    // room, and the recovery record must count the three replaced steps, 1 to 3.
    inbox.wait_for(2);
    events::emit(hub, events::name::analysis_progress, Progress{5});
    auto received = inbox.wait_for(3);
    ASSERT_EQ(received.size(), 3u);
    EXPECT_EQ(received[2].payload, Progress{5}.to_json());
    EXPECT_EQ(capture->matching("desktop_event_queue_recovered subscriber=1 dropped_count=3").size(), 1u);
}

TEST(EventHub, ADroppedSubscriptionReceivesNothingMore) {
    events::EventHub hub;
    Inbox inbox;
    auto subscription = hub.subscribe(std::ref(inbox));
    events::emit(hub, events::name::large_files_progress, Progress{1});
    // The first event must have arrived before the reset, or the final count of one could not be
    // told apart from a lost delivery.
    inbox.wait_for(1);
    subscription.reset();
    events::emit(hub, events::name::large_files_progress, Progress{2});
    EXPECT_EQ(inbox.wait_for(1).size(), 1u);
}

TEST(Emit, AFailedEmitIsLoggedAndNeverThrows) {
    events::EventHub hub;
    struct Case {
        std::function<void()> emit;
        const char* record;
    };
    // The two cases fail at different points: the first on the name check, the second while the
    // payload is being encoded. The hub has no subscribers, so the record does not depend on
    // anyone listening.
    const Case cases[] = {
        {[&] { events::emit(hub, "bogus-event", Progress{}); }, "desktop_event_emit_failed event=bogus-event error=unknown event name"},
        {[&] { events::emit(hub, events::name::duplicate_files_groups, Unserialisable{}); },
         "desktop_event_emit_failed event=duplicate-files-groups error=invalid UTF-8 byte"},
    };
    for (const auto& c : cases) {
        qlog::ScopedCapture capture;
        EXPECT_NO_THROW(c.emit());
        ASSERT_EQ(capture->records().size(), 1u);
        EXPECT_EQ(capture->records()[0].message, c.record);
        EXPECT_EQ(capture->records()[0].level, qlog::Level::Warn);
    }

    // Here the name and payload are fine and the emitter itself throws. The exception must end in
    // the same kind of log record and not reach the caller, which is usually in the middle of its
    // own work.
    class Throwing final : public events::EventEmitter {
    public:
        std::expected<void, std::string> deliver(std::string_view, std::string) override {
            throw std::runtime_error("web view manager failed");
        }
    } throwing;
    qlog::ScopedCapture capture;
    EXPECT_NO_THROW(events::emit(throwing, events::name::analysis_progress, Progress{}));
    EXPECT_EQ(capture->messages(), std::vector<std::string>{"desktop_event_emit_failed event=analysis-progress error=web "
                                                            "view manager failed"});
}

struct Job {
    std::string execution_id;
    std::string status;
};
// nlohmann finds this function by argument-dependent lookup, so it has to stay in the same
// namespace as Job. The ordered type keeps the keys in the order written here.
void to_json(nlohmann::ordered_json& json, const Job& job) {
    json = nlohmann::ordered_json{{"executionId", job.execution_id}, {"status", job.status}};
}

TEST(Emit, RecordsWithJsonEncodersKeepTheirKeyOrder) {
    events::EventHub hub;
    Inbox inbox;
    auto subscription = hub.subscribe(std::ref(inbox));
    events::emit_record(hub, events::name::system_maintenance_job_updated, Job{"e1", "queued"});
    qlog::ScopedCapture capture;
    // The byte 0xff cannot occur in UTF-8, so the JSON library throws when it writes the string
    // out. The event is logged and not delivered, which is why the inbox ends with one event.
    events::emit_record(hub, events::name::system_maintenance_job_updated, Job{"e2", "\xff"});  // not UTF-8
    auto received = inbox.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].payload, R"({"executionId":"e1","status":"queued"})");
    ASSERT_EQ(capture->records().size(), 1u);
    EXPECT_TRUE(capture->records()[0].message.starts_with("desktop_event_emit_failed event=system-maintenance-job-updated error="));
}

// The scanning services take their progress sink as a ProgressSink.
static_assert(std::is_convertible_v<events::ScanProgressCallback, quillfern::core::shared::progress::ProgressSink>);

TEST(ScanProgressCallback, EmitsItsEventOnEveryCallAndReleasesTheHandleWhenConsumed) {
    using quillfern::core::shared::progress::OperationProgress;
    auto hub = std::make_shared<events::EventHub>();
    Inbox inbox;
    auto subscription = hub->subscribe(std::ref(inbox));
    events::ScanProgressCallback callback(hub, events::name::duplicate_files_progress);
    // One reference is the test's and one the callback's, so the subscription holds no shared
    // ownership of the hub. After the consuming call the count must fall back to 1.
    EXPECT_EQ(hub.use_count(), 2);
    auto progress = [](std::uint64_t items) {
        OperationProgress value;
        value.operation_id = 7;
        value.items_scanned = items;
        return value;
    };
    callback(progress(1));
    callback(progress(2));
    // Calling the callback as an rvalue still emits this last value, then lets go of the emitter.
    std::move(callback)(progress(3));
    EXPECT_FALSE(callback.holds_emitter());  // NOLINT(bugprone-use-after-move): consumed on purpose
    EXPECT_EQ(hub.use_count(), 1);
    callback(progress(4));  // a consumed callback emits nothing
    auto received = inbox.wait_for(3);
    ASSERT_EQ(received.size(), 3u);
    for (std::uint64_t i = 0; i < 3; ++i) {
        EXPECT_EQ(received[i].name, "duplicate-files-progress");
        EXPECT_EQ(received[i].payload, nlohmann::ordered_json(progress(i + 1)).dump());
        EXPECT_TRUE(received[i].payload.starts_with(R"({"operationId":7,)")) << received[i].payload;
    }
}

TEST(Events, TheShellEmitsItsOwnEventsThroughTheBridge) {
    auto hub = std::make_shared<events::EventHub>();
    // An empty registry is enough because no command is called. The event goes in and comes out
    // through the bridge, with the hub behind it.
    quillfern::app::bridge::CommandBridge bridge(quillfern::app::commands::CommandRegistry{},
                                                 quillfern::app::commands::operations::coordinator_control(), hub);
    Inbox inbox;
    auto subscription = bridge.subscribe(std::ref(inbox));
    bridge.emit({"updater-progress", R"({"downloaded":1,"total":2})"});
    auto received = inbox.wait_for(1);
    ASSERT_EQ(received.size(), 1u);
    EXPECT_EQ(received[0].name, "updater-progress");
    EXPECT_EQ(received[0].payload, R"({"downloaded":1,"total":2})");
}

TEST(Events, TheNineNamesAreKnown) {
    for (auto name : {events::name::analysis_progress, events::name::large_files_progress,
                      events::name::duplicate_files_progress, events::name::duplicate_files_groups,
                      events::name::cleanup_scan_progress, events::name::cleanup_execution_progress,
                      events::name::application_uninstall_progress,
                      events::name::application_uninstall_execution_progress,
                      events::name::system_maintenance_job_updated}) {
        EXPECT_TRUE(events::is_known_event(name)) << name;
    }
    EXPECT_TRUE(events::is_known_event(events::name::updater_progress));
    // Names are compared with case: one capital letter makes a known name unknown.
    EXPECT_FALSE(events::is_known_event("Analysis-progress"));
}

}  // namespace

}  // namespace events_test
