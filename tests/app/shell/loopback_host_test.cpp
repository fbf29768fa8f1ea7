/*
 * Runs the loopback host on a real port and checks over HTTP whom it answers, how much it accepts
 * and what its answers look like. The fixture puts a stub bridge behind the router, so a test sees
 * both the client's answer and the requests that got through to the bridge. SetUp binds first,
 * then serves on a separate thread and waits for an answer; TearDown stops the host before joining
 * that thread. Tests of deadlines and room start a second host with tight limits over the same
 * bridge and write raw bytes, because they need requests that stay unfinished. The tests at the
 * end call the encoding, descriptor and token helpers directly, with no host.
 */
#include "app/shell/loopback_host.hpp"

#include "app/shell/facilities.hpp"
#include "app/shell/kv_store.hpp"
#include "app/shell/request_router.hpp"
#include "tests/app/shell/shell_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <sys/resource.h>

#include <thread>

namespace loopback_host_test {

namespace {

using namespace quillfern::app;
using namespace quillfern::app::shell;
using quillfern::test::shell::RawConnection;
using quillfern::test::shell::StubBridge;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::TestAssets;

const std::string index_html = "<!doctype html><title>t</title><script src=\"app.js\"></script>";
// One byte repeated 5000 times packs very well, so the brotli body is far from the plain one and
// the two cannot be mistaken for each other.
const std::string app_js = std::string(5000, 'x') + "console.log('ready');";

// Keeps no state: each call succeeds with a fixed answer, so the window facilities can be driven
// over HTTP without a desktop window.
class RecordingWindow final : public WindowPort {
public:
    std::expected<void, std::string> show() override { return {}; }
    std::expected<void, std::string> minimize() override { return {}; }
    std::expected<bool, std::string> toggle_maximize() override { return true; }
    std::expected<bool, std::string> is_maximized() override { return false; }
    std::expected<void, std::string> close() override { return {}; }
    std::expected<void, std::string> start_dragging() override { return {}; }
    std::expected<std::optional<std::string>, std::string> choose_folder(const std::string&, const std::string&) override {
        return std::optional<std::string>("/chosen");
    }
};

class LoopbackHostTest : public ::testing::Test {
protected:
    // The head of a ping command whose body of `length` bytes follows, to the host on `port`.
    std::string ping_head(unsigned port, std::size_t length) const {
        // The port goes into the Host header, which must name the host being addressed, so tests
        // with a second host pass that one's port. Content-Length is just what the caller
        // declares; sending fewer bytes leaves the request open.
        return fmt::format("POST /ipc/ping HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-quillfern-token: {}\r\n"
                           "Content-Type: application/octet-stream\r\nContent-Length: {}\r\n\r\n",
                           port, token_, length);
    }

    void SetUp() override {
        assets_.add("index.html", "text/html; charset=utf-8", index_html);
        assets_.add("assets/app.js", "text/javascript; charset=utf-8", app_js);
        bridge_ = std::make_shared<StubBridge>();
        // One answer for each outcome a command can have. The host turns Ok into 200, CommandError
        // into 500 and Rejected into 400, as CommandAnswersKeepTheirShapes checks.
        bridge_->answers["ping"] = {bridge::BridgeResponse::Kind::Ok, R"({"pong":true})"};
        bridge_->answers["fail"] = {bridge::BridgeResponse::Kind::CommandError,
                                    R"({"code":"operationFailed","details":{"operation":"fail"},"retryable":true})"};
        bridge_->answers["undecodable"] = {bridge::BridgeResponse::Kind::Rejected, "invalid args `x` for command"};
        // The same object goes to the facilities and the host, so an event emitted on it by a test
        // comes out of the host's streams.
        events_ = std::make_shared<ShellEvents>(bridge_);
        auto store = std::make_shared<KeyValueStore>(dir_.path());
        auto updater = std::make_shared<Updater>(UpdaterConfig{});
        auto facilities = std::make_shared<ShellFacilities>(
            FacilityContext{std::make_shared<RecordingWindow>(), nullptr, store, updater, events_});
        // Has to exist before the router is built, and stays the same for the whole test: second
        // hosts are given it too, so ping_head works for them.
        token_ = generate_session_token();
        auto router = std::make_shared<RequestRouter>(bridge_, facilities, token_);
        catalog_ = std::make_shared<AssetCatalog>(assets_.table());
        host_ = std::make_unique<LoopbackHost>(router, catalog_, events_);
        auto port = host_->bind(0);
        ASSERT_TRUE(port.has_value());
        port_ = *port;
        thread_ = std::thread([this] { host_->run(); });
        // The serving thread may not be accepting yet. Any answer ends the loop, whatever its
        // status; the pauses add up to 2 seconds at most, after which the test goes ahead
        // regardless.
        for (int i = 0; i < 200; ++i) {
            httplib::Client probe("127.0.0.1", port_);
            if (probe.Get("/")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }
    void TearDown() override {
        host_->stop();
        // StopEndsOpenEventStreams has already joined the thread when it gets here, hence the
        // check.
        if (thread_.joinable()) thread_.join();
    }

    httplib::Client client() {
        httplib::Client c("127.0.0.1", port_);
        // Leaves bodies as they came over the wire, so that a test can look at Content-Encoding
        // and unpack the brotli bytes itself.
        c.set_decompress(false);
        c.set_read_timeout(10, 0);
        return c;
    }
    httplib::Headers authorized(httplib::Headers headers = {}) {
        // httplib's Headers is a multimap: the token is added beside the headers passed in and
        // replaces none of them.
        headers.emplace("x-quillfern-token", token_);
        return headers;
    }

    // Declared before host_ and so destroyed after it, which keeps the directory in place while
    // the host is being taken down.
    TempDir dir_;
    TestAssets assets_;
    std::shared_ptr<StubBridge> bridge_;
    std::shared_ptr<ShellEvents> events_;
    std::shared_ptr<AssetCatalog> catalog_;
    std::unique_ptr<LoopbackHost> host_;
    std::string token_;
    int port_ = 0;
    std::thread thread_;
};

TEST_F(LoopbackHostTest, TokenIsRequiredOnCommandsFacilitiesAndEvents) {
    auto c = client();
    // As long as the real token, so it can be refused only for its characters. The "prefix" case
    // is the opposite: the first 32 of 64 characters are right and the length is wrong.
    const std::string wrong = std::string(token_.size(), '0');
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"missing", {}, 401},
        {"wrong", {{"x-quillfern-token", wrong}}, 401},
        {"prefix", {{"x-quillfern-token", token_.substr(0, 32)}}, 401},
        {"right", {{"x-quillfern-token", token_}}, 200},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto command = c.Post("/ipc/ping", test.headers, "{}", "application/json");
        ASSERT_TRUE(command);
        EXPECT_EQ(command->status, test.status);
        auto facility = c.Post("/shell/app.version", test.headers, "{}", "application/json");
        ASSERT_TRUE(facility);
        EXPECT_EQ(facility->status, test.status);
        // The stream is tried only where a refusal is due. With the right token it would stay
        // open, and Get would not return until the read timed out.
        if (test.status == 401) {
            EXPECT_EQ(facility->get_header_value("x-quillfern-error"), "shell");
            auto stream = c.Get("/events", test.headers);
            ASSERT_TRUE(stream);
            EXPECT_EQ(stream->status, 401);
        }
    }
    // The event stream also takes the token as a query parameter; commands do not.
    EXPECT_EQ(c.Get("/events?token=" + wrong)->status, 401);
    // This is the right token in the wrong place: commands take it from the header alone.
    EXPECT_EQ(c.Post("/ipc/ping?token=" + token_, "{}", "application/json")->status, 401);
    EXPECT_TRUE(bridge_->requests().size() == 1);  // only the authorised call reached the bridge
}

TEST_F(LoopbackHostTest, HostAndOriginMustBeTheHostsOwn) {
    auto c = client();
    const auto own = "127.0.0.1:" + std::to_string(port_);
    // A request without an Origin passes, but one that is present must match in scheme, address
    // and port. That rules out "null", which browsers send for opaque origins, as well as the
    // https form of the host's own address.
    struct Case {
        const char* name;
        httplib::Headers headers;
        int status;
    } cases[] = {
        {"own host", {{"Host", own}}, 200},
        {"localhost form", {{"Host", "localhost:" + std::to_string(port_)}}, 200},
        {"other host (rebinding)", {{"Host", "evil.example:" + std::to_string(port_)}}, 403},
        {"other port", {{"Host", "127.0.0.1:1"}}, 403},
        {"own origin", {{"Host", own}, {"Origin", "http://" + own}}, 200},
        {"foreign origin", {{"Host", own}, {"Origin", "http://evil.example"}}, 403},
        {"null origin", {{"Host", own}, {"Origin", "null"}}, 403},
        {"https origin", {{"Host", own}, {"Origin", "https://" + own}}, 403},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        auto asset = c.Get("/", test.headers);
        ASSERT_TRUE(asset);
        EXPECT_EQ(asset->status, test.status);
        // The command carries a valid token in every case, so a 403 here shows that the token does
        // not make up for a foreign Host or Origin.
        auto command = c.Post("/ipc/ping", authorized(test.headers), "{}", "application/json");
        ASSERT_TRUE(command);
        EXPECT_EQ(command->status, test.status);
    }
}

TEST_F(LoopbackHostTest, NoCorsHeadersAreEverSent) {
    auto c = client();
    httplib::Headers cross{{"Origin", "http://127.0.0.1:" + std::to_string(port_)},
                           {"Access-Control-Request-Method", "POST"}};
    // An asset, a command, a preflight and a refused command: four different ways through the
    // host. Their statuses do not matter here, only their headers.
    std::vector<httplib::Result> results;
    results.push_back(c.Get("/", cross));
    results.push_back(c.Post("/ipc/ping", authorized(cross), "{}", "application/json"));
    results.push_back(c.Options("/ipc/ping", cross));
    results.push_back(c.Post("/ipc/ping", {{"Origin", "http://evil.example"}}, "{}", "application/json"));
    for (auto& result : results) {
        ASSERT_TRUE(result);
        for (const auto& [name, value] : result->headers) {
            std::string lower = name;
            // Header names are case-insensitive, so they are lowered before the prefix is
            // compared; a differently cased name would slip past otherwise.
            std::transform(lower.begin(), lower.end(), lower.begin(), ::tolower);
            EXPECT_FALSE(lower.starts_with("access-control-")) << name;
        }
    }
}

TEST_F(LoopbackHostTest, RequestBodiesAreCapped) {
    auto c = client();
    // One byte over the cap is the smallest body that must be refused, so a limit that is off by
    // one shows up here.
    auto large_command = c.Post("/ipc/ping", authorized(), std::string(max_command_body_bytes + 1, 'a'),
                                "application/octet-stream");
    ASSERT_TRUE(large_command);
    EXPECT_EQ(large_command->status, 413);
    // Facilities have a cap of their own, which is tried separately in the same way.
    auto large_facility = c.Post("/shell/log.write", authorized(), std::string(max_facility_body_bytes + 1, ' '),
                                 "application/json");
    ASSERT_TRUE(large_facility);
    EXPECT_EQ(large_facility->status, 413);
    // Looked at before the accepted request below, while any entry at all would mean that an
    // oversized body got through.
    EXPECT_TRUE(bridge_->requests().empty());
    // A large raw-byte body under the cap reaches the bridge whole.
    auto accepted = c.Post("/ipc/ping", authorized(), std::string(10'485'760, 'b'), "application/octet-stream");
    ASSERT_TRUE(accepted);
    EXPECT_EQ(accepted->status, 200);
    ASSERT_EQ(bridge_->requests().size(), 1u);
    EXPECT_EQ(bridge_->requests()[0].body.size(), 10'485'760u);
}

// However far a body goes past its cap, the client that sends it whole gets the answer, not a reset.
TEST_F(LoopbackHostTest, ABodyFarPastItsCapIsAnsweredNotReset) {
    const struct {
        const char* path;
        std::size_t bytes;
    } cases[] = {
        {"/ipc/ping", max_command_body_bytes + 1},
        {"/ipc/ping", 64u * 1024u * 1024u},
        {"/ipc/ping", 96u * 1024u * 1024u},
        {"/shell/log.write", 64u * 1024u * 1024u},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} {}", c.path, c.bytes));
        // A new client for each case, so that a connection the host closes after refusing a body
        // cannot spoil the next case.
        auto connection = client();
        // The body goes out before the answer is read. The host therefore has to keep taking in
        // bytes it will not use: if it closed early, the unread data could reset the connection
        // and the 413 would be lost.
        auto answered = connection.Post(c.path, authorized(), std::string(c.bytes, 'a'), "application/octet-stream");
        ASSERT_TRUE(answered) << httplib::to_string(answered.error());
        EXPECT_EQ(answered->status, 413);
        EXPECT_EQ(answered->body, "the request body is too large");
        EXPECT_EQ(answered->get_header_value("x-quillfern-error"), "shell");
    }
    EXPECT_TRUE(bridge_->requests().empty());
}

TEST_F(LoopbackHostTest, AssetsAreServedWithAndWithoutBrotli) {
    auto c = client();
    auto packed = c.Get("/assets/app.js", {{"Accept-Encoding", "gzip, br"}});
    ASSERT_TRUE(packed);
    EXPECT_EQ(packed->status, 200);
    EXPECT_EQ(packed->get_header_value("Content-Encoding"), "br");
    // Exactly one header: a client that saw "br" twice would take the body for packed twice.
    EXPECT_EQ(packed->get_header_value_count("Content-Encoding"), 1u);
    auto decoded = brotli_decode(packed->body, app_js.size());
    ASSERT_TRUE(decoded.has_value());
    EXPECT_EQ(*decoded, app_js);

    // Three ways of not accepting brotli: no header added by the test, a list without br, and br
    // ruled out by a quality of 0. Each must give the plain bytes with no Content-Encoding.
    for (const char* accept : {"", "gzip", "br;q=0"}) {
        SCOPED_TRACE(accept);
        httplib::Headers headers;
        if (*accept) headers.emplace("Accept-Encoding", accept);
        auto plain = c.Get("/assets/app.js", headers);
        ASSERT_TRUE(plain);
        EXPECT_EQ(plain->status, 200);
        EXPECT_FALSE(plain->has_header("Content-Encoding"));
        EXPECT_EQ(plain->body, app_js);
        EXPECT_EQ(plain->get_header_value("Content-Type"), "text/javascript; charset=utf-8");
    }

    auto index = c.Get("/");
    ASSERT_TRUE(index);
    EXPECT_EQ(index->body, index_html);
    const auto csp = index->get_header_value("Content-Security-Policy");
    // The comparison stops right before the port, which differs from run to run.
    EXPECT_TRUE(csp.starts_with("default-src 'self'; connect-src 'self' ipc: http://127.0.0.1:")) << csp;
    EXPECT_NE(csp.find("frame-ancestors 'none'"), std::string::npos);
    EXPECT_EQ(c.Get("/settings/general")->body, index_html);  // the UI's own route
    // The fallback to the index page has its bounds: an unknown script is a 404, and a GET on a
    // command path is a 405 rather than a page.
    EXPECT_EQ(c.Get("/missing.js")->status, 404);
    EXPECT_EQ(c.Get("/ipc/ping")->status, 405);
}

TEST_F(LoopbackHostTest, CommandAnswersKeepTheirShapes) {
    auto c = client();
    // Sends a header meant for the command along with the token, so that the end of the test can
    // tell which of the two is passed on.
    auto ok = c.Post("/ipc/ping", authorized({{"x-quillfern-file-name", "bmFtZQ"}}), R"({"a":1})", "application/json");
    ASSERT_TRUE(ok);
    EXPECT_EQ(ok->status, 200);
    EXPECT_EQ(ok->body, R"({"pong":true})");
    EXPECT_EQ(ok->get_header_value("Content-Type"), "application/json");

    auto failed = c.Post("/ipc/fail", authorized(), "{}", "application/json");
    ASSERT_TRUE(failed);
    EXPECT_EQ(failed->status, 500);
    // The header tells the client how to read the body: "command" marks the error JSON of the
    // command itself, "shell" a plain-text refusal.
    EXPECT_EQ(failed->get_header_value("x-quillfern-error"), "command");
    EXPECT_EQ(failed->body, R"({"code":"operationFailed","details":{"operation":"fail"},"retryable":true})");

    auto refused = c.Post("/ipc/undecodable", authorized(), "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->get_header_value("x-quillfern-error"), "shell");
    EXPECT_EQ(refused->body, "invalid args `x` for command");

    // The stub has no answer under this name. The result is a 400 with a message, not a 404, since
    // the route itself exists.
    auto unknown = c.Post("/ipc/no_such_command", authorized(), "", "application/json");
    ASSERT_TRUE(unknown);
    EXPECT_EQ(unknown->status, 400);
    EXPECT_EQ(unknown->body, "Command no_such_command not found");

    // The bridge sees the command's own headers, never the session token.
    auto requests = bridge_->requests();
    ASSERT_FALSE(requests.empty());
    // Entry 0 is the ping sent at the top of the test. It did carry the token, so its absence
    // below means that it was taken out on the way.
    EXPECT_EQ(requests[0].command, "ping");
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[0].headers.count("x-quillfern-file-name"), 1u);
    EXPECT_EQ(requests[0].headers.at("content-type"), "application/json");
    EXPECT_EQ(requests[0].headers.count("x-quillfern-token"), 0u);
}

TEST_F(LoopbackHostTest, FacilitiesOutsideTheTableAreNotAllowed) {
    auto c = client();
    // The token is valid here, so the refusal is due to the facility's name alone.
    auto refused = c.Post("/shell/window.set_size", authorized(), "{}", "application/json");
    ASSERT_TRUE(refused);
    EXPECT_EQ(refused->status, 400);
    EXPECT_EQ(refused->body, "Command window.set_size not allowed by ACL");
    for (const char* allowed : {"window.show", "window.minimize", "window.toggle_maximize", "window.close",
                                "window.start_dragging"}) {
        auto result = c.Post(std::string("/shell/") + allowed, authorized(), "{}", "application/json");
        ASSERT_TRUE(result);
        EXPECT_EQ(result->status, 200) << allowed;
    }
    // An array is well-formed JSON but not the object of named arguments a facility needs, so it
    // is the arguments that are refused, not the parsing.
    auto bad_args = c.Post("/shell/store.load", authorized(), "[1]", "application/json");
    ASSERT_TRUE(bad_args);
    EXPECT_EQ(bad_args->status, 400);
}

TEST_F(LoopbackHostTest, EventsArriveAsServerSentEvents) {
    // Written by the reader thread without a lock, so the test may read it only after the join.
    std::string received;
    std::atomic<bool> done{false};
    std::thread reader([&] {
        auto c = client();
        c.Get("/events?token=" + token_, [&](const char* data, std::size_t length) {
            received.append(data, length);
            // The shell event is emitted last, so its arrival means both have come. Returning
            // false then closes the connection, which is what ends the subscription checked below.
            if (received.find("event: shell-event") != std::string::npos) {
                done = true;
                return false;
            }
            return true;
        });
    });
    // Wait for the stream to subscribe, then emit from the bridge and from the shell.
    for (int i = 0; i < 500 && bridge_->subscriber_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // One subscriber, and it must be there before the emits: an event sent to nobody would not
    // come later, and the reader would wait in vain.
    ASSERT_EQ(bridge_->subscriber_count(), 1u);
    // The two emits take different routes, one from the bridge and one through ShellEvents, and
    // must meet in the same stream.
    bridge_->emit("analysis-progress", R"({"operationId":1})");
    events_->emit("shell-event", R"({"n":2})");
    reader.join();
    EXPECT_TRUE(done);
    EXPECT_NE(received.find("event: analysis-progress\ndata: {\"operationId\":1}\n\n"), std::string::npos) << received;
    EXPECT_NE(received.find("event: shell-event\ndata: {\"n\":2}\n\n"), std::string::npos);
    // The stream's subscription ends as soon as its client is gone.
    for (int i = 0; i < 200 && bridge_->subscriber_count() != 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_EQ(bridge_->subscriber_count(), 0u);
}

TEST_F(LoopbackHostTest, ARequestHeadMustBeCompleteWithinItsDeadline) {
    // A host of its own with a short head deadline.
    auto router = std::make_shared<RequestRouter>(bridge_, nullptr, token_);
    // Shares the fixture's bridge, catalog and events but binds a port of its own, so the short
    // deadline does not touch the fixture's host.
    LoopbackHost host(router, catalog_, events_, LoopbackLimits{.head_deadline = std::chrono::milliseconds(300)});
    auto port = host.bind(0);
    ASSERT_TRUE(port.has_value());
    std::thread server([&] { host.run(); });
    RawConnection dripping(*port), idle(*port);
    ASSERT_TRUE(dripping.send("GET / HTTP/1.1\r\n"));
    std::atomic<bool> closed{false};
    std::thread dripper([&] {
        // 40 lines at 50 ms apart drip for about 2 seconds, well past the 300 ms. A timeout that
        // started afresh with every byte would never fire; the deadline has to run over the head
        // as a whole.
        for (int line = 0; line < 40 && !closed; ++line) {
            if (!dripping.send("X-Drip: 1\r\n")) break;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
    });
    // Setting closed also ends the dripper's loop; a send that fails on the closed connection does
    // the same.
    closed = dripping.wait_closed(std::chrono::seconds(5));
    dripper.join();
    EXPECT_TRUE(closed) << "a head that never ends is cut off";
    EXPECT_TRUE(idle.wait_closed(std::chrono::seconds(5))) << "so is a connection that never sends one";
    host.stop();
    server.join();
}

TEST_F(LoopbackHostTest, ConnectionsWithoutAHeadAndBodiesBeingReadAreBounded) {
    // A host of its own: at most 4 connections without a head, 1 MiB of bodies being read at once.
    auto router = std::make_shared<RequestRouter>(bridge_, nullptr, token_);
    LoopbackHost host(router, catalog_, events_,
                      LoopbackLimits{.max_waiting_heads = 4, .max_reading_body_bytes = 1024 * 1024});
    auto port = host.bind(0);
    ASSERT_TRUE(port.has_value());
    std::thread server([&] { host.run(); });
    const auto post = [&](std::size_t length) { return ping_head(*port, length); };

    // Six idle connections: the two that waited longest are closed; a request is still answered.
    std::vector<std::unique_ptr<RawConnection>> idle;
    // Opened one after another, so idle[0] and idle[1] have waited longest. Six connections
    // against a limit of four make exactly these two surplus.
    for (int i = 0; i < 6; ++i) idle.push_back(std::make_unique<RawConnection>(*port));
    EXPECT_TRUE(idle[0]->wait_closed(std::chrono::seconds(5)));
    EXPECT_TRUE(idle[1]->wait_closed(std::chrono::seconds(5)));
    // Lets go of the four connections still held, so that they take no places from the requests
    // that follow.
    idle.clear();

    // A body of 800 KiB half sent holds its room; a second one finds none until the first is answered.
    RawConnection first(*port);
    // 400 KiB have arrived and 400 KiB are outstanding. With a second body of 800 KiB that would
    // make 1200 KiB, more than the room of 1024 KiB.
    ASSERT_TRUE(first.send(post(800 * 1024) + std::string(400 * 1024, 'a')));
    bool refused = false;
    for (int attempt = 0; attempt < 50 && !refused; ++attempt) {  // until the first body is being read
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        RawConnection second(*port);
        // The result of send is ignored on purpose: the host may turn the request away and close
        // while the bytes are still going out.
        second.send(post(800 * 1024) + std::string(800 * 1024, 'a'));
        if (!second.read_until("\r\n\r\n", std::chrono::seconds(5))) {
            // Turned away, it is answered 503 and closed while its body is still coming: the close
            // may reset the connection before the answer is read. Closed by the host is refused.
            ASSERT_TRUE(second.wait_closed(std::chrono::seconds(5))) << second.received();
            refused = true;
            continue;
        }
        // A 200 only means that the first body had not taken its room yet, so the loop tries
        // again.
        refused = second.status() == 503;
        if (refused) {
            EXPECT_NE(second.received().find("x-quillfern-error: shell"), std::string::npos);
        }
    }
    EXPECT_TRUE(refused) << "a body beyond the room left is answered 503";
    // With the second request gone, the remaining half brings the first body to 800 KiB, which
    // fits, so the upload that was under way completes normally.
    ASSERT_TRUE(first.send(std::string(400 * 1024, 'a')));
    ASSERT_TRUE(first.read_until("\r\n\r\n", std::chrono::seconds(5)));
    EXPECT_EQ(first.status(), 200) << first.received();
    RawConnection third(*port);
    ASSERT_TRUE(third.send(post(800 * 1024) + std::string(800 * 1024, 'a')));
    ASSERT_TRUE(third.read_until("\r\n\r\n", std::chrono::seconds(5)));
    EXPECT_EQ(third.status(), 200) << "the room is free again once the first is answered";
    host.stop();
    server.join();
}

// Bodies hold the room of what has arrived of them, not of what they declare: slow uploads that
// declare the whole room and send little leave room for every other request; once the bytes that
// have come fill the room, the request whose bytes do not fit is answered 503.
TEST_F(LoopbackHostTest, BodiesHoldTheRoomOfWhatArrivedNotOfWhatTheyDeclare) {
    auto router = std::make_shared<RequestRouter>(bridge_, nullptr, token_);
    LoopbackHost host(router, catalog_, events_, LoopbackLimits{.max_reading_body_bytes = 1024 * 1024});
    auto port = host.bind(0);
    ASSERT_TRUE(port.has_value());
    std::thread server([&] { host.run(); });
    const auto post = [&](std::size_t length) { return ping_head(*port, length); };
    // Four uploads that declare 1 MiB each and have sent 1 KiB.
    std::vector<std::unique_ptr<RawConnection>> slow;
    // Together they declare 4 MiB, four times the room, but hold only 4 KiB of it.
    for (int i = 0; i < 4; ++i) {
        slow.push_back(std::make_unique<RawConnection>(*port));
        ASSERT_TRUE(slow.back()->send(post(1024 * 1024) + std::string(1024, 's')));
    }
    const struct {
        const char* name;
        std::size_t length;
    } others[] = {{"an empty body", 0}, {"a small body", 64}, {"a body of 512 KiB", 512 * 1024}};
    for (const auto& other : others) {
        SCOPED_TRACE(other.name);
        RawConnection request(*port);
        ASSERT_TRUE(request.send(post(other.length) + std::string(other.length, 'a')));
        ASSERT_TRUE(request.read_until("\r\n\r\n", std::chrono::seconds(10)));
        EXPECT_EQ(request.status(), 200) << request.received();
    }
    // One upload sends most of its body: the room it holds is then taken, and a body that needs
    // more than is left is refused. Which of the two meets the full room depends on whose bytes
    // are read first: either the later body is refused, or the upload itself when the later
    // body's bytes took the room before its own arrived.
    ASSERT_TRUE(slow[0]->send(std::string(900 * 1024, 's')));
    bool refused = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (!refused && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
        // The upload turned away is answered 503 and closed; with the rest of its body unread the
        // close may reset the connection before the answer is read.
        if (slow[0]->read_until("\r\n\r\n", std::chrono::milliseconds(1)) || slow[0]->wait_closed(std::chrono::milliseconds(1))) {
            // Closed with nothing received is the reset described above and counts as refused. Any
            // bytes that did arrive must be a 503.
            refused = slow[0]->received().empty() || slow[0]->status() == 503;
            ASSERT_TRUE(refused) << slow[0]->received();
            break;
        }
        RawConnection second(*port);
        second.send(post(512 * 1024) + std::string(512 * 1024, 'a'));
        ASSERT_TRUE(second.read_until("\r\n\r\n", std::chrono::seconds(10)));
        // A 200 means the 900 KiB had not all been read yet. The request is repeated until they
        // have, for up to 30 seconds.
        refused = second.status() == 503;
    }
    EXPECT_TRUE(refused) << "a body beyond the room that the received bytes leave is answered 503";
    // Closes the unfinished uploads first, so the host is not stopped while it still waits for
    // their bodies.
    slow.clear();
    host.stop();
    server.join();
}

TEST_F(LoopbackHostTest, StopEndsOpenEventStreams) {
    std::atomic<bool> ended{false};
    std::thread reader([&] {
        auto c = client();
        // Longer than the 10 seconds client() sets, so that it is the host that ends this silent
        // stream and not the client's own timeout.
        c.set_read_timeout(60, 0);
        c.Get("/events?token=" + token_, [&](const char*, std::size_t) { return true; });
        ended = true;
    });
    for (int i = 0; i < 500 && bridge_->subscriber_count() == 0; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    host_->stop();
    // Joined here rather than in TearDown, to show that run() returns although a stream was open
    // when stop was called.
    thread_.join();
    reader.join();
    EXPECT_TRUE(ended);
}

TEST(AcceptsBrotli, ReadsTheAcceptEncodingList) {
    // Names are compared whole, so "brotli" does not count as br. A quality of zero refuses it in
    // either spelling, 0 or 0.0, while 0.5 still accepts, and br may stand anywhere in the list.
    struct Case {
        const char* header;
        bool accepted;
    } cases[] = {
        {"", false},           {"br", true},         {"gzip, deflate, br", true}, {"gzip", false},
        {"br;q=0", false},     {"br; q=0.5", true},  {"brotli", false},           {" BR", false},
        {"gzip;q=1, br;q=0.0", false},
    };
    for (const auto& test : cases) EXPECT_EQ(accepts_brotli(test.header), test.accepted) << test.header;
}

TEST(DescriptorLimit, TheSoftLimitIsRaisedToTheHardLimit) {
    rlimit original{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &original), 0);
    // The test sets the soft limit to 256, and a soft limit may not exceed the hard one; at
    // exactly 256 there would be nothing left to raise.
    if (original.rlim_max != RLIM_INFINITY && original.rlim_max <= 256) GTEST_SKIP() << "hard limit too low to lower";
    // The limit belongs to the whole process, so the original is kept and put back at the end for
    // the tests that run afterwards.
    rlimit lowered = original;
    lowered.rlim_cur = 256;
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    raise_descriptor_limit();
    rlimit raised{};
    ::getrlimit(RLIMIT_NOFILE, &raised);
    EXPECT_EQ(raised.rlim_max, original.rlim_max);
    // With a finite hard limit the soft one must reach it exactly. With an unlimited one the
    // system may still impose a ceiling, so it need only have grown.
    if (original.rlim_max != RLIM_INFINITY) EXPECT_EQ(raised.rlim_cur, original.rlim_max);
    else EXPECT_GT(raised.rlim_cur, 256u);
    ::setrlimit(RLIMIT_NOFILE, &original);
}

TEST(SessionToken, IsRandom256BitsInHexAndComparedExactly) {
    auto first = generate_session_token();
    auto second = generate_session_token();
    // A hex digit carries 4 bits, so 256 bits make 64 characters.
    EXPECT_EQ(first.size(), 64u);
    EXPECT_NE(first, second);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(token_matches(first, first));
    EXPECT_FALSE(token_matches(second, first));
    // Two empty strings are equal but do not match, so a missing token is not accepted even
    // against an empty one.
    EXPECT_FALSE(token_matches("", ""));
    // One character too many after a correct token must fail: the comparison covers the length,
    // not just the common part.
    EXPECT_FALSE(token_matches(first + "0", first));
}

}  // namespace

}  // namespace loopback_host_test
