#pragma once
// One desktop application per profile: the first process holds a lock file and listens on a local
// socket beside it (both in the user's private runtime folder; only processes of the same user are
// answered); a later launch hands its arguments and working directory to it, learns the address
// the running instance can be reached at, and ends. While the lock is held no second instance
// starts, whether or not it could reach the first.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace quillfern::app::shell {

struct SecondaryLaunch {
    std::vector<std::string> arguments;
    std::string working_directory;
};

class SingleInstanceGuard {
public:
    ~SingleInstanceGuard();
    SingleInstanceGuard(const SingleInstanceGuard&) = delete;
    SingleInstanceGuard& operator=(const SingleInstanceGuard&) = delete;

    // Starts answering later launches (unless the socket could not be bound: later launches then get
    // no answer); `on_secondary` runs on the guard's own thread. `address`:
    // where this instance can be reached (the loopback host's QUILLFERN_URL value), told to each
    // later launch; none for the window host.
    void listen(std::function<void(SecondaryLaunch)> on_secondary, std::optional<std::string> address = std::nullopt);

    // Stops answering later launches (they then get no answer); the lock stays held while the guard lives.
    void stop_listening();

private:
    friend struct SingleInstance;
    SingleInstanceGuard(int lock_fd, int listen_fd);
    void serve();

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::function<void(SecondaryLaunch)> on_secondary_;
    std::string answer_;
    std::thread thread_;
};

// What a later launch learnt from the running instance.
struct HandOver {
    bool answered = false;               // the running instance took the launch
    std::optional<std::string> address;  // where it can be reached, when it told one
};

// What a later launch makes of the running instance's answer: answered only when it is exactly
// what an instance sends ({} without an address, or {"address": "http://127.0.0.1:<port>/#token=<hex>"}
// on one line); anything else counts as no answer.
HandOver read_instance_answer(std::string_view text);

struct Acquired {
    std::unique_ptr<SingleInstanceGuard> guard;  // the primary instance's; none after a hand-over
    HandOver hand_over;
    // Why later launches cannot reach the primary instance, which holds the lock all the same.
    std::optional<std::string> unreachable;
};

struct SingleInstance {
    // The runtime folder is made private first (0700; one that belongs to another user is refused).
    // The primary instance gets its guard and holds the lock while the guard lives, even when its
    // socket cannot be bound; a later launch hands `self` over to the running instance and gets what
    // it answered (it should then end: with exit code 0 when it was answered, else with a failure).
    static std::expected<Acquired, std::string> acquire(const std::filesystem::path& folder, const SecondaryLaunch& self);
};

}  // namespace quillfern::app::shell
