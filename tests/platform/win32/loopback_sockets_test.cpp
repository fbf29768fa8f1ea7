// The shared loopback socket wrapper: owned sockets that no started program inherits, writes to a
// vanished peer that fail instead of raising a signal, and the receive time-out.
#include "platform/win32/loopback_sockets.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>

#include <array>
#include <cstdlib>
#include <optional>
#include <set>
#include <string>

namespace loopback_sockets_test {

namespace win32 = quillfern::platform::win32;

namespace {

// This process's open descriptors, less the one the listing itself uses.
std::set<int> open_descriptors() {
    std::set<int> found;
    DIR* listing = ::opendir("/proc/self/fd");
    // An unreadable folder gives an empty set; the count of four new descriptors below then fails
    // instead of passing on nothing.
    if (!listing) return found;
    while (const dirent* entry = ::readdir(listing))
        if (entry->d_name[0] != '.') found.insert(std::atoi(entry->d_name));
    // Needs the stream still open, so it comes before the close. Left in, the listing's own number
    // would sit in the first set and could hide a socket that is later given the same number.
    found.erase(::dirfd(listing));
    ::closedir(listing);
    return found;
}

std::span<const std::byte> bytes_of(std::string_view text) { return std::as_bytes(std::span(text.data(), text.size())); }

}  // namespace

TEST(LoopbackSockets, EverySocketIsClosedOnExecAndWhenItsObjectGoes) {
    const auto before = open_descriptors();
    {
        auto listener = win32::bind_loopback_listener();
        ASSERT_TRUE(listener);
        auto port = listener->local_port();
        ASSERT_TRUE(port);
        // Connecting before accepting works on one thread, because the system completes the
        // connection from the listener's queue.
        auto client = win32::connect_loopback(*port, std::chrono::seconds(5));
        ASSERT_TRUE(client);
        auto accepted = listener->accept();
        ASSERT_TRUE(accepted && *accepted);
        // The copy is a descriptor of its own, and close-on-exec belongs to the descriptor, not
        // the socket: a plain dup would clear it.
        auto copy = client->duplicate();
        ASSERT_TRUE(copy);
        std::size_t added = 0;
        for (int fd : open_descriptors()) {
            if (before.contains(fd)) continue;
            const int flags = ::fcntl(fd, F_GETFD);
            ASSERT_GE(flags, 0) << fd;
            EXPECT_TRUE(flags & FD_CLOEXEC) << fd;
            ++added;
        }
        EXPECT_EQ(added, 4u);  // listener, client, accepted, copy
    }
    EXPECT_EQ(open_descriptors(), before);
}

TEST(LoopbackSockets, WritingToAClosedPeerFailsWithoutASignal) {
    auto listener = win32::bind_loopback_listener();
    ASSERT_TRUE(listener);
    auto client = win32::connect_loopback(*listener->local_port(), std::chrono::seconds(5));
    ASSERT_TRUE(client);
    auto accepted = listener->accept();
    ASSERT_TRUE(accepted && *accepted);
    accepted->reset();
    const std::string chunk(4'096, 'x');
    win32::IoStatus written;
    // The first sends may still succeed, since the system buffers bytes before it learns that the
    // peer has gone. The loop stops at the first failure, or after 1,000 chunks of 4,096 bytes,
    // about 4 MB.
    for (int i = 0; i < 1'000 && written; ++i) written = client->send_all(bytes_of(chunk));
    ASSERT_FALSE(written);  // this process is still here: no SIGPIPE
    EXPECT_TRUE(written.error().windows_code);
}

TEST(LoopbackSockets, ReceivesTimeOutEndAndNonBlockingAccept) {
    auto listener = win32::bind_loopback_listener();
    ASSERT_TRUE(listener);
    ASSERT_TRUE(listener->set_non_blocking());
    auto none = listener->accept();
    ASSERT_TRUE(none);
    EXPECT_FALSE(*none);  // nothing pending

    auto client = win32::connect_loopback(*listener->local_port(), std::chrono::seconds(5));
    ASSERT_TRUE(client);
    std::optional<win32::LoopbackConnection> server;
    // An accept with nothing pending is a success holding an empty value, so it is tried again,
    // while a real error ends the test at once.
    for (int i = 0; i < 500 && !server; ++i) {
        auto next = listener->accept();
        ASSERT_TRUE(next);
        if (*next) server = std::move(**next);
    }
    ASSERT_TRUE(server);

    std::array<std::byte, 16> buffer{};
    auto quiet = server->receive(buffer, std::chrono::milliseconds(20));
    ASSERT_FALSE(quiet);
    EXPECT_EQ(quiet.error().windows_code, 10060u);  // WSAETIMEDOUT

    // Without a time-out the receive below would wait for data that nobody has sent yet;
    // non-blocking mode makes it return at once.
    ASSERT_TRUE(server->set_non_blocking(true));
    auto empty = server->receive(buffer);
    ASSERT_FALSE(empty);
    EXPECT_EQ(empty.error().windows_code, 10035u);  // WSAEWOULDBLOCK

    ASSERT_TRUE(client->send_all(bytes_of("hi")));
    // Closing right after the send must not lose the two bytes: the server reads them first and
    // only then sees the end, which is a successful receive of zero bytes, not an error.
    client->reset();
    auto got = server->receive(buffer, std::chrono::seconds(5));
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, 2u);
    auto end = server->receive(buffer, std::chrono::seconds(5));
    ASSERT_TRUE(end);
    EXPECT_EQ(*end, 0u);  // the end of the stream
}

}  // namespace loopback_sockets_test
