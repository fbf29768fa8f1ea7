/*
 * Runs the real executable in a sandbox, or a bridge stub in its place, and lets a test wait for
 * what comes back. start_desktop lays out the sandbox on disk, starts the program through
 * ChildProcess and takes port and token from the line it prints; a RawConnection can then talk to
 * that port byte by byte. Neither class has a reader thread: data arrives only while one of its
 * waiting or reading methods runs, is appended to a buffer and is searched there. StubBridge keeps
 * its requests and listeners behind one mutex, so they can be used from several threads.
 */
#include "tests/app/shell/shell_test_support.hpp"

#include <brotli/encode.h>
#include <nlohmann/json.hpp>

#include <cerrno>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <regex>
#include <sys/socket.h>
#include <fstream>
#include <poll.h>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>

namespace quillfern::test::shell {

// Binary mode keeps the bytes as they are. A file that cannot be opened gives an empty string, so
// a caller that must tell missing from empty has to check for existence itself.
std::string read_text(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    std::ostringstream out;
    out << in.rdbuf();
    return out.str();
}

// Replaces the whole content of an existing file and creates missing parent folders first, which
// an ofstream would not do.
void write_text(const std::filesystem::path& file, std::string_view text) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
}

// Held through shared_ptr, so that a subscription can find its own entry by pointer identity and
// an event in delivery keeps the entry alive.
struct StubBridge::Listener {
    std::function<void(const app::bridge::BridgeEvent&)> deliver;
};

namespace {
// Unsubscribes by being destroyed. The release function refers to the bridge, so the bridge must
// outlive its subscriptions.
class StubSubscription final : public app::bridge::EventSubscription {
public:
    explicit StubSubscription(std::function<void()> release) : release_(std::move(release)) {}
    ~StubSubscription() override { release_(); }

private:
    std::function<void()> release_;
};
}  // namespace

void StubBridge::invoke(app::bridge::BridgeRequest request, std::function<void(app::bridge::BridgeResponse)> done) {
    // The rejection is the default and is replaced only when the table has an entry for the
    // command.
    app::bridge::BridgeResponse response{app::bridge::BridgeResponse::Kind::Rejected,
                                         "Command " + request.command + " not found"};
    {
        // The lock covers the lookup and the record, not the callback. `answers` is a public field
        // that nothing else locks, so fill it before commands can arrive. Rejected requests are
        // recorded too, and before `done` can run.
        std::lock_guard lock(mutex_);
        if (auto it = answers.find(request.command); it != answers.end()) response = it->second;
        requests_.push_back(request);
    }
    // Answer from another thread, as asynchronous commands do.
    std::thread([done = std::move(done), response] { done(response); }).detach();
}

std::unique_ptr<app::bridge::EventSubscription> StubBridge::subscribe(
    std::function<void(const app::bridge::BridgeEvent&)> deliver) {
    auto listener = std::make_shared<Listener>(Listener{std::move(deliver)});
    {
        std::lock_guard lock(mutex_);
        listeners_.push_back(listener);
    }
    // Erases by pointer, so two subscribers with equal callbacks stay distinct.
    return std::make_unique<StubSubscription>([this, listener] {
        std::lock_guard lock(mutex_);
        std::erase(listeners_, listener);
    });
}

// Delivers on the caller's thread, from a copy of the list taken under the lock. A callback may
// therefore subscribe or unsubscribe without locking the mutex twice. A listener removed during
// the loop can still receive this one event.
void StubBridge::emit(const std::string& name, const std::string& payload) {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(mutex_);
        listeners = listeners_;
    }
    for (auto& listener : listeners) listener->deliver({name, payload});
}

std::vector<app::bridge::BridgeRequest> StubBridge::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

std::size_t StubBridge::subscriber_count() const {
    std::lock_guard lock(mutex_);
    return listeners_.size();
}

std::string brotli_compress(std::string_view data) {
    // The buffer must hold the worst case, since the one-shot encoder fails when its output does
    // not fit.
    std::string out(BrotliEncoderMaxCompressedSize(data.size()) + 64, '\0');
    // Goes in as the capacity and comes back as the number of bytes written, to which the string
    // is cut below.
    std::size_t size = out.size();
    if (!BrotliEncoderCompress(5, BROTLI_DEFAULT_WINDOW, BROTLI_MODE_GENERIC, data.size(),
                               reinterpret_cast<const std::uint8_t*>(data.data()), &size,
                               reinterpret_cast<std::uint8_t*>(out.data())))
        throw std::runtime_error("brotli failed");
    out.resize(size);
    return out;
}

void TestAssets::add(std::string path, std::string content_type, std::string content) {
    // Each entry has its own allocation, so a growing entries_ moves only pointers and rows made
    // earlier keep referring to strings that stay in place.
    auto entry = std::make_unique<Entry>();
    entry->path = std::move(path);
    entry->content_type = std::move(content_type);
    entry->packed = brotli_compress(content);
    // The length before compression; the packed length is known from `packed` itself.
    entry->size = content.size();
    entries_.push_back(std::move(entry));
}

// Rebuilds the rows on each call. The returned span points into table_, so a later call
// invalidates it, and it must not outlive this object.
std::span<const app::shell::EmbeddedAsset> TestAssets::table() {
    table_.clear();
    for (const auto& entry : entries_)
        table_.push_back({entry->path, entry->content_type, entry->packed, entry->size});
    return table_;
}

std::filesystem::path quillfern_executable() {
    // The tools folder and the app folder are siblings: for build/tools this gives
    // build/app/quillfern. The macro must not end in a slash, or parent_path would strip only
    // that.
    return std::filesystem::path(QUILLFERN_TEST_TOOLS_DIR).parent_path() / "app" / "quillfern";
}

ChildProcess::ChildProcess(const std::filesystem::path& program, const std::vector<std::string>& arguments,
                           const std::map<std::string, std::string>& environment) {
    int out_pipe[2], err_pipe[2];
    // Close-on-exec keeps the original pipe ends out of the child and of other programs started
    // meanwhile. The copies made by dup2 below lack the flag and survive as the child's outputs.
    if (::pipe2(out_pipe, O_CLOEXEC) != 0 || ::pipe2(err_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out_pipe[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err_pipe[1], 2);
    // Standard input is empty, so a child that reads it sees the end at once instead of taking the
    // test runner's input.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    // All strings are in place before pointers to them are taken; adding one later could move them
    // and leave argv dangling. The environment below follows the same order.
    std::vector<std::string> argv_text{program.string()};
    argv_text.insert(argv_text.end(), arguments.begin(), arguments.end());
    std::vector<char*> argv;
    for (auto& text : argv_text) argv.push_back(text.data());
    argv.push_back(nullptr);
    // The child gets exactly these variables and inherits none from the test process.
    std::vector<std::string> env_text;
    for (const auto& [key, value] : environment) env_text.push_back(key + "=" + value);
    std::vector<char*> envp;
    for (auto& text : env_text) envp.push_back(text.data());
    envp.push_back(nullptr);
    // No search through PATH takes place, so `program` has to be a usable path. The call returns
    // its error number instead of setting errno, which is why that value goes to strerror.
    int spawned = ::posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(out_pipe[1]);
    ::close(err_pipe[1]);
    // The parent has given up its write ends by now. Otherwise the pipes would not report their
    // end when the child exits.
    out_fd_ = out_pipe[0];
    err_fd_ = err_pipe[0];
    if (spawned != 0) {
        pid_ = -1;
        throw std::runtime_error(std::string("spawn failed: ") + std::strerror(spawned));
    }
}

ChildProcess::~ChildProcess() {
    // A child that was not waited for is killed and then reaped, so no test leaves a running
    // process or a zombie behind. Once status_ is set the pid is free for reuse and must not be
    // signalled.
    if (pid_ > 0 && !status_) {
        ::kill(pid_, SIGKILL);
        int status;
        ::waitpid(pid_, &status, 0);
    }
    if (out_fd_ >= 0) ::close(out_fd_);
    if (err_fd_ >= 0) ::close(err_fd_);
}

// Waits up to `timeout_ms` for output and takes at most one buffer from each pipe. Both pipes are
// served together, so a child that fills one of them is not blocked while a caller waits for text
// on the other.
void ChildProcess::pump(int timeout_ms) {
    pollfd entries[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    int count = 0;
    for (auto& entry : entries)
        if (entry.fd >= 0) ++count;
    // With both pipes closed there is nothing to poll. The short sleep keeps wait() from spinning
    // on a process that closed its outputs but still runs.
    if (count == 0) {
        std::this_thread::sleep_for(std::chrono::milliseconds(std::min(timeout_ms, 20)));
        return;
    }
    // Negative descriptors are skipped by poll, so a closed pipe can stay in the array.
    if (::poll(entries, 2, timeout_ms) <= 0) return;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
        // A hang-up also leads to a read: remaining bytes come first, and only a read of 0 bytes
        // marks the end.
        if (entries[i].fd < 0 || !(entries[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
        ssize_t n = ::read(entries[i].fd, buffer, sizeof buffer);
        int& fd = i == 0 ? out_fd_ : err_fd_;
        if (n <= 0) {
            ::close(fd);
            fd = -1;
        } else {
            (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        }
    }
}

// Searches everything read so far, from the beginning, so a line printed before the call is found
// and a repeated call returns the same line. A line counts only once its newline has arrived. The
// buffer is searched before the deadline is tested, so even a zero time-out sees earlier output.
std::optional<std::string> ChildProcess::wait_for_line(std::string_view prefix, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
        std::size_t start = 0;
        while (true) {
            auto end = out_.find('\n', start);
            if (end == std::string::npos) break;
            std::string_view line(out_.data() + start, end - start);
            if (line.starts_with(prefix)) return std::string(line);
            start = end + 1;
        }
        if (out_fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pump(50);
    }
}

bool ChildProcess::wait_for_output(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out_.find(text) == std::string::npos) {
        if (out_fd_ < 0 || std::chrono::steady_clock::now() >= deadline) return false;
        pump(50);
    }
    return true;
}

void ChildProcess::send_signal(int signal) {
    if (pid_ > 0 && !status_) ::kill(pid_, signal);
}

// Keeps reading while it waits, because a child blocked on a full pipe would not exit. The status
// is stored, so a further call returns it without asking for a pid that is already reaped.
std::optional<int> ChildProcess::wait(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!status_) {
        int status = 0;
        pid_t done = ::waitpid(pid_, &status, WNOHANG);
        if (done == pid_) {
            // Follows the shell's convention: an exit code stays as it is, and a death by signal 9
            // gives 128 + 9 = 137.
            status_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
            break;
        }
        if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
        pump(20);
    }
    // Drain what the process wrote (a grandchild may keep a pipe open: stop after a while).
    const auto drain_deadline = std::chrono::steady_clock::now() + std::chrono::seconds(2);
    while ((out_fd_ >= 0 || err_fd_ >= 0) && std::chrono::steady_clock::now() < drain_deadline) pump(100);
    return status_;
}

std::vector<std::string> xvfb_run_arguments(std::vector<std::string> command, const std::string& server_arguments) {
    // Spreads the first display over 100 to 5099: process 12345 starts at 100 + 2345 = 2445. With
    // -a, xvfb-run goes on from there to a free one.
    std::vector<std::string> arguments{"-a", "-n", std::to_string(100 + ::getpid() % 5000)};
    if (!server_arguments.empty()) arguments.insert(arguments.end(), {"-s", server_arguments});
    arguments.insert(arguments.end(), command.begin(), command.end());
    return arguments;
}

// Writes the folders and machine.json as a side effect, so the result is usable only while `home`
// exists.
std::map<std::string, std::string> sandbox_environment(const std::filesystem::path& home) {
    const auto drive = home / "C";
    const auto profile = drive / "Users" / "alice";
    std::filesystem::create_directories(profile / "AppData" / "Local");
    std::filesystem::create_directories(profile / "AppData" / "Roaming");
    // The drive's root is a host path, while the variables below use the Windows form of the same
    // folders. Both have to name the same user.
    const nlohmann::json document{
        {"drives", {{"C", {{"root", drive.string()}, {"fileSystem", "NTFS"}, {"type", "fixed"}, {"label", "Local Disk"}}}}}};
    write_text(home / "machine.json", document.dump(2));
    std::map<std::string, std::string> env{
        {"HOME", home.string()},
        {"QUILLFERN_SHELL_HOST", "loopback"},
        {"QUILLFERN_EMULATED_MACHINE", (home / "machine.json").string()},
        {"SystemDrive", "C:"},
        {"USERPROFILE", R"(C:\Users\alice)"},
        {"LOCALAPPDATA", R"(C:\Users\alice\AppData\Local)"},
        {"APPDATA", R"(C:\Users\alice\AppData\Roaming)"},
    };
    // The one variable taken over from the test process.
    if (const char* path = std::getenv("PATH")) env["PATH"] = path;
    return env;
}

std::filesystem::path sandbox_local_app_dir(const std::filesystem::path& home) {
    // Must agree with LOCALAPPDATA in sandbox_environment; the last folder is not created there.
    return home / "C" / "Users" / "alice" / "AppData" / "Local" / "app.quillfern.desktop";
}

std::filesystem::path sandbox_roaming_app_dir(const std::filesystem::path& home) {
    return home / "C" / "Users" / "alice" / "AppData" / "Roaming" / "app.quillfern.desktop";
}

StartedDesktop start_desktop(const TempDir& home, std::vector<std::string> arguments,
                             std::map<std::string, std::string> extra_env, std::vector<std::string> launcher) {
    auto env = sandbox_environment(home.path());
    // Entries of the test win over the sandbox defaults.
    for (auto& [key, value] : extra_env) env[key] = value;
    StartedDesktop started;
    if (launcher.empty()) {
        started.process = std::make_unique<ChildProcess>(quillfern_executable(), arguments, env);
    } else {
        // The launcher's first word becomes the program, and the rest goes before the executable
        // and its arguments.
        std::vector<std::string> launched(launcher.begin() + 1, launcher.end());
        launched.push_back(quillfern_executable().string());
        launched.insert(launched.end(), arguments.begin(), arguments.end());
        started.process = std::make_unique<ChildProcess>(launcher.front(), launched, env);
    }
    auto line = started.process->wait_for_line("QUILLFERN_URL=", std::chrono::seconds(60));
    // Without the line the process is still returned, so a test can examine its output and exit
    // code; port stays 0 and token empty.
    if (!line) return started;
    started.url_line = *line;
    std::smatch match;
    static const std::regex shape(R"(QUILLFERN_URL=http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))");
    // The whole line has to match. One of another shape leaves url_line set but port at 0.
    if (std::regex_match(*line, match, shape)) {
        started.port = std::stoi(match[1]);
        started.token = match[2];
    }
    return started;
}

RawConnection::RawConnection(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return;
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // A refused connection leaves fd_ at -1, which connected() reports as false.
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) close();
}

RawConnection::~RawConnection() { close(); }

// Can be called repeatedly. It does not set peer_closed_, which tells only of the other side.
void RawConnection::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
}

bool RawConnection::send(std::string_view bytes) {
    while (fd_ >= 0 && !bytes.empty()) {
        // One call may take only part of the bytes, hence the loop. MSG_NOSIGNAL turns a write to
        // a closed peer into an error; SIGPIPE would end the test process.
        ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return fd_ >= 0;
}

bool RawConnection::read_some(std::chrono::milliseconds timeout) {
    if (fd_ < 0 || peer_closed_) return false;
    pollfd entry{fd_, POLLIN, 0};
    // A time-out counts as true, meaning that the connection may still deliver; callers watch
    // their own deadline.
    if (::poll(&entry, 1, static_cast<int>(timeout.count())) <= 0) return true;
    char buffer[16384];
    ssize_t n = ::recv(fd_, buffer, sizeof buffer, 0);
    if (n <= 0) {
        peer_closed_ = true;
        return false;
    }
    received_.append(buffer, static_cast<std::size_t>(n));
    return true;
}

bool RawConnection::read_until(std::string_view text, std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (received_.find(text) == std::string::npos) {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // Waits in steps of at most 50 ms and less near the deadline: with 20 ms left, the step is
        // 20 ms.
        if (left.count() <= 0 || !read_some(std::min(left, std::chrono::milliseconds(50)))) break;
    }
    return received_.find(text) != std::string::npos;
}

bool RawConnection::wait_closed(std::chrono::milliseconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline)
        if (!read_some(std::chrono::milliseconds(50))) return peer_closed_;
    return false;
}

// Gives 204 for "HTTP/1.1 204 No Content", and 0 while no complete status line has arrived.
int RawConnection::status() const {
    static const std::regex line(R"(^HTTP/1\.[01] (\d{3}) )");
    std::smatch match;
    if (!std::regex_search(received_, match, line)) return 0;
    return std::stoi(match[1]);
}

std::size_t resident_bytes(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("VmRSS:")) return std::stoull(line.substr(6)) * 1024;
    return 0;
}

}  // namespace quillfern::test::shell
