// The loopback host over the real bridge: events emitted from many threads at once reach every
// event stream complete and, per emitter, in order, as long as no stream falls behind by more than
// its queue bound; a stream whose reader stalls far beyond it stays open and catches up with the
// latest progress of every operation.
#include "app/bridge/command_bridge.hpp"
#include "app/bridge/factory.hpp"
#include "app/events_hub.hpp"
#include "app/shell/loopback_host.hpp"
#include "app/shell/request_router.hpp"
#include "core/shared/log.hpp"
#include "tests/app/shell/shell_test_support.hpp"

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <latch>
#include <condition_variable>
#include <mutex>
#include <thread>

namespace loopback_events_test {

namespace {

namespace qlog = quillfern::core::log;
using namespace quillfern::app;
using namespace quillfern::app::shell;
using namespace std::chrono_literals;
using quillfern::test::shell::TestAssets;

constexpr int emitter_threads = 8;
constexpr int events_per_thread = 120;
// 8 × 120 gives 960 events per stream. The assertion below ties that product to the hub's
// capacity, so raising either factor too far fails to compile instead of turning this into a test
// where loss is legitimate.
constexpr int total_events = emitter_threads * events_per_thread;
static_assert(total_events < static_cast<int>(events::EventHub::default_queue_capacity),
              "the test stays below the queue bound, where nothing may be lost");

// One event-stream client: collects the data lines of "analysis-progress" events.
class StreamReader {
public:
    StreamReader(int port, const std::string& token) {
        // Get blocks for as long as the stream lives, so it needs a thread of its own. The thread
        // starts in the constructor body, when every member it locks or fills is already built.
        thread_ = std::thread([this, port, token] {
            httplib::Client client("127.0.0.1", port);
            client.set_read_timeout(60, 0);
            client.Get("/events?token=" + token, [this](const char* data, std::size_t length) {
                std::lock_guard lock(mutex_);
                buffer_.append(data, length);
                // Must be looked for before the loop below: the greeting ends in a blank line too,
                // so the loop would cut it out of the buffer as an ordinary block.
                if (buffer_.find(": connected\n\n") != std::string::npos) connected_ = true;
                std::size_t end;
                // A chunk may end in the middle of an event or hold several. Complete blocks are
                // taken out and an unfinished tail stays in buffer_ for the next call.
                while ((end = buffer_.find("\n\n")) != std::string::npos) {
                    std::string block = buffer_.substr(0, end);
                    buffer_.erase(0, end + 2);
                    // 31 is the length of the prefix just tested: 24 for the event line, 1 for the
                    // line break and 6 for "data: ". What remains is the bare JSON.
                    if (block.starts_with("event: analysis-progress\ndata: ")) payloads_.push_back(block.substr(31));
                }
                changed_.notify_all();
                // Returning false makes httplib cancel the request, so the thread finishes by
                // itself once all 960 payloads are in.
                return payloads_.size() < static_cast<std::size_t>(total_events);
            });
            std::lock_guard lock(mutex_);
            // Set however Get came back, even when the connection failed, so that a waiter wakes
            // at once and does not sit out its whole timeout.
            ended_ = true;
            changed_.notify_all();
        });
    }
    // Joining does not cancel the request. It returns once Get has ended, through the last
    // payload, a stream closed by the host or a failed read.
    ~StreamReader() { thread_.join(); }

    bool wait_connected(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        // ended_ only cuts the wait short; the result still depends on the greeting, so a stream
        // refused before it gives false.
        return changed_.wait_for(lock, timeout, [this] { return connected_ || ended_; }) && connected_;
    }
    std::vector<std::string> wait_all(std::chrono::seconds timeout) {
        std::unique_lock lock(mutex_);
        changed_.wait_for(lock, timeout, [this] { return ended_ || payloads_.size() >= std::size_t(total_events); });
        // A copy made under the lock. After a timeout it holds whatever has arrived so far, which
        // is why the caller checks the size first.
        return payloads_;
    }

private:
    std::mutex mutex_;
    std::condition_variable changed_;
    std::string buffer_;
    std::vector<std::string> payloads_;
    bool connected_ = false;
    bool ended_ = false;
    std::thread thread_;
};

// The loopback host over the real bridge, serving on a thread of its own until stopped.
struct ServedHost {
    TestAssets assets;
    std::shared_ptr<bridge::Bridge> shared_bridge = bridge::make_bridge();
    // Takes shared_bridge, so it has to stay declared after it: members are initialised in the
    // order of declaration.
    std::shared_ptr<ShellEvents> events = std::make_shared<ShellEvents>(shared_bridge);
    std::string token = generate_session_token();
    std::unique_ptr<LoopbackHost> host;
    int port = 0;
    std::thread server;

    ServedHost() {
        assets.add("index.html", "text/html; charset=utf-8", "<!doctype html><title>t</title>");
        host = std::make_unique<LoopbackHost>(std::make_shared<RequestRouter>(shared_bridge, nullptr, token),
                                              std::make_shared<AssetCatalog>(assets.table()), events);
        // Port 0 lets the system pick a free one. A failed bind leaves 0 here, which the tests
        // check before they connect.
        port = host->bind(0).value_or(0);
        server = std::thread([this] { host->run(); });
    }
    ~ServedHost() { stop(); }
    void stop() {
        // May be called more than once: a test stops the host itself and the destructor does so
        // again, when the thread is no longer joinable.
        host->stop();
        if (server.joinable()) server.join();
    }
};

TEST(LoopbackEvents, EightEmittersReachTwoStreamsWithNothingLostBelowTheQueueBound) {
    qlog::ScopedCapture capture;
    ServedHost served;
    ASSERT_NE(served.port, 0);
    auto command_bridge = std::dynamic_pointer_cast<bridge::CommandBridge>(served.shared_bridge);
    ASSERT_TRUE(command_bridge);
    auto hub = command_bridge->events();
    auto& events = served.events;
    auto& host = *served.host;
    const auto& token = served.token;

    {
        StreamReader first(served.port, token), second(served.port, token);
        // Both streams have to be open before the first event, since one that joined later could
        // miss the beginning and never reach 960.
        ASSERT_TRUE(first.wait_connected(30s));
        ASSERT_TRUE(second.wait_connected(30s));

        std::atomic<bool> go{false};
        std::vector<std::thread> emitters;
        for (int t = 0; t < emitter_threads; ++t) {
            // The threads spin on go until all eight exist. Otherwise the first could be done
            // before the last has started, and the emitters would hardly overlap.
            emitters.emplace_back([&, t] {
                while (!go) std::this_thread::yield();
                for (int i = 0; i < events_per_thread; ++i) {
                    // Half as the shell emits its own events (Bridge::emit), half as the commands do
                    // (the hub's emitter interface).
                    auto payload = nlohmann::json{{"thread", t}, {"sequence", i}}.dump();
                    if (t % 2 == 0) events->emit("analysis-progress", std::move(payload));
                    else events::emit_json(*hub, "analysis-progress", std::move(payload));
                }
            });
        }
        go = true;
        for (auto& emitter : emitters) emitter.join();

        for (auto* reader : {&first, &second}) {
            auto payloads = reader->wait_all(60s);
            ASSERT_EQ(payloads.size(), std::size_t(total_events));
            // next[t] is the sequence number due from emitter t. Emitters may interleave freely;
            // only the order within each one is checked.
            std::vector<int> next(emitter_threads, 0);
            for (const auto& text : payloads) {
                auto payload = nlohmann::json::parse(text);
                const int thread = payload.at("thread").get<int>();
                EXPECT_EQ(payload.at("sequence").get<int>(), next[thread]) << "thread " << thread;
                // Continues from the number received, not the one expected, so a single gap fails
                // once: after 4 and then 6, the next one due is 7.
                next[thread] = payload.at("sequence").get<int>() + 1;
            }
            EXPECT_EQ(next, std::vector<int>(emitter_threads, events_per_thread));
        }
        // Stopped while the readers are still in scope, so that a stream left open ends before
        // their destructors join.
        host.stop();
    }
    served.stop();
    EXPECT_TRUE(capture.sink().matching("desktop_event_dropped").empty());
    EXPECT_TRUE(capture.sink().matching("event_stream_closed").empty());
}

TEST(LoopbackEvents, AStalledReaderThatResumesCatchesUpWithTheLatestProgressOfEachOperation) {
    qlog::ScopedCapture capture;
    ServedHost served;
    ASSERT_NE(served.port, 0);
    const auto& token = served.token;
    auto& events = served.events;

    constexpr int operations = 3;
    constexpr int steps = 4000;  // with the filler, far more than the socket, the stream and the hub hold
    // 3 × 4000 events of more than 2 KiB each come to over 24 MB for the one stream.
    const std::string filler(2048, 'f');
    std::latch connected(1), resume(1);
    std::mutex mutex;
    std::map<int, std::vector<int>> seen;  // operation -> steps received, in order
    std::thread reader([&] {
        httplib::Client client("127.0.0.1", served.port);
        client.set_read_timeout(60, 0);
        std::string buffer;
        bool first = true;
        client.Get("/events?token=" + token, [&](const char* data, std::size_t length) {
            // Only the first chunk stalls. While the receiver blocks here, httplib reads nothing
            // more from the socket, so the backlog builds up on the host's side.
            if (std::exchange(first, false)) {
                connected.count_down();
                resume.wait();  // the page stalls (a busy tab), then reads again
            }
            buffer.append(data, length);
            std::lock_guard lock(mutex);
            // The erase is the loop's step so that `continue` drops foreign blocks too; block
            // points into buffer and is not used after it.
            for (std::size_t end; (end = buffer.find("\n\n")) != std::string::npos; buffer.erase(0, end + 2)) {
                const std::string_view block(buffer.data(), end);
                if (!block.starts_with("event: analysis-progress\ndata: ")) continue;
                auto payload = nlohmann::json::parse(block.substr(31));
                seen[payload.at("operationId").get<int>()].push_back(payload.at("step").get<int>());
            }
            // The stream is left only when each operation has shown step 3999. Indexing seen
            // creates an empty entry for an operation not met yet, which counts as unfinished.
            for (int operation = 1; operation <= operations; ++operation)
                if (seen[operation].empty() || seen[operation].back() != steps - 1) return true;
            return false;
        });
    });
    connected.wait();
    // Steps are the outer loop, so the operations advance side by side and their final steps are
    // the last three events emitted.
    for (int step = 0; step < steps; ++step)
        for (int operation = 1; operation <= operations; ++operation)
            events->emit("analysis-progress",
                         nlohmann::json{{"operationId", operation}, {"step", step}, {"filler", filler}}.dump());
    resume.count_down();
    reader.join();
    served.stop();

    for (int operation = 1; operation <= operations; ++operation) {
        SCOPED_TRACE(operation);
        const auto& steps_seen = seen[operation];
        ASSERT_FALSE(steps_seen.empty());
        EXPECT_EQ(steps_seen.back(), steps - 1) << "the latest progress arrives";
        // Steps may be missing, but a later one must not be followed by an earlier one.
        EXPECT_TRUE(std::is_sorted(steps_seen.begin(), steps_seen.end()));
        EXPECT_LT(steps_seen.size(), std::size_t(steps)) << "the stall was long enough to give way";
    }
    EXPECT_FALSE(capture.sink().matching("desktop_event_dropped event=analysis-progress").empty());
}

}  // namespace

}  // namespace loopback_events_test
