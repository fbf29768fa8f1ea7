#include "platform/helpers/system_maintenance/loopback.hpp"

#include <arpa/inet.h>
#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace quillfern::platform::system_maintenance_helper::loopback {

namespace {

constexpr std::uint32_t wsa_timed_out = 10060;
constexpr std::uint32_t operation_aborted = 995;

// errno is read while the caller's return value is being built, so closing a local UniqueFd on the
// way out cannot overwrite the code first.
std::unexpected<IoError> last_error() { return std::unexpected(IoError::from_errno(errno)); }

sockaddr_in loopback_address(std::uint16_t port) {
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    return address;
}

// Rounds down to whole milliseconds: 0.9 ms left gives 0, the same as a deadline that has passed.
// The clamp matters because poll takes an int and waits without limit on a negative one.
int milliseconds_until(std::chrono::steady_clock::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now()).count();
    return static_cast<int>(std::clamp<long long>(left, 0, 1'000'000));
}

}  // namespace

IoResult<UniqueFd> bind_listener() {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!socket.valid()) return last_error();
    const auto address = loopback_address(0);
    if (::bind(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) return last_error();
    if (::listen(socket.get(), 128) != 0) return last_error();
    return socket;
}

IoResult<void> set_non_blocking(const UniqueFd& socket, bool non_blocking) {
    const int flags = ::fcntl(socket.get(), F_GETFL);
    if (flags < 0) return last_error();
    // F_SETFL replaces the flags as a whole, so the present ones are carried over and just this
    // bit changes.
    const int wanted = non_blocking ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK);
    if (::fcntl(socket.get(), F_SETFL, wanted) != 0) return last_error();
    return {};
}

IoResult<std::uint16_t> local_port(const UniqueFd& socket) {
    sockaddr_in address{};
    socklen_t length = sizeof address;
    if (::getsockname(socket.get(), reinterpret_cast<sockaddr*>(&address), &length) != 0) return last_error();
    return ntohs(address.sin_port);
}

// On Linux the new socket takes neither close-on-exec nor non-blocking mode from the listener: the
// first is asked for here, and the connection starts out blocking.
IoResult<std::optional<UniqueFd>> accept(const UniqueFd& listener) {
    for (;;) {
        const int fd = ::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC);
        if (fd >= 0) return std::optional<UniqueFd>(UniqueFd(fd));
        if (errno == EINTR || errno == ECONNABORTED) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return std::optional<UniqueFd>();
        return last_error();
    }
}

// The socket starts non-blocking so that connect returns at once and poll can enforce the timeout;
// it is put back to blocking before it is handed out.
IoResult<UniqueFd> connect(std::uint16_t port, std::chrono::milliseconds timeout) {
    UniqueFd socket(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!socket.valid()) return last_error();
    const auto address = loopback_address(port);
    if (::connect(socket.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) != 0) {
        if (errno != EINPROGRESS) return last_error();
        const auto deadline = std::chrono::steady_clock::now() + timeout;
        for (;;) {
            pollfd wanted{socket.get(), POLLOUT, 0};
            const int ready = ::poll(&wanted, 1, milliseconds_until(deadline));
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return last_error();
            if (ready == 0) return std::unexpected(IoError::from_windows(wsa_timed_out));
            break;
        }
        // Writability says only that the attempt has ended, since a refused connection also wakes
        // poll. SO_ERROR holds the result.
        int error = 0;
        socklen_t length = sizeof error;
        if (::getsockopt(socket.get(), SOL_SOCKET, SO_ERROR, &error, &length) != 0) return last_error();
        if (error != 0) return std::unexpected(IoError::from_errno(error));
    }
    if (auto blocking = set_non_blocking(socket, false); !blocking) return std::unexpected(blocking.error());
    return socket;
}

IoResult<void> set_no_delay(const UniqueFd& socket) {
    const int on = 1;
    if (::setsockopt(socket.get(), IPPROTO_TCP, TCP_NODELAY, &on, sizeof on) != 0) return last_error();
    return {};
}

IoResult<void> set_receive_timeout(const UniqueFd& socket, std::chrono::milliseconds timeout) {
    timeval value{};
    value.tv_sec = static_cast<time_t>(timeout.count() / 1000);
    // The microsecond field must stay below one million: 1500 ms becomes 1 s and 500,000
    // microseconds.
    value.tv_usec = static_cast<suseconds_t>((timeout.count() % 1000) * 1000);
    if (::setsockopt(socket.get(), SOL_SOCKET, SO_RCVTIMEO, &value, sizeof value) != 0) return last_error();
    return {};
}

IoResult<UniqueFd> duplicate(const UniqueFd& socket) {
    UniqueFd copy(::fcntl(socket.get(), F_DUPFD_CLOEXEC, 0));
    if (!copy.valid()) return last_error();
    return copy;
}

IoResult<std::size_t> receive(const UniqueFd& socket, std::span<std::byte> buffer) {
    for (;;) {
        const ssize_t n = ::recv(socket.get(), buffer.data(), buffer.size(), 0);
        if (n >= 0) return static_cast<std::size_t>(n);
        if (errno == EINTR) continue;
        return last_error();
    }
}

std::expected<void, IoError> SocketWriter::write_all(std::span<const std::byte> bytes) {
    std::size_t done = 0;
    while (done < bytes.size()) {
        // send may take only a part: if 6 of 10 bytes go out, the next call starts at offset 6
        // with 4 left. MSG_NOSIGNAL turns a closed peer into an error instead of a signal that
        // ends the process.
        const ssize_t n = ::send(socket_.get(), bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return last_error();
        done += static_cast<std::size_t>(n);
    }
    return {};
}

std::expected<std::size_t, IoError> SocketSource::read_some(std::span<std::byte> buffer) {
    if (deadline_ || stop_) {
        // Wait in short slices so that a stop request is seen; the deadline covers the whole connection.
        for (;;) {
            if (stop_ && stop_()) return std::unexpected(IoError::from_windows(operation_aborted));
            // With 250 ms left the waits are 100, 100 and 50 ms. stop is asked before each one, so
            // a request is noticed after about 100 ms at the latest.
            int wait_ms = 100;
            if (deadline_) {
                const int left = milliseconds_until(*deadline_);
                if (left == 0) return std::unexpected(IoError::from_windows(wsa_timed_out));
                wait_ms = std::min(wait_ms, left);
            }
            pollfd wanted{socket_.get(), POLLIN, 0};
            const int ready = ::poll(&wanted, 1, wait_ms);
            if (ready < 0 && errno == EINTR) continue;
            if (ready < 0) return last_error();
            if (ready > 0) break;
        }
    }
    return receive(socket_, buffer);
}

}  // namespace quillfern::platform::system_maintenance_helper::loopback
