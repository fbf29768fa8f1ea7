#pragma once
// A child process for tests, with pipes to its standard input and output. The destructor kills
// and reaps a child that is still running.
#include <chrono>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::test {

class ChildProcess {
public:
    // Starts `program` with `arguments` (argv[1..]); throws std::runtime_error when it cannot.
    ChildProcess(const std::string& program, const std::vector<std::string>& arguments);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // One line of standard output without its line break; none at end of output or after the
    // time-out (generous: it only guards against a hung child).
    std::optional<std::string> read_line(std::chrono::milliseconds timeout = std::chrono::seconds(60));
    // Closes the child's standard input (it sees end of input).
    void close_stdin();
    // Waits for the child to end; its exit code, or 128 + signal.
    int wait();

    int pid() const { return pid_; }

private:
    int pid_ = -1;
    int stdin_fd_ = -1;
    int stdout_fd_ = -1;
    std::string buffer_;
    std::optional<int> exit_code_;
};

}  // namespace quillfern::test
