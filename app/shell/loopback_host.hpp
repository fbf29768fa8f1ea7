#pragma once
// The loopback host: serves the embedded UI, the commands, the shell facilities and the event stream
// over HTTP on 127.0.0.1, for machines without a display and for browser-driven tests.
//
// Any local process can reach it, so it is event-driven and holds against hostile clients: a whole
// request head must arrive within a deadline, Host, Origin and the token are decided from the head
// before any body byte is read, bodies are capped while they are read, and a closed event stream gives
// its slot back as soon as its client goes.
#include "app/shell/assets.hpp"
#include "app/shell/events.hpp"
#include "app/shell/request_router.hpp"

#include <chrono>
#include <expected>
#include <memory>
#include <string>

namespace quillfern::app::shell {

inline constexpr std::size_t max_event_streams = 16;
inline constexpr int loopback_listen_backlog = 1024;

struct LoopbackLimits {
    // From the start of the wait for a request until its head (request line and headers) is complete;
    // also how long an idle keep-alive connection stays open.
    std::chrono::milliseconds head_deadline{10'000};
    // For reading an accepted body and for writing an answer.
    std::chrono::milliseconds transfer_deadline{60'000};
    // A comment line on an event stream that had nothing else to send for this long.
    std::chrono::milliseconds keep_alive_interval{15'000};
};

class LoopbackHost {
public:
    LoopbackHost(std::shared_ptr<RequestRouter> router, std::shared_ptr<const AssetCatalog> assets,
                 std::shared_ptr<ShellEvents> events, LoopbackLimits limits = {});
    ~LoopbackHost();
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port chosen by the system) and returns the port.
    std::expected<int, std::string> bind(int port);
    // Serves until stop(); call after bind().
    void run();
    // From any thread; run() returns soon after. Commands still running are answered 503, open event
    // streams end with their final chunk.
    void stop();

    int port() const { return port_; }
    std::string origin() const;

    struct Impl;

private:
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// True when an Accept-Encoding header value accepts Brotli.
bool accepts_brotli(std::string_view accept_encoding);

}  // namespace quillfern::app::shell
