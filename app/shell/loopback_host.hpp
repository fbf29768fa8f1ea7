#pragma once
// The loopback host: serves the embedded UI, the commands, the shell facilities and the event stream
// over HTTP on 127.0.0.1, for machines without a display and for browser-driven tests.
#include "app/shell/assets.hpp"
#include "app/shell/events.hpp"
#include "app/shell/request_router.hpp"

#include <atomic>
#include <expected>
#include <memory>
#include <string>

namespace quillfern::app::shell {

inline constexpr std::size_t max_event_streams = 16;

class LoopbackHost {
public:
    LoopbackHost(std::shared_ptr<RequestRouter> router, std::shared_ptr<const AssetCatalog> assets,
                 std::shared_ptr<ShellEvents> events);
    ~LoopbackHost();
    LoopbackHost(const LoopbackHost&) = delete;
    LoopbackHost& operator=(const LoopbackHost&) = delete;

    // Binds 127.0.0.1:`port` (0: a free port chosen by the system) and returns the port.
    std::expected<int, std::string> bind(int port);
    // Serves until stop(); call after bind().
    void run();
    // From any thread; run() returns soon after. Open event streams end.
    void stop();

    int port() const { return port_; }
    std::string origin() const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
    int port_ = 0;
};

// True when an Accept-Encoding header value accepts Brotli.
bool accepts_brotli(std::string_view accept_encoding);

}  // namespace quillfern::app::shell
