#pragma once
// Loopback TCP through the seam (Winsock: socket, bind, listen, ioctlsocket FIONBIO, getsockname,
// accept, setsockopt SO_RCVTIMEO, recv, connect, send, closesocket), only on 127.0.0.1. Each
// socket is closed when its object is destroyed. Failures carry Windows socket codes
// (WSAEWOULDBLOCK 10035, WSAETIMEDOUT 10060, WSAECONNREFUSED 10061, ...), which
// PlatformError::from_io names by category.
//
// On this machine the sockets are the host's (POSIX), which behave alike on the loopback.
#include "platform/win32/files.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>

namespace quillfern::platform::win32 {

class LoopbackConnection {
public:
    virtual ~LoopbackConnection() = default;
    // recv with the time-out: the bytes read, 0 at the end of the stream; 10060 when nothing came
    // in time.
    virtual IoResult<std::size_t> receive(std::span<std::byte> buffer, std::chrono::milliseconds timeout) = 0;
    // send until every byte is written.
    virtual IoStatus send_all(std::span<const std::byte> bytes) = 0;
};

class LoopbackListener {
public:
    virtual ~LoopbackListener() = default;
    // ioctlsocket(FIONBIO): accept no longer waits.
    virtual IoStatus set_non_blocking() = 0;
    // getsockname: the port the system chose.
    virtual IoResult<std::uint16_t> local_port() = 0;
    // accept: a connection, or none when nothing is pending (WSAEWOULDBLOCK on a non-blocking
    // listener).
    virtual IoResult<std::optional<std::unique_ptr<LoopbackConnection>>> accept() = 0;
};

// socket + bind(127.0.0.1, port 0) + listen.
IoResult<std::unique_ptr<LoopbackListener>> bind_loopback_listener();
// A connection to 127.0.0.1:port, established within the time-out (10060 when it is not).
IoResult<std::unique_ptr<LoopbackConnection>> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quillfern::platform::win32
