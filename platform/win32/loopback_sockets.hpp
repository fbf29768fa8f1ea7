#pragma once
// Loopback TCP through the seam (Winsock: socket, bind, listen, ioctlsocket FIONBIO, getsockname,
// accept, setsockopt TCP_NODELAY, WSADuplicateSocket, recv, connect, send, closesocket), only on
// 127.0.0.1. The one socket wrapper of the application and its elevated helpers: each socket is
// owned by its object and closed when the object goes, is never inherited by a started program,
// and a write to a peer that went away fails with an error instead of a signal. Failures carry
// Windows socket codes (WSAEWOULDBLOCK 10035, WSAECONNRESET 10054, WSAETIMEDOUT 10060,
// WSAECONNREFUSED 10061, ...), which PlatformError::from_io names by category.
//
// On this machine the sockets are the host's (POSIX), which behave alike on the loopback.
#include "core/shared/unique_fd.hpp"
#include "platform/win32/files.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>

namespace quillfern::platform::win32 {

class LoopbackConnection {
public:
    LoopbackConnection() = default;
    explicit LoopbackConnection(core::shared::UniqueFd socket) : socket_(std::move(socket)) {}

    bool valid() const { return socket_.valid(); }
    // closesocket now.
    void reset() { socket_.reset(); }

    // ioctlsocket(FIONBIO): whether a receive without a time-out waits for data.
    IoStatus set_non_blocking(bool non_blocking);
    // TCP_NODELAY: small messages go out at once.
    IoStatus set_no_delay();
    // A second owned handle of the same connection (for a writer beside a reader).
    IoResult<LoopbackConnection> duplicate() const;

    // One recv in the socket's mode: the bytes read, 0 at the end of the stream; 10035 when a
    // non-blocking socket has nothing.
    IoResult<std::size_t> receive(std::span<std::byte> buffer);
    // recv that waits at most the time-out: the bytes read, 0 at the end of the stream; 10060 when
    // nothing came in time.
    IoResult<std::size_t> receive(std::span<std::byte> buffer, std::chrono::milliseconds timeout);
    // send until every byte is written.
    IoStatus send_all(std::span<const std::byte> bytes);

private:
    core::shared::UniqueFd socket_;
};

class LoopbackListener {
public:
    LoopbackListener() = default;
    explicit LoopbackListener(core::shared::UniqueFd socket) : socket_(std::move(socket)) {}

    bool valid() const { return socket_.valid(); }
    void reset() { socket_.reset(); }

    // ioctlsocket(FIONBIO): accept no longer waits.
    IoStatus set_non_blocking();
    // getsockname: the port the system chose.
    IoResult<std::uint16_t> local_port() const;
    // accept: a connection (blocking in its default mode), or none when nothing is pending
    // (WSAEWOULDBLOCK on a non-blocking listener).
    IoResult<std::optional<LoopbackConnection>> accept();

private:
    core::shared::UniqueFd socket_;
};

// socket + bind(127.0.0.1, port 0) + listen.
IoResult<LoopbackListener> bind_loopback_listener();
// A connection to 127.0.0.1:port, established within the time-out (10060 when it is not); it
// blocks on receives.
IoResult<LoopbackConnection> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout);

}  // namespace quillfern::platform::win32
