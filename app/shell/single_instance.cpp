#include "app/shell/single_instance.hpp"

#include "core/shared/host_files.hpp"
#include "core/shared/operation/lock_files.hpp"
#include "core/shared/unique_fd.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <utility>

namespace quillfern::app::shell {
namespace {

constexpr std::size_t max_message_bytes = 65'536;
constexpr int io_timeout_ms = 3'000;
// How long a later launch waits for the running instance's answer (it may still be starting).
constexpr int answer_timeout_ms = 30'000;


// A socket address for `folder/name`; long folders go through the folder's descriptor.
std::expected<sockaddr_un, std::string> socket_address(const std::filesystem::path& folder, int folder_fd,
                                                       std::string_view name) {
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::string path = (folder / name).string();
    if (path.size() >= sizeof(address.sun_path)) path = fmt::format("/proc/self/fd/{}/{}", folder_fd, name);
    if (path.size() >= sizeof(address.sun_path)) return std::unexpected(std::string("the instance socket path is too long"));
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    return address;
}

bool wait_for(int fd, short events, int timeout_ms) {
    pollfd entry{fd, events, 0};
    int ready;
    do ready = ::poll(&entry, 1, timeout_ms);
    while (ready < 0 && errno == EINTR);
    return ready > 0;
}

bool send_all(int fd, std::string_view data) {
    while (!data.empty()) {
        if (!wait_for(fd, POLLOUT, io_timeout_ms)) return false;
        ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
        if (n < 0) {
            if (errno == EINTR || errno == EAGAIN) continue;
            return false;
        }
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Whether the peer of a connected local socket runs as this process's user.
bool same_user_peer(int fd) {
    ucred peer{};
    socklen_t length = sizeof peer;
    return ::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &length) == 0 && peer.uid == ::getuid();
}

// Reads until the peer ends its side; none when it sends more than the limit or goes quiet for
// `timeout_ms`.
std::optional<std::string> receive_all(int fd, int timeout_ms) {
    std::string message;
    char buffer[4096];
    while (message.size() <= max_message_bytes && wait_for(fd, POLLIN, timeout_ms)) {
        ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n == 0) return message;
        if (n < 0) return std::nullopt;
        message.append(buffer, static_cast<std::size_t>(n));
    }
    return std::nullopt;
}

// The address a loopback-host instance tells: "http://127.0.0.1:<port>/#token=<token>", the port
// a decimal number from 1 to 65535 without leading zeros, the token lowercase hexadecimal.
bool is_instance_address(std::string_view text) {
    constexpr std::string_view scheme_and_host = "http://127.0.0.1:";
    constexpr std::string_view token_fragment = "/#token=";
    constexpr std::size_t max_token_length = 128;
    if (!text.starts_with(scheme_and_host)) return false;
    text.remove_prefix(scheme_and_host.size());
    const auto port_end = text.find('/');
    if (port_end == std::string_view::npos) return false;
    const auto port = text.substr(0, port_end);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(port.data(), port.data() + port.size(), value);
    if (error != std::errc{} || end != port.data() + port.size() || port.empty() || port.front() == '0' || value == 0 || value > 65535)
        return false;
    text.remove_prefix(port_end);
    if (!text.starts_with(token_fragment)) return false;
    const auto token = text.substr(token_fragment.size());
    return !token.empty() && token.size() <= max_token_length &&
           std::ranges::all_of(token, [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

}  // namespace

// An instance answers one line: {"address": "..."} when it has an address, {} when it has none
// (the window host). Anything else (a process of the same user that took the socket, a damaged
// answer) is no answer, so that a later launch never passes on an address it was not given by an
// instance of the application.
HandOver read_instance_answer(std::string_view text) {
    if (text.find_first_of("\r\n") != std::string_view::npos) return {};
    const auto document = nlohmann::json::parse(text, nullptr, false);
    if (!document.is_object()) return {};
    if (document.empty()) return {true, std::nullopt};
    const auto address = document.find("address");
    if (document.size() != 1 || address == document.end() || !address->is_string() ||
        !is_instance_address(address->get_ref<const std::string&>()))
        return {};
    return {true, address->get<std::string>()};
}

namespace {

HandOver hand_over(const sockaddr_un& address, const SecondaryLaunch& self) {
    nlohmann::json message{{"arguments", self.arguments}, {"workingDirectory", self.working_directory}};
    const auto text = message.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    // The running instance may still be starting: try for a few seconds.
    for (int attempt = 0; attempt < 50; ++attempt) {
        core::shared::UniqueFd sock{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0)};
        if (sock.get() < 0) return {};
        if (::connect(sock.get(), reinterpret_cast<const sockaddr*>(&address), sizeof address) == 0) {
            // The folder is the user's own; the answer is believed only from the same user all the same.
            if (!same_user_peer(sock.get()) || !send_all(sock.get(), text)) return {};
            ::shutdown(sock.get(), SHUT_WR);
            // An instance that is still setting up answers once it listens.
            auto answer = receive_all(sock.get(), answer_timeout_ms);
            return answer ? read_instance_answer(*answer) : HandOver{};
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    return {};
}

// Opens the runtime folder and makes it this user's alone before anything in it is trusted: a folder
// that belongs to another user is refused; one left open to others (by an earlier version or by hand)
// loses every group and other permission.
std::expected<core::shared::UniqueFd, std::string> open_private_folder(const std::filesystem::path& folder) {
    if (const auto ec = core::shared::host_files::create_private_directories(folder); ec)
        return std::unexpected(fmt::format("cannot create the runtime folder: {}", ec.message()));
    core::shared::UniqueFd folder_fd{::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    if (folder_fd.get() < 0) return std::unexpected(fmt::format("cannot open the runtime folder: {}", std::strerror(errno)));
    struct stat status{};
    if (::fstat(folder_fd.get(), &status) != 0)
        return std::unexpected(fmt::format("cannot inspect the runtime folder: {}", std::strerror(errno)));
    if (status.st_uid != ::geteuid()) return std::unexpected(std::string("the runtime folder belongs to another user"));
    const ::mode_t mode = status.st_mode & 07777;
    if ((mode & 077) != 0 && ::fchmod(folder_fd.get(), mode & ~::mode_t{077}) != 0)
        return std::unexpected(fmt::format("cannot make the runtime folder private: {}", std::strerror(errno)));
    return folder_fd;
}

}  // namespace

SingleInstanceGuard::SingleInstanceGuard(int lock_fd, int listen_fd)
    : lock_fd_(lock_fd), listen_fd_(listen_fd), wake_fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

SingleInstanceGuard::~SingleInstanceGuard() {
    stop_listening();
    for (int fd : {wake_fd_, lock_fd_})
        if (fd >= 0) ::close(fd);
}

void SingleInstanceGuard::stop_listening() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        (void)!::write(wake_fd_, &one, sizeof one);
        thread_.join();
    }
    if (listen_fd_ >= 0) ::close(std::exchange(listen_fd_, -1));
}

void SingleInstanceGuard::listen(std::function<void(SecondaryLaunch)> on_secondary, std::optional<std::string> address) {
    if (thread_.joinable() || wake_fd_ < 0 || listen_fd_ < 0) return;
    on_secondary_ = std::move(on_secondary);
    nlohmann::json answer = nlohmann::json::object();
    if (address) answer["address"] = std::move(*address);
    answer_ = answer.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    thread_ = std::thread([this] { serve(); });
}

void SingleInstanceGuard::serve() {
    for (;;) {
        pollfd entries[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
        if (::poll(entries, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (entries[1].revents) return;
        if (!(entries[0].revents & POLLIN)) continue;
        core::shared::UniqueFd client{::accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC)};
        if (client.get() < 0) continue;
        // Only launches by the same user may hand over (and learn the address with its token).
        if (!same_user_peer(client.get())) continue;
        auto message = receive_all(client.get(), io_timeout_ms);
        if (!message) continue;
        auto document = nlohmann::json::parse(*message, nullptr, false);
        SecondaryLaunch launch;
        if (document.is_object()) {
            if (auto args = document.find("arguments"); args != document.end() && args->is_array())
                for (const auto& arg : *args)
                    if (arg.is_string()) launch.arguments.push_back(arg.get<std::string>());
            if (auto cwd = document.find("workingDirectory"); cwd != document.end() && cwd->is_string())
                launch.working_directory = cwd->get<std::string>();
        }
        if (send_all(client.get(), answer_)) ::shutdown(client.get(), SHUT_WR);
        if (on_secondary_) on_secondary_(std::move(launch));
    }
}

std::expected<Acquired, std::string> SingleInstance::acquire(const std::filesystem::path& folder, const SecondaryLaunch& self) {
    auto folder_fd = open_private_folder(folder);
    if (!folder_fd) return std::unexpected(std::move(folder_fd.error()));
    auto address = socket_address(folder, folder_fd->get(), "instance.sock");
    if (!address) return std::unexpected(address.error());

    // A link, a folder or anything else that is not the application's own file at the lock's name is
    // kept aside as it stands ("instance.invalid.lock") and the lock file made anew, as for every
    // lock file of the application's.
    auto opened = core::shared::operation::open_lock_file(folder / "instance.lock");
    if (!opened) return std::unexpected(fmt::format("cannot open the instance lock: {}", std::strerror(opened.error())));
    core::shared::UniqueFd lock = std::move(*opened);
    if (::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno != EWOULDBLOCK) return std::unexpected(fmt::format("cannot lock the instance lock: {}", std::strerror(errno)));
        return Acquired{nullptr, hand_over(*address, self), std::nullopt};
    }

    // From here on the lock is this instance's for its whole life, whether or not later launches can
    // reach it: a socket that cannot be bound never lets a second instance run on the same profile.
    auto held = [&lock](int listen_fd, std::optional<std::string> unreachable) {
        return Acquired{std::unique_ptr<SingleInstanceGuard>(new SingleInstanceGuard(lock.release(), listen_fd)), {},
                        std::move(unreachable)};
    };
    ::unlinkat(folder_fd->get(), "instance.sock", 0);  // left behind by an instance that ended abruptly
    core::shared::UniqueFd listener{::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
    if (listener.get() < 0) return held(-1, fmt::format("cannot create the instance socket: {}", std::strerror(errno)));
    if (::bind(listener.get(), reinterpret_cast<const sockaddr*>(&*address), sizeof *address) != 0 ||
        ::listen(listener.get(), 8) != 0)
        return held(-1, fmt::format("cannot listen on the instance socket: {}", std::strerror(errno)));
    ::fchmodat(folder_fd->get(), "instance.sock", 0600, 0);
    return held(listener.release(), std::nullopt);
}

}  // namespace quillfern::app::shell
