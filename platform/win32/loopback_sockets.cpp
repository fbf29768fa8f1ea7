#include "platform/win32/loopback_sockets.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace quillfern::platform::win32 {

namespace {

using core::shared::UniqueFd;

std::unexpected<core::shared::IoError> fail_errno(int error) {
    return core::filesystem::win32_failure(core::shared::windows_error_from_errno(error));
}

constexpr std::uint32_t wsa_timed_out = 10060;

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

IoStatus set_blocking_mode(int fd, bool non_blocking) {
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags < 0) return fail_errno(errno);
    const int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(fd, F_SETFL, wanted) != 0) return fail_errno(errno);
    return {};
}

// Waits for the events until the deadline: true when ready, false when the time passed.
IoResult<bool> wait_ready(int fd, short events, std::chrono::steady_clock::time_point deadline) {
    for (;;) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
        pollfd ready{fd, events, 0};
        const int polled = ::poll(&ready, 1, static_cast<int>(std::clamp<long long>(left, 0, 1'000'000)));
        if (polled > 0) return true;
        if (polled == 0) {
            if (std::chrono::steady_clock::now() >= deadline) return false;
            continue;
        }
        if (errno != EINTR) return fail_errno(errno);
    }
}

}  // namespace

IoStatus LoopbackConnection::set_non_blocking(bool non_blocking) { return set_blocking_mode(socket_.get(), non_blocking); }

IoStatus LoopbackConnection::set_no_delay() {
    const int on = 1;
    if (::setsockopt(socket_.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return fail_errno(errno);
    return {};
}

IoResult<LoopbackConnection> LoopbackConnection::duplicate() const {
    UniqueFd copy(::fcntl(socket_.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return fail_errno(errno);
    return LoopbackConnection(std::move(copy));
}

IoResult<std::size_t> LoopbackConnection::receive(std::span<std::byte> buffer) {
    for (;;) {
        const auto got = ::recv(socket_.get(), buffer.data(), buffer.size(), 0);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        return fail_errno(errno);
    }
}

IoResult<std::size_t> LoopbackConnection::receive(std::span<std::byte> buffer, std::chrono::milliseconds timeout) {
    auto ready = wait_ready(socket_.get(), POLLIN, std::chrono::steady_clock::now() + timeout);
    if (!ready) return std::unexpected(ready.error());
    if (!*ready) return core::filesystem::win32_failure(wsa_timed_out);
    for (;;) {
        const auto got = ::recv(socket_.get(), buffer.data(), buffer.size(), MSG_DONTWAIT);
        if (got >= 0) return static_cast<std::size_t>(got);
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return core::filesystem::win32_failure(wsa_timed_out);
        return fail_errno(errno);
    }
}

IoStatus LoopbackConnection::send_all(std::span<const std::byte> bytes) {
    while (!bytes.empty()) {
        // MSG_NOSIGNAL: a peer that closed answers EPIPE rather than ending this process.
        const auto sent = ::send(socket_.get(), bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (sent < 0) {
            if (errno == EINTR) continue;
            return fail_errno(errno);
        }
        bytes = bytes.subspan(static_cast<std::size_t>(sent));
    }
    return {};
}

IoStatus LoopbackListener::set_non_blocking() { return set_blocking_mode(socket_.get(), true); }

IoResult<std::uint16_t> LoopbackListener::local_port() const {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket_.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return fail_errno(errno);
    return ntohs(address.sin_port);
}

IoResult<std::optional<LoopbackConnection>> LoopbackListener::accept() {
    for (;;) {
        UniqueFd connection(::accept4(socket_.get(), nullptr, nullptr, SOCK_CLOEXEC));
        if (connection.valid()) return std::optional<LoopbackConnection>(LoopbackConnection(std::move(connection)));
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<LoopbackConnection>();
        return fail_errno(errno);
    }
}

IoResult<LoopbackListener> bind_loopback_listener() {
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) return fail_errno(errno);
    const auto address = loopback_address(0);
    if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return fail_errno(errno);
    if (::listen(fd.get(), SOMAXCONN) != 0) return fail_errno(errno);
    return LoopbackListener(std::move(fd));
}

IoResult<LoopbackConnection> connect_loopback(std::uint16_t port, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    UniqueFd fd(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd.valid()) return fail_errno(errno);
    const auto address = loopback_address(port);
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return fail_errno(errno);
        auto ready = wait_ready(fd.get(), POLLOUT, deadline);
        if (!ready) return std::unexpected(ready.error());
        if (!*ready) return core::filesystem::win32_failure(wsa_timed_out);
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return fail_errno(errno);
        if (error != 0) return fail_errno(error);
    }
    if (auto blocking = set_blocking_mode(fd.get(), false); !blocking) return std::unexpected(blocking.error());
    return LoopbackConnection(std::move(fd));
}

}  // namespace quillfern::platform::win32
