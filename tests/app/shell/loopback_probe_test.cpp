// The real executable's loopback host probed as any local process could: deep JSON, requests that
// never finish their head, large bodies without a token, event streams that come and go, malformed
// heads and a stop with streams open. After each probe the process is alive, small and still answers.
#include "tests/app/shell/shell_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quillfern::test::shell::RawConnection;
using quillfern::test::shell::StartedDesktop;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::resident_bytes;
using quillfern::test::shell::start_desktop;

constexpr std::size_t resident_limit = 200u * 1024u * 1024u;

struct Target {
    StartedDesktop& desktop;

    std::string host() const { return "127.0.0.1:" + std::to_string(desktop.port); }
    // A valid request, answered within a second.
    bool answers() const {
        httplib::Client client("127.0.0.1", desktop.port);
        client.set_connection_timeout(1, 0);
        client.set_read_timeout(1, 0);
        auto version = client.Post("/shell/app.version", {{"x-quillfern-token", desktop.token}}, "{}",
                                   "application/json");
        return version && version->status == 200 && version->body == "\"1.0.8\"";
    }
    std::string head(std::string_view request_line, std::string_view extra = {}) const {
        return fmt::format("{}\r\nHost: {}\r\n{}", request_line, host(), extra);
    }
};

void deep_store_save(Target& target) {
    httplib::Client client("127.0.0.1", target.desktop.port);
    client.set_read_timeout(1, 0);
    for (std::size_t depth : {1'000u, 20'000u, 100'000u}) {
        SCOPED_TRACE(depth);
        const std::string body = R"({"file":"settings.json","data":{"deep":)" + std::string(depth, '[') +
                                 std::string(depth, ']') + "}}";
        auto answer = client.Post("/shell/store.save", {{"x-quillfern-token", target.desktop.token}}, body,
                                  "application/json");
        ASSERT_TRUE(answer) << "no answer within a second";
        EXPECT_EQ(answer->status, 400);
        EXPECT_EQ(answer->get_header_value("x-quillfern-error"), "shell");
    }
}

void dripping_heads_and_unauthenticated_uploads(Target& target) {
    std::vector<std::unique_ptr<RawConnection>> drips;
    for (int i = 0; i < 64; ++i) {
        drips.push_back(std::make_unique<RawConnection>(target.desktop.port));
        ASSERT_TRUE(drips.back()->send("GET / HTTP/1.1\r\n"));
    }
    std::atomic<bool> dripping{true};
    std::thread dripper([&] {
        for (int line = 0; dripping; ++line) {
            for (auto& drip : drips) drip->send(fmt::format("X-Drip-{}: 1\r\n", line));
            std::this_thread::sleep_for(200ms);
        }
    });
    std::vector<std::unique_ptr<RawConnection>> uploads;
    const std::string chunk(64 * 1024, 'u');
    for (int i = 0; i < 32; ++i) {
        uploads.push_back(std::make_unique<RawConnection>(target.desktop.port));
        uploads.back()->send(target.head("POST /ipc/stage_feedback_attachment HTTP/1.1",
                                         "Content-Type: application/octet-stream\r\nContent-Length: 16777216\r\n\r\n"));
        uploads.back()->send(chunk);
    }
    EXPECT_TRUE(target.answers());
    for (auto& upload : uploads) {
        // The answer comes while nearly all of the body is still unsent.
        EXPECT_TRUE(upload->read_until("\r\n\r\n", 5s));
        EXPECT_EQ(upload->status(), 401);
    }
    EXPECT_TRUE(target.answers());
    dripping = false;
    dripper.join();
}

void event_stream_slots_come_back(Target& target) {
    const auto request = target.head(fmt::format("GET /events?token={} HTTP/1.1", target.desktop.token), "\r\n");
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 16; ++i) {
        streams.push_back(std::make_unique<RawConnection>(target.desktop.port));
        streams.back()->send(request);
        ASSERT_TRUE(streams.back()->read_until(": connected", 5s)) << i;
    }
    RawConnection refused(target.desktop.port);
    refused.send(request);
    refused.read_until("\r\n\r\n", 5s);
    EXPECT_EQ(refused.status(), 503);
    streams.clear();  // every client goes away

    bool reopened = false;
    for (auto until = std::chrono::steady_clock::now() + 2s; !reopened && std::chrono::steady_clock::now() < until;) {
        RawConnection again(target.desktop.port);
        again.send(request);
        reopened = again.read_until(": connected", 1s) && again.status() == 200;
        if (!reopened) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(reopened) << "the slots of closed streams are free within 2 s";
}

void malformed_heads(Target& target) {
    const auto token = "x-quillfern-token: " + target.desktop.token + "\r\n";
    const auto origin = "http://" + target.host();
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"two Host headers", target.head("GET / HTTP/1.1", "Host: 127.0.0.1:1\r\n\r\n"), 400},
        {"two Origin headers",
         target.head("POST /shell/app.version HTTP/1.1",
                     token + "Origin: " + origin + "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n"),
         400},
        {"empty Origin", target.head("POST /shell/app.version HTTP/1.1", token + "Origin:\r\nContent-Length: 0\r\n\r\n"),
         403},
        {"own Origin", target.head("POST /shell/app.version HTTP/1.1", token + "Origin: " + origin + "\r\nContent-Length: 0\r\n\r\n"),
         200},
        {"negative Content-Length", target.head("POST /shell/app.version HTTP/1.1", token + "Content-Length: -1\r\n\r\n"),
         400},
        {"body over the facility cap",
         target.head("POST /shell/log.write HTTP/1.1", token + "Content-Length: 3145728\r\n\r\n"), 413},
        {"head over its limit", target.head("GET / HTTP/1.1", "X-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n"),
         400},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RawConnection connection(target.desktop.port);
        connection.send(test.request);
        EXPECT_TRUE(connection.read_until("\r\n\r\n", 5s));
        EXPECT_EQ(connection.status(), test.status) << connection.received();
        if (test.status != 200)
            EXPECT_NE(connection.received().find("x-quillfern-error: shell"), std::string::npos) << connection.received();
    }
}

TEST(LoopbackProbes, TheRealHostHoldsAgainstHostileLocalClients) {
    TempDir home;
    auto desktop = start_desktop(home);
    ASSERT_NE(desktop.port, 0) << desktop.url_line;
    Target target{desktop};

    struct Probe {
        const char* name;
        std::function<void(Target&)> run;
    } probes[] = {
        {"deep store.save", deep_store_save},
        {"dripping heads and unauthenticated 16 MiB uploads", dripping_heads_and_unauthenticated_uploads},
        {"event-stream slots come back", event_stream_slots_come_back},
        {"malformed heads", malformed_heads},
    };
    for (const auto& probe : probes) {
        SCOPED_TRACE(probe.name);
        probe.run(target);
        EXPECT_TRUE(target.answers());
        EXPECT_LT(resident_bytes(desktop.process->pid()), resident_limit);
    }

    // A stop with an event stream open ends the stream with its final chunk.
    RawConnection stream(desktop.port);
    stream.send(target.head(fmt::format("GET /events?token={} HTTP/1.1", desktop.token), "\r\n"));
    ASSERT_TRUE(stream.read_until(": connected", 5s));
    desktop.process->send_signal(SIGTERM);
    EXPECT_TRUE(stream.wait_closed(10s));
    EXPECT_TRUE(stream.received().ends_with("\r\n0\r\n\r\n")) << stream.received();
    EXPECT_EQ(desktop.process->wait(30s), std::optional<int>(0));
}

}  // namespace
