#pragma once
// One desktop application per user: the first process holds a lock file and listens on a local
// socket beside it; a later launch hands its arguments and working directory to it and ends.
#include <atomic>
#include <expected>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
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

    // Starts answering later launches; `on_secondary` runs on the guard's own thread.
    void listen(std::function<void(SecondaryLaunch)> on_secondary);

private:
    friend struct SingleInstance;
    SingleInstanceGuard(int lock_fd, int listen_fd);
    void serve();

    int lock_fd_ = -1;
    int listen_fd_ = -1;
    int wake_fd_ = -1;
    std::function<void(SecondaryLaunch)> on_secondary_;
    std::thread thread_;
};

struct SingleInstance {
    // The primary instance gets its guard; a later launch hands `self` over to the running instance
    // and gets nothing (it should end with exit code 0).
    static std::expected<std::unique_ptr<SingleInstanceGuard>, std::string> acquire(const std::filesystem::path& folder,
                                                                                   const SecondaryLaunch& self);
};

}  // namespace quillfern::app::shell
