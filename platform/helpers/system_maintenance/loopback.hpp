#pragma once
// Loopback TCP sockets for the maintenance helper's channels (Winsock on Windows; host sockets
// here, with the same semantics on 127.0.0.1). Every socket is owned, closed when dropped and never
// inherited by a started program. Errors are Windows error codes (10035 would-block, 10054 reset,
// 10060 timed out, ...).
#include "core/shared/error.hpp"
#include "core/shared/unique_fd.hpp"
#include "platform/helpers/system_maintenance/protocol.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <functional>
#include <optional>
#include <span>

namespace quillfern::platform::system_maintenance_helper::loopback {

using core::shared::IoError;
using core::shared::UniqueFd;
template <typename T>
using IoResult = std::expected<T, IoError>;

// socket + bind to 127.0.0.1 port 0 + listen with a backlog of 128.
IoResult<UniqueFd> bind_listener();
IoResult<void> set_non_blocking(const UniqueFd& socket, bool non_blocking);
// getsockname: the port the system chose.
IoResult<std::uint16_t> local_port(const UniqueFd& socket);
// accept: the new connection, none when none is pending on a non-blocking listener.
IoResult<std::optional<UniqueFd>> accept(const UniqueFd& listener);
// A connection to 127.0.0.1:<port>, given up after `timeout`.
IoResult<UniqueFd> connect(std::uint16_t port, std::chrono::milliseconds timeout);
IoResult<void> set_no_delay(const UniqueFd& socket);
// SO_RCVTIMEO; zero clears it.
IoResult<void> set_receive_timeout(const UniqueFd& socket, std::chrono::milliseconds timeout);
IoResult<UniqueFd> duplicate(const UniqueFd& socket);
// One receive of at most buffer.size() bytes: the count (0 at the end of the stream).
IoResult<std::size_t> receive(const UniqueFd& socket, std::span<std::byte> buffer);

// Writes whole messages to a socket.
class SocketWriter final : public MessageWriter {
public:
    explicit SocketWriter(UniqueFd socket) : socket_(std::move(socket)) {}
    std::expected<void, IoError> write_all(std::span<const std::byte> bytes) override;
    const UniqueFd& socket() const { return socket_; }

private:
    UniqueFd socket_;
};

// Reads a socket without a limit in time, or up to a deadline for the whole connection (later
// reads fail with 10060, timed out, once it has passed), asking `stop` between waits.
class SocketSource final : public ByteSource {
public:
    explicit SocketSource(UniqueFd socket) : socket_(std::move(socket)) {}
    std::expected<std::size_t, IoError> read_some(std::span<std::byte> buffer) override;
    void set_deadline(std::optional<std::chrono::steady_clock::time_point> deadline) { deadline_ = deadline; }
    void set_stop(std::function<bool()> stop) { stop_ = std::move(stop); }
    const UniqueFd& socket() const { return socket_; }

private:
    UniqueFd socket_;
    std::optional<std::chrono::steady_clock::time_point> deadline_;
    std::function<bool()> stop_;
};

}  // namespace quillfern::platform::system_maintenance_helper::loopback
