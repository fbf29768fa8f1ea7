// Load on the loopback host of the real executable. Starts it on a throw-away sandbox machine, opens
// event subscribers that keep reading (refused beyond the host's 16 streams, they try again each
// second as a browser's event source does), then sends requests from many concurrent clients, each
// on a fresh connection unless --keep-alive, alternating a command through the bridge and a shell
// facility. Prints requests/s and the percentiles of whole requests (connect to last byte), for the
// commands and the facilities apart.
//
//   loopback_load [--requests 2000] [--connections 200] [--subscribers 50] [--keep-alive]
//                 [--executable <build>/app/quillfern]
#include <arpa/inet.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

// Starts the host as a child process, learns its port and token from its standard output, and then
// loads it from two groups of threads. Subscriber threads start first, and the clients wait until
// each subscriber has had the outcome of its first attempt, so the measured period begins with the
// streams settled. Clients gather their times privately and merge them under a mutex when they
// finish. Only after the clients have joined does the stop flag end the subscribers, and only then
// is the host terminated and its folder removed.
extern char** environ;

namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

struct Options {
    // A total shared out evenly among the connections, not a number for each of them.
    int requests = 2000;
    int connections = 200;
    int subscribers = 50;
    bool keep_alive = false;
    fs::path executable;
};

// Returns a blocking socket that the caller must close, or -1 when the connection is not made.
int connect_loopback(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address{};
    address.sin_family = AF_INET;
    address.sin_port = htons(static_cast<std::uint16_t>(port));
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0) return fd;
    ::close(fd);
    return -1;
}

// send may accept only part of the bytes, so the rest is offered again. MSG_NOSIGNAL turns a
// connection closed by the host into a false result; without it SIGPIPE would end the whole load
// run.
bool send_all(int fd, std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n <= 0) return false;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
}

// Reads one answer; its status, or 0 when the connection failed.
int read_answer(int fd) {
    std::string data;
    char buffer[8192];
    std::size_t head_end = std::string::npos, wanted = 0;
    for (;;) {
        // The search covers all the data received so far, because the blank line ending the head
        // can be split between two reads. Once found, it is not searched for again.
        if (head_end == std::string::npos) {
            head_end = data.find("\r\n\r\n");
            if (head_end != std::string::npos) {
                static const std::regex length(R"(\r\n[Cc]ontent-[Ll]ength: *(\d+))");
                std::smatch match;
                const std::string head = data.substr(0, head_end);
                // The total size to wait for: a head of 100 bytes with a content length of 20
                // gives 100 + 4 + 20 = 124. Without a length the answer counts as complete at the
                // end of its head.
                wanted = head_end + 4 + (std::regex_search(head, match, length) ? std::stoul(match[1]) : 0);
            }
        }
        // The status code begins at offset 9, just after "HTTP/1.1 ", and atoi stops at the space
        // behind it.
        if (head_end != std::string::npos && data.size() >= wanted) return std::atoi(data.c_str() + 9);
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        if (n <= 0) return 0;
        data.append(buffer, static_cast<std::size_t>(n));
    }
}

// The executable on a sandbox machine in `home`; its pid, and the port and token it printed.
struct Started {
    // These defaults mark a failed start; main checks the port, which stays 0 until the address
    // has been read.
    pid_t pid = -1;
    int port = 0;
    std::string token;
};

Started start(const fs::path& executable, const fs::path& home) {
    const auto drive = home / "C";
    fs::create_directories(drive / "Users" / "alice" / "AppData" / "Local");
    fs::create_directories(drive / "Users" / "alice" / "AppData" / "Roaming");
    std::ofstream(home / "machine.json") << fmt::format(
        R"({{"drives":{{"C":{{"root":"{}","fileSystem":"NTFS","type":"fixed","label":"Local Disk"}}}}}})", drive.string());
    // The child receives exactly these variables and inherits nothing else; PATH is passed on,
    // with a fallback when it is not set.
    std::vector<std::string> env{"HOME=" + home.string(),
                                 "QUILLFERN_SHELL_HOST=loopback",
                                 "QUILLFERN_EMULATED_MACHINE=" + (home / "machine.json").string(),
                                 "SystemDrive=C:",
                                 R"(USERPROFILE=C:\Users\alice)",
                                 R"(LOCALAPPDATA=C:\Users\alice\AppData\Local)",
                                 R"(APPDATA=C:\Users\alice\AppData\Roaming)",
                                 std::string("PATH=") + (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin")};
    // Holds pointers into the strings of env, so env must stay unchanged until posix_spawn has
    // returned. The list has to end with a null pointer.
    std::vector<char*> envp;
    for (auto& entry : env) envp.push_back(entry.data());
    envp.push_back(nullptr);
    int out[2];
    if (::pipe(out) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child carries these out in the order they are added: output into the pipe, errors
    // discarded, then its copy of the reading end closed.
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    std::string program = executable.string();
    char* argv[] = {program.data(), nullptr};
    Started started;
    // A failed posix_spawn leaves the pid unspecified, so it is set back to -1, which the reading
    // loop below tests.
    if (posix_spawn(&started.pid, program.c_str(), &actions, nullptr, argv, envp.data()) != 0) started.pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    char buffer[4096];
    static const std::regex url(R"(QUILLFERN_URL=http://127\.0\.0\.1:(\d+)/#token=([0-9a-f]{64}))");
    std::smatch match;
    // Text accumulates across reads because the address may arrive in pieces. The loop also ends
    // when the pipe closes, which leaves the port at 0.
    for (ssize_t n; started.pid > 0 && (n = ::read(out[0], buffer, sizeof buffer)) > 0;) {
        text.append(buffer, static_cast<std::size_t>(n));
        if (std::regex_search(text, match, url)) {
            started.port = std::stoi(match[1]);
            started.token = match[2];
            break;
        }
    }
    // Keep reading what it prints, so that it never blocks on a full pipe.
    std::thread([fd = out[0]] {
        char sink[4096];
        while (::read(fd, sink, sizeof sink) > 0) {
        }
        ::close(fd);
    }).detach();
    return started;
}

}  // namespace

int main(int argc, char** argv) {
    Options options;
    // Goes up two levels from this program's own path: from <build>/bench/loopback_load to
    // <build>, then down to app/quillfern.
    options.executable = fs::canonical("/proc/self/exe").parent_path().parent_path() / "app" / "quillfern";
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        // Also moves i past the argument it takes, so the loop does not read that value as an
        // option.
        auto value = [&] { return i + 1 < argc ? std::string(argv[++i]) : std::string(); };
        if (arg == "--requests") options.requests = std::stoi(value());
        else if (arg == "--connections") options.connections = std::stoi(value());
        else if (arg == "--subscribers") options.subscribers = std::stoi(value());
        else if (arg == "--keep-alive") options.keep_alive = true;
        else if (arg == "--executable") options.executable = value();
        else {
            fmt::print(stderr, "usage: {} [--requests N] [--connections N] [--subscribers N] [--keep-alive] "
                               "[--executable PATH]\n", argv[0]);
            return 2;
        }
    }

    // mkdtemp writes the chosen name over the X's, so this must be a writable array and not a
    // string literal.
    char home_template[] = "/tmp/quillfern-load-XXXXXX";
    const fs::path home = ::mkdtemp(home_template);
    const auto app = start(options.executable, home);
    if (app.port == 0) {
        fmt::print(stderr, "{} did not print its address\n", options.executable.string());
        return 1;
    }

    std::atomic<bool> stop{false};
    // `answered` counts subscribers whose first attempt is over, whatever came of it; the other
    // two count every attempt.
    std::atomic<int> answered{0}, streams{0}, refusals{0};
    std::vector<std::thread> subscribers;
    const auto events = fmt::format("GET /events?token={} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n\r\n", app.token, app.port);
    for (int s = 0; s < options.subscribers; ++s) {
        subscribers.emplace_back([&] {
            bool first = true;
            while (!stop) {
                const int fd = connect_loopback(app.port);
                char buffer[65536];
                ssize_t n = fd >= 0 && send_all(fd, events) ? ::recv(fd, buffer, sizeof buffer, 0) : -1;
                const bool streaming = n > 12 && std::string_view(buffer, 12) == "HTTP/1.1 200";
                ++(streaming ? streams : refusals);
                // Counting the first attempt alone, refused or not, lets the wait below end even
                // when there are more subscribers than streams.
                if (std::exchange(first, false)) ++answered;
                // The 100 ms poll limit lets a quiet stream notice `stop`. When the host ends a
                // stream, the outer loop reconnects without the pause that follows a refusal.
                for (pollfd entry{fd, POLLIN, 0}; streaming && !stop;) {
                    if (::poll(&entry, 1, 100) > 0 && ::recv(fd, buffer, sizeof buffer, 0) <= 0) break;
                }
                if (fd >= 0) ::close(fd);
                // Ten naps of 100 ms make up the one-second retry while still checking `stop`
                // between them.
                for (int wait = 0; !streaming && !stop && wait < 10; ++wait)
                    std::this_thread::sleep_for(std::chrono::milliseconds(100));
            }
        });
    }
    while (answered < options.subscribers) std::this_thread::sleep_for(std::chrono::milliseconds(10));

    // Whole division: 2000 requests over 200 connections give 10 each, and 2050 also give 10. The
    // report prints the number really sent.
    const int per_client = options.requests / options.connections;
    std::mutex mutex;
    std::vector<double> latencies, command_latencies, facility_latencies;
    std::vector<int> failures;
    std::vector<std::thread> clients;
    const auto started = Clock::now();
    for (int c = 0; c < options.connections; ++c) {
        // `c` is captured by value because the loop goes on changing it while the threads run.
        clients.emplace_back([&, c] {
            std::vector<double> mine_commands, mine_facilities;
            std::vector<int> failed;
            int fd = -1;
            for (int i = 0; i < per_client; ++i) {
                // Each client alternates, half of them starting with a command: with --keep-alive the
                // first request of each also connects.
                const bool command = (c + i) % 2 == 0;
                // The doubled braces come out as "{}", the two bytes that Content-Length
                // announces.
                const auto request = fmt::format(
                    "POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\nx-quillfern-token: {}\r\n"
                    "Content-Type: application/json\r\nContent-Length: 2\r\n\r\n{{}}",
                    command ? "/ipc/get_app_distribution" : "/shell/app.version", app.port, app.token);
                // Taken before connecting, so a request that opens a connection has that time in
                // its figure.
                const auto begin = Clock::now();
                if (fd < 0) fd = connect_loopback(app.port);
                const int status = fd >= 0 && send_all(fd, request) ? read_answer(fd) : 0;
                (command ? mine_commands : mine_facilities)
                    .push_back(std::chrono::duration<double, std::milli>(Clock::now() - begin).count());
                // Status 0 stands for a connection that failed. Failed requests keep their times
                // in the samples as well.
                if (status != 200) failed.push_back(status);
                if (fd >= 0 && (!options.keep_alive || status == 0)) {
                    ::close(fd);
                    // Makes the next request connect again; with --keep-alive this happens only
                    // after a failed connection.
                    fd = -1;
                }
            }
            if (fd >= 0) ::close(fd);
            // Each client takes the lock once, after its last request, so waiting for it does not
            // enter the request times.
            std::lock_guard lock(mutex);
            for (auto* mine : {&mine_commands, &mine_facilities}) latencies.insert(latencies.end(), mine->begin(), mine->end());
            command_latencies.insert(command_latencies.end(), mine_commands.begin(), mine_commands.end());
            facility_latencies.insert(facility_latencies.end(), mine_facilities.begin(), mine_facilities.end());
            failures.insert(failures.end(), failed.begin(), failed.end());
        });
    }
    for (auto& client : clients) client.join();
    const double elapsed = std::chrono::duration<double>(Clock::now() - started).count();
    // Set only now, so that the subscribers keep their load on the host until the last client is
    // done.
    stop = true;
    for (auto& subscriber : subscribers) subscriber.join();
    ::kill(app.pid, SIGTERM);
    // The host is waited for before its folder is removed, so it is no longer running there when
    // the files go.
    int status = 0;
    ::waitpid(app.pid, &status, 0);
    fs::remove_all(home);

    for (auto* sample : {&latencies, &command_latencies, &facility_latencies}) std::sort(sample->begin(), sample->end());
    // Needs a sorted sample. With 1000 times, a share of 0.5 reads index 500, while 1.0 would read
    // index 1000 and is held to 999, the maximum.
    const auto at = [](const std::vector<double>& sample, double share) {
        if (sample.empty()) return 0.0;
        return sample[std::min(sample.size() - 1, static_cast<std::size_t>(share * sample.size()))];
    };
    double load[1] = {0};
    ::getloadavg(load, 1);
    fmt::print("requests      {} ({} concurrent clients, {})\n", latencies.size(), options.connections,
               options.keep_alive ? "keep-alive" : "a new connection each");
    fmt::print("subscribers   {} ({} streams opened, {} refusals beyond the 16-stream limit, retried each second)\n",
               options.subscribers, streams.load(), refusals.load());
    fmt::print("failures      {}{}\n", failures.size(), failures.empty() ? "" : fmt::format(" (first: {})", failures[0]));
    fmt::print("requests/s    {:.0f}\n", latencies.size() / elapsed);
    fmt::print("all           p50 {:6.1f} ms   p99 {:6.1f} ms   max {:6.1f} ms\n", at(latencies, 0.5),
               at(latencies, 0.99), at(latencies, 1.0));
    fmt::print("commands      p50 {:6.1f} ms   p99 {:6.1f} ms   max {:6.1f} ms   ({} requests, /ipc/get_app_distribution)\n",
               at(command_latencies, 0.5), at(command_latencies, 0.99), at(command_latencies, 1.0),
               command_latencies.size());
    fmt::print("facilities    p50 {:6.1f} ms   p99 {:6.1f} ms   max {:6.1f} ms   ({} requests, /shell/app.version)\n",
               at(facility_latencies, 0.5), at(facility_latencies, 0.99), at(facility_latencies, 1.0),
               facility_latencies.size());
    // A run of a single request has a command but no facility, so there is no ratio to print.
    if (!command_latencies.empty() && !facility_latencies.empty())
        fmt::print("p99 ratio     {:.2f} (facilities / commands)\n",
                   at(facility_latencies, 0.99) / at(command_latencies, 0.99));
    fmt::print("load average  {:.1f} on {} processors\n", load[0], std::thread::hardware_concurrency());
    // Any request not answered with 200 makes the exit code 1; refused subscribers do not affect
    // it.
    return failures.empty() ? 0 : 1;
}
