#pragma once
// The loopback host: serves the embedded UI, the commands, the shell facilities and the event stream
// over HTTP on 127.0.0.1, for machines without a display and for browser-driven tests.
//
// Any local process can reach it, so it is event-driven and holds against hostile clients: a whole
// request head must arrive within a deadline, Host, Origin and the token are decided from the head
// before any body byte is read, bodies are capped while they are read, and a closed event stream gives
// its slot back as soon as its client goes. Connections that have not sent a whole head are few (the
// oldest gives way to a new one), so idle connections cannot take every descriptor; bodies being read
// at once are bounded together; and no body of more than a few KiB is decoded on the threads that
// serve the sockets.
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
    // Connections waiting for a whole request head (new ones and idle keep-alive ones); beyond it the
    // one that has waited longest is closed.
    std::size_t max_waiting_heads = 256;
    // Request body bytes received and not yet answered, across all connections (a body counts what
    // has arrived of it, not what it declares); a request whose bytes do not fit is answered 503.
    std::size_t max_reading_body_bytes = 64u * 1024u * 1024u;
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

// Raises this process's soft limit on open descriptors to its hard limit and logs the limit in force,
// so that connections (and the files the commands open) are not held to the common default of 1,024.
void raise_descriptor_limit();

// Fixes the allocator's thresholds so that the memory of large request bodies, and of what the
// commands decode from them, can go back to the system once they are answered. (glibc otherwise
// raises its thresholds after each large allocation is freed, and each thread's arena then keeps up
// to tens of MiB for good.) Process-wide; call once at start.
void tune_allocator_for_large_bodies();

// True when an Accept-Encoding header value accepts Brotli.
bool accepts_brotli(std::string_view accept_encoding);

}  // namespace quillfern::app::shell
