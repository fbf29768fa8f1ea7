#pragma once
// Helpers of the shell tests: a temporary sandbox folder, a stand-in bridge, Brotli-packed asset
// tables and a child-process runner for the real executable.
#include "app/bridge/bridge.hpp"
#include "app/shell/assets.hpp"

#include <chrono>
#include <filesystem>
#include <functional>
#include "tests/support/temp_dir.hpp"

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::test::shell {

using TempDir = quillfern::test::TempDir;

std::string read_text(const std::filesystem::path& file);
void write_text(const std::filesystem::path& file, std::string_view text);

// Answers each command by a table (name -> response); unknown names are rejected like the real bridge's
// unknown commands. Records every request and hands events to subscribers on demand.
class StubBridge final : public app::bridge::Bridge {
public:
    std::map<std::string, app::bridge::BridgeResponse> answers;

    void invoke(app::bridge::BridgeRequest request, std::function<void(app::bridge::BridgeResponse)> done) override;
    std::unique_ptr<app::bridge::EventSubscription> subscribe(
        std::function<void(const app::bridge::BridgeEvent&)> deliver) override;

    void emit(const std::string& name, const std::string& payload);
    // The shell's own events (ShellEvents::emit) arrive here and go to the subscribers like the others.
    void emit(const app::bridge::BridgeEvent& event) override { emit(event.name, event.payload); }
    std::vector<app::bridge::BridgeRequest> requests() const;
    std::size_t subscriber_count() const;

private:
    struct Listener;
    mutable std::mutex mutex_;
    std::vector<app::bridge::BridgeRequest> requests_;
    std::vector<std::shared_ptr<Listener>> listeners_;
};

// An asset table built at run time: keeps the compressed bytes alive.
class TestAssets {
public:
    void add(std::string path, std::string content_type, std::string content);
    std::span<const app::shell::EmbeddedAsset> table();

private:
    struct Entry {
        std::string path, content_type, packed;
        std::uint64_t size;
    };
    std::vector<std::unique_ptr<Entry>> entries_;
    std::vector<app::shell::EmbeddedAsset> table_;
};

std::string brotli_compress(std::string_view data);

// The application executable of this build.
std::filesystem::path quillfern_executable();

class ChildProcess {
public:
    ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                 const std::map<std::string, std::string>& environment);
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads standard output until a line starts with `prefix`; that line, or nothing on time-out or end.
    std::optional<std::string> wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout);
    // Reads standard output until it contains `text`; false on time-out or end.
    bool wait_for_output(std::string_view text, std::chrono::milliseconds timeout);
    void send_signal(int signal);
    int pid() const { return pid_; }
    // The exit code (or 128 + signal), or nothing on time-out.
    std::optional<int> wait(std::chrono::milliseconds timeout);
    // Everything read so far (after wait() returned, everything).
    std::string stdout_text() const { return out_; }
    std::string stderr_text() const { return err_; }

private:
    void pump(int timeout_ms);
    int pid_ = -1;
    int out_fd_ = -1;
    int err_fd_ = -1;
    std::string out_;
    std::string err_;
    std::size_t scanned_ = 0;
    std::optional<int> status_;
};

// Runs `command` under xvfb-run: the arguments that pick a free display, starting the search at a number of
// this process's own so that concurrent test processes do not race for the same display.
// `server_arguments` (for example "-screen 0 1600x1000x24") are handed to the X server.
std::vector<std::string> xvfb_run_arguments(std::vector<std::string> command, const std::string& server_arguments = {});

// The environment a test gives the executable: a sandboxed HOME, the loopback host and an emulated
// machine whose drive C: is the folder "C" in `home` (written there, with the user's folders).
std::map<std::string, std::string> sandbox_environment(const std::filesystem::path& home);
// Where the executable keeps its local files (data, cache, runtime, logs) and its roaming files
// (window state) on that machine.
std::filesystem::path sandbox_local_app_dir(const std::filesystem::path& home);
std::filesystem::path sandbox_roaming_app_dir(const std::filesystem::path& home);

// The executable started as the loopback host on a sandbox machine, with the address it printed.
struct StartedDesktop {
    std::unique_ptr<ChildProcess> process;
    std::string url_line;
    int port = 0;
    std::string token;
};
// `launcher`, when given, is a command that the executable is started through (for example
// {"/usr/bin/prlimit", "--nofile=1024:1024", "--"}); it must exec the executable in its own process.
StartedDesktop start_desktop(const TempDir& home, std::vector<std::string> arguments = {},
                             std::map<std::string, std::string> extra_env = {},
                             std::vector<std::string> launcher = {});

// A plain TCP connection to 127.0.0.1, for requests no well-behaved client sends (partial heads,
// repeated headers, bodies that never come).
class RawConnection {
public:
    explicit RawConnection(int port);
    ~RawConnection();
    RawConnection(const RawConnection&) = delete;
    RawConnection& operator=(const RawConnection&) = delete;

    bool connected() const { return fd_ >= 0; }
    // False when the peer is gone.
    bool send(std::string_view bytes);
    // Reads until what was received contains `text`, the peer closes or the time-out passes; true when found.
    bool read_until(std::string_view text, std::chrono::milliseconds timeout);
    // Reads (and keeps) until the peer closes (true) or the time-out passes (false).
    bool wait_closed(std::chrono::milliseconds timeout);
    const std::string& received() const { return received_; }
    // The status code of the first answer received, or 0.
    int status() const;
    void close();

private:
    // One read of at most `timeout`; false once the peer closed.
    bool read_some(std::chrono::milliseconds timeout);
    int fd_ = -1;
    bool peer_closed_ = false;
    std::string received_;
};

// Resident memory of a process in bytes (0 when it is gone).
std::size_t resident_bytes(int pid);

}  // namespace quillfern::test::shell
