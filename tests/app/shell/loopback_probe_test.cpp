// The real executable's loopback host probed as any local process could: deep JSON, requests that
// never finish their head, large bodies without a token, event streams that come and go, malformed
// heads, bodies framed two ways, more idle connections than the process has descriptors, large bodies
// at once and a stop with streams open. The process runs with the common limit of 1,024 descriptors
// (soft and hard). After each probe the process is alive, small and still answers.
#include "tests/app/shell/shell_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <deque>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

namespace loopback_probe_test {

namespace {

using namespace std::chrono_literals;
using quillfern::test::shell::RawConnection;
using quillfern::test::shell::StartedDesktop;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::resident_bytes;
using quillfern::test::shell::start_desktop;

constexpr std::size_t resident_limit = 200u * 1024u * 1024u;
// How far resident memory may stay above its level at the start once a probe's load has gone.
constexpr std::size_t resident_regrowth = 50u * 1024u * 1024u;

struct Target {
    StartedDesktop& desktop;
    std::size_t resident_at_start = 0;

    std::string host() const { return "127.0.0.1:" + std::to_string(desktop.port); }
    // A valid request, answered within a second.
    bool answers() const {
        httplib::Client client("127.0.0.1", desktop.port);
        client.set_connection_timeout(1, 0);
        client.set_read_timeout(1, 0);
        auto version = client.Post("/shell/app.version", {{"x-quillfern-token", desktop.token}}, "{}",
                                   "application/json");
        return version && version->status == 200 && version->body == "\"1.0.8\"";
    }
    std::string head(std::string_view request_line, std::string_view extra = {}) const {
        return fmt::format("{}\r\nHost: {}\r\n{}", request_line, host(), extra);
    }
    // True once resident memory is back within `resident_regrowth` of the start (waits a few seconds:
    // freed memory goes back to the system shortly after the load).
    bool resident_back_near_start() const {
        for (auto until = std::chrono::steady_clock::now() + 5s;; std::this_thread::sleep_for(100ms)) {
            const auto now = resident_bytes(desktop.process->pid());
            if (now <= resident_at_start + resident_regrowth) return true;
            if (std::chrono::steady_clock::now() >= until) {
                ADD_FAILURE() << "resident " << now / 1024 / 1024 << " MiB, at the start "
                              << resident_at_start / 1024 / 1024 << " MiB";
                return false;
            }
        }
    }
};

// This test process's soft descriptor limit raised to its hard limit; the limit in force.
std::size_t raise_own_descriptor_limit() {
    rlimit limit{};
    ::getrlimit(RLIMIT_NOFILE, &limit);
    limit.rlim_cur = limit.rlim_max;
    ::setrlimit(RLIMIT_NOFILE, &limit);
    ::getrlimit(RLIMIT_NOFILE, &limit);
    return limit.rlim_cur == RLIM_INFINITY ? std::size_t{1} << 20 : static_cast<std::size_t>(limit.rlim_cur);
}

void deep_store_save(Target& target) {
    httplib::Client client("127.0.0.1", target.desktop.port);
    client.set_read_timeout(1, 0);
    for (std::size_t depth : {1'000u, 20'000u, 100'000u}) {
        SCOPED_TRACE(depth);
        const std::string body = R"({"file":"settings.json","data":{"deep":)" + std::string(depth, '[') +
                                 std::string(depth, ']') + "}}";
        auto answer = client.Post("/shell/store.save", {{"x-quillfern-token", target.desktop.token}}, body,
                                  "application/json");
        ASSERT_TRUE(answer) << "no answer within a second";
        EXPECT_EQ(answer->status, 400);
        EXPECT_EQ(answer->get_header_value("x-quillfern-error"), "shell");
    }
}

void dripping_heads_and_unauthenticated_uploads(Target& target) {
    std::vector<std::unique_ptr<RawConnection>> drips;
    for (int i = 0; i < 64; ++i) {
        drips.push_back(std::make_unique<RawConnection>(target.desktop.port));
        ASSERT_TRUE(drips.back()->send("GET / HTTP/1.1\r\n"));
    }
    std::atomic<bool> dripping{true};
    std::thread dripper([&] {
        for (int line = 0; dripping; ++line) {
            for (auto& drip : drips) drip->send(fmt::format("X-Drip-{}: 1\r\n", line));
            std::this_thread::sleep_for(200ms);
        }
    });
    std::vector<std::unique_ptr<RawConnection>> uploads;
    const std::string chunk(64 * 1024, 'u');
    for (int i = 0; i < 32; ++i) {
        uploads.push_back(std::make_unique<RawConnection>(target.desktop.port));
        uploads.back()->send(target.head("POST /ipc/stage_feedback_attachment HTTP/1.1",
                                         "Content-Type: application/octet-stream\r\nContent-Length: 16777216\r\n\r\n"));
        uploads.back()->send(chunk);
    }
    EXPECT_TRUE(target.answers());
    for (auto& upload : uploads) {
        // The answer comes while nearly all of the body is still unsent.
        EXPECT_TRUE(upload->read_until("\r\n\r\n", 5s));
        EXPECT_EQ(upload->status(), 401);
    }
    EXPECT_TRUE(target.answers());
    dripping = false;
    dripper.join();
}

void event_stream_slots_come_back(Target& target) {
    const auto request = target.head(fmt::format("GET /events?token={} HTTP/1.1", target.desktop.token), "\r\n");
    std::vector<std::unique_ptr<RawConnection>> streams;
    for (int i = 0; i < 16; ++i) {
        streams.push_back(std::make_unique<RawConnection>(target.desktop.port));
        streams.back()->send(request);
        ASSERT_TRUE(streams.back()->read_until(": connected", 5s)) << i;
    }
    RawConnection refused(target.desktop.port);
    refused.send(request);
    refused.read_until("\r\n\r\n", 5s);
    EXPECT_EQ(refused.status(), 503);
    streams.clear();  // every client goes away

    bool reopened = false;
    for (auto until = std::chrono::steady_clock::now() + 2s; !reopened && std::chrono::steady_clock::now() < until;) {
        RawConnection again(target.desktop.port);
        again.send(request);
        reopened = again.read_until(": connected", 1s) && again.status() == 200;
        if (!reopened) std::this_thread::sleep_for(100ms);
    }
    EXPECT_TRUE(reopened) << "the slots of closed streams are free within 2 s";
}

void malformed_heads(Target& target) {
    const auto token = "x-quillfern-token: " + target.desktop.token + "\r\n";
    const auto origin = "http://" + target.host();
    struct Case {
        const char* name;
        std::string request;
        int status;
    } cases[] = {
        {"two Host headers", target.head("GET / HTTP/1.1", "Host: 127.0.0.1:1\r\n\r\n"), 400},
        {"two Origin headers",
         target.head("POST /shell/app.version HTTP/1.1",
                     token + "Origin: " + origin + "\r\nOrigin: http://evil.example\r\nContent-Length: 0\r\n\r\n"),
         400},
        {"empty Origin", target.head("POST /shell/app.version HTTP/1.1", token + "Origin:\r\nContent-Length: 0\r\n\r\n"),
         403},
        {"own Origin", target.head("POST /shell/app.version HTTP/1.1", token + "Origin: " + origin + "\r\nContent-Length: 0\r\n\r\n"),
         200},
        {"negative Content-Length", target.head("POST /shell/app.version HTTP/1.1", token + "Content-Length: -1\r\n\r\n"),
         400},
        {"body over the facility cap",
         target.head("POST /shell/log.write HTTP/1.1", token + "Content-Length: 3145728\r\n\r\n"), 413},
        {"head over its limit", target.head("GET / HTTP/1.1", "X-Big: " + std::string(64 * 1024, 'b') + "\r\n\r\n"),
         400},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RawConnection connection(target.desktop.port);
        connection.send(test.request);
        EXPECT_TRUE(connection.read_until("\r\n\r\n", 5s));
        EXPECT_EQ(connection.status(), test.status) << connection.received();
        if (test.status != 200)
            EXPECT_NE(connection.received().find("x-quillfern-error: shell"), std::string::npos) << connection.received();
    }
}

// Bodies framed so that another reader could delimit them differently, and a POST without any length.
// Each carries a request in its body: it must never be answered as a second request.
void ambiguous_framing(Target& target) {
    const auto token = "x-quillfern-token: " + target.desktop.token + "\r\n";
    const auto smuggled = target.head("GET /index.html HTTP/1.1", "\r\n");
    const auto post = [&](std::string_view headers, std::string_view body) {
        return target.head("POST /shell/app.version HTTP/1.1", token + std::string(headers) + "\r\n") + std::string(body);
    };
    const auto chunk = fmt::format("{:x}\r\n{}\r\n0\r\n\r\n", smuggled.size(), smuggled);
    struct Case {
        const char* name;
        std::string request;
        int status;
        bool closes;
    } cases[] = {
        {"chunked is not the last coding", post("Transfer-Encoding: chunked, identity\r\n", chunk), 400, true},
        {"an unknown coding only", post("Transfer-Encoding: xchunked\r\n", chunk), 400, true},
        {"chunked twice", post("Transfer-Encoding: chunked, chunked\r\n", chunk), 400, true},
        {"identity with a length",
         post("Transfer-Encoding: identity\r\nContent-Length: 2\r\n", "{}" + smuggled), 400, true},
        {"another coding before chunked", post("Transfer-Encoding: gzip, chunked\r\n", chunk), 501, true},
        {"Content-Length twice, equal values", post("Content-Length: 2\r\nContent-Length: 2\r\n", "{}" + smuggled), 400,
         true},
        {"Content-Length as a list of equal values", post("Content-Length: 2, 2\r\n", "{}" + smuggled), 400, true},
        {"POST without a length", post("", smuggled), 411, true},
        {"chunked alone is read as one request", post("Transfer-Encoding: chunked\r\n", "2\r\n{}\r\n0\r\n\r\n"), 200,
         false},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        RawConnection connection(target.desktop.port);
        connection.send(test.request);
        EXPECT_TRUE(connection.read_until("\r\n\r\n", 5s));
        EXPECT_EQ(connection.status(), test.status) << connection.received();
        if (!test.closes) continue;
        EXPECT_NE(connection.received().find("x-quillfern-error: shell"), std::string::npos) << connection.received();
        EXPECT_TRUE(connection.wait_closed(5s));
        EXPECT_EQ(connection.received().find("HTTP/1.1", 1), std::string::npos) << "answered twice: " << connection.received();
    }
}

// More connections that never send a byte than the process has descriptors: the ones that waited
// longest give way, and a valid request is answered.
void idle_connections_beyond_the_descriptor_limit(Target& target) {
    std::vector<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 1'200; ++i) {
        idle.push_back(std::make_unique<RawConnection>(target.desktop.port));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    EXPECT_TRUE(target.answers());
    EXPECT_TRUE(idle.front()->wait_closed(5s)) << "the longest idle connection is closed";
    EXPECT_TRUE(target.answers());
}

// 10,000 idle connections come and go; the memory they took goes back.
void ten_thousand_idle_connections(Target& target) {
    // Held at once as far as this test process's own descriptors allow.
    const std::size_t held = std::min<std::size_t>(10'000, raise_own_descriptor_limit() - 256);
    std::deque<std::unique_ptr<RawConnection>> idle;
    for (int i = 0; i < 10'000; ++i) {
        if (idle.size() >= held) idle.pop_front();
        idle.push_back(std::make_unique<RawConnection>(target.desktop.port));
        ASSERT_TRUE(idle.back()->connected()) << i;
    }
    EXPECT_TRUE(target.answers());
    idle.clear();
    EXPECT_TRUE(target.resident_back_near_start());
}

// Eight 6.8 MiB bodies to a synchronous command at once: their text and the many small values
// decoded from it go back to the system afterwards, and other clients are answered meanwhile.
void large_bodies_at_once(Target& target) {
    std::string body = R"({"items":[)";
    while (body.size() < 6'800'000) body += R"({"a":1},)";
    body += R"({"a":1}]})";
    std::vector<std::future<int>> posts;
    for (int i = 0; i < 8; ++i) {
        posts.push_back(std::async(std::launch::async, [&] {
            httplib::Client client("127.0.0.1", target.desktop.port);
            client.set_read_timeout(60, 0);
            client.set_write_timeout(60, 0);
            auto answer = client.Post("/ipc/get_app_distribution", {{"x-quillfern-token", target.desktop.token}}, body,
                                      "application/json");
            return answer ? answer->status : 0;
        }));
    }
    const auto all_answered = [&] {
        return std::all_of(posts.begin(), posts.end(),
                           [](const std::future<int>& post) { return post.wait_for(0s) == std::future_status::ready; });
    };
    while (!all_answered()) EXPECT_TRUE(target.answers()) << "another client is answered while the bodies are decoded";
    for (auto& post : posts) EXPECT_EQ(post.get(), 200);
    EXPECT_TRUE(target.resident_back_near_start());
}

TEST(LoopbackProbes, TheRealHostHoldsAgainstHostileLocalClients) {
    raise_own_descriptor_limit();
    TempDir home;
    auto desktop = start_desktop(home, {}, {}, {"/usr/bin/prlimit", "--nofile=1024:1024", "--"});
    ASSERT_NE(desktop.port, 0) << desktop.url_line;
    Target target{desktop};
    ASSERT_TRUE(target.answers());
    target.resident_at_start = resident_bytes(desktop.process->pid());
    EXPECT_TRUE(desktop.process->wait_for_output("descriptor_limit soft=1024 hard=1024", 5s));

    struct Probe {
        const char* name;
        std::function<void(Target&)> run;
    } probes[] = {
        {"deep store.save", deep_store_save},
        {"dripping heads and unauthenticated 16 MiB uploads", dripping_heads_and_unauthenticated_uploads},
        {"event-stream slots come back", event_stream_slots_come_back},
        {"malformed heads", malformed_heads},
        {"ambiguous framing", ambiguous_framing},
        {"1,200 idle connections under a limit of 1,024 descriptors", idle_connections_beyond_the_descriptor_limit},
        {"10,000 idle connections", ten_thousand_idle_connections},
        {"eight large bodies at once", large_bodies_at_once},
    };
    for (const auto& probe : probes) {
        SCOPED_TRACE(probe.name);
        probe.run(target);
        EXPECT_TRUE(target.answers());
        EXPECT_LT(resident_bytes(desktop.process->pid()), resident_limit);
    }

    // A stop with an event stream open ends the stream with its final chunk.
    RawConnection stream(desktop.port);
    stream.send(target.head(fmt::format("GET /events?token={} HTTP/1.1", desktop.token), "\r\n"));
    ASSERT_TRUE(stream.read_until(": connected", 5s));
    desktop.process->send_signal(SIGTERM);
    EXPECT_TRUE(stream.wait_closed(10s));
    EXPECT_TRUE(stream.received().ends_with("\r\n0\r\n\r\n")) << stream.received();
    EXPECT_EQ(desktop.process->wait(30s), std::optional<int>(0));
}

// A local process holds a shared lock on the history lock file (as any user could while it was
// readable to all) and floods the host with history calls: the other commands still answer, the
// process does not grow a thread per call, and every history call answers "busy" after its bounded
// wait. The application's folders, created loose by hand, are private once it has started.
namespace history_probe {

::mode_t mode_of(const std::filesystem::path& path) {
    struct stat status{};
    return ::lstat(path.c_str(), &status) == 0 ? status.st_mode & 07777 : 0;
}

int thread_count(int pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line))
        if (line.starts_with("Threads:")) return std::stoi(line.substr(8));
    return 0;
}

// True once `received` holds a whole answer (its head and the body its Content-Length announces).
bool complete_answer(const std::string& received) {
    const auto head_end = received.find("\r\n\r\n");
    if (head_end == std::string::npos) return false;
    std::string head = received.substr(0, head_end);
    std::ranges::transform(head, head.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    const auto field = head.find("\r\ncontent-length:");
    if (field == std::string::npos) return false;
    const std::size_t length = std::stoul(head.substr(field + 17));
    return received.size() >= head_end + 4 + length;
}

// A shared lock on a file through an open file description of its own, as another process holds it.
class SharedLock {
public:
    explicit SharedLock(const std::filesystem::path& file) : fd_(::open(file.c_str(), O_RDONLY | O_CLOEXEC)) {
        struct flock shared{};
        shared.l_type = F_RDLCK;
        shared.l_whence = SEEK_SET;
        held_ = fd_ >= 0 && ::fcntl(fd_, F_OFD_SETLK, &shared) == 0;
    }
    ~SharedLock() { release(); }
    SharedLock(const SharedLock&) = delete;
    SharedLock& operator=(const SharedLock&) = delete;
    bool held() const { return held_; }
    void release() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
    bool held_ = false;
};

void write_with_mode(const std::filesystem::path& file, ::mode_t mode) {
    std::filesystem::create_directories(file.parent_path());
    std::ofstream(file) << "x";
    ::chmod(file.c_str(), mode);
}

}  // namespace history_probe

TEST(LoopbackProbes, AHeldHistoryLockAndAFloodOfHistoryCallsLeaveTheOtherCommandsAnswering) {
    using history_probe::mode_of;
    TempDir home;
    const auto local = quillfern::test::shell::sandbox_local_app_dir(home.path());
    const auto roaming = quillfern::test::shell::sandbox_roaming_app_dir(home.path());
    const auto outside_file = home.path() / "C" / "Users" / "alice" / "notes.txt";
    // Folders and files left open to everyone (by an earlier version or by hand), and a link to a
    // file of the user outside them.
    const ::mode_t mask = ::umask(0);
    for (const auto& folder : {local, local / "runtime", local / "logs", roaming}) {
        std::filesystem::create_directories(folder);
        ::chmod(folder.c_str(), 0755);
    }
    history_probe::write_with_mode(local / "runtime" / "history.lock", 0644);
    history_probe::write_with_mode(local / "logs" / "Quillfern_2024-01-01_00-00-00.log", 0664);
    history_probe::write_with_mode(roaming / "settings.json", 0644);
    history_probe::write_with_mode(outside_file, 0644);
    std::filesystem::create_symlink(outside_file, local / "notes-link");
    ::umask(mask);

    history_probe::SharedLock outside(local / "runtime" / "history.lock");
    ASSERT_TRUE(outside.held());

    auto desktop = start_desktop(home);
    ASSERT_NE(desktop.port, 0) << desktop.url_line;
    Target target{desktop};
    const int threads_at_start = history_probe::thread_count(desktop.process->pid());

    // Private from the start, each change logged; the linked file is not the application's.
    const std::pair<std::filesystem::path, ::mode_t> expected_modes[] = {
        {local, 0700}, {local / "runtime", 0700}, {local / "runtime" / "history.lock", 0600},
        {local / "logs", 0700}, {local / "logs" / "Quillfern_2024-01-01_00-00-00.log", 0600},
        {local / "logs" / "Quillfern.log", 0600}, {roaming, 0700}, {roaming / "settings.json", 0600},
        {outside_file, 0644},
    };
    for (const auto& [path, mode] : expected_modes) EXPECT_EQ(mode_of(path), mode) << path;
    EXPECT_NE(desktop.process->stdout_text().find(
                  R"(application_folder_mode_changed folder=local path="runtime/history.lock" old_mode=0644 new_mode=0600)"),
              std::string::npos)
        << desktop.process->stdout_text();
    EXPECT_NE(desktop.process->stdout_text().find(
                  R"(application_folder_mode_changed folder=roaming path="." old_mode=0755 new_mode=0700)"),
              std::string::npos);

    auto list_disks_answers = [&] {
        httplib::Client client("127.0.0.1", desktop.port);
        client.set_connection_timeout(1, 0);
        client.set_read_timeout(1, 0);
        auto answer = client.Post("/ipc/list_disks", {{"x-quillfern-token", desktop.token}}, "{}", "application/json");
        return answer && answer->status == 200 && answer->body.starts_with("[");
    };
    const std::string call = target.head("POST /ipc/list_history HTTP/1.1",
                                         "x-quillfern-token: " + desktop.token +
                                             "\r\nContent-Type: application/json\r\nContent-Length: 2\r\n\r\n{}");
    constexpr int calls = 400;
    std::vector<std::unique_ptr<RawConnection>> history;
    for (int i = 0; i < calls; ++i) {
        history.push_back(std::make_unique<RawConnection>(desktop.port));
        ASSERT_TRUE(history.back()->send(call)) << i;
    }

    // While the calls wait: the other commands answer, and the calls hold no thread each.
    int checks = 0;
    int unanswered_checks = 0;
    int most_threads = 0;
    std::vector<bool> answered(calls, false);
    int answered_count = 0;
    for (auto until = std::chrono::steady_clock::now() + 60s;
         answered_count < calls && std::chrono::steady_clock::now() < until;) {
        ++checks;
        if (!list_disks_answers()) ++unanswered_checks;
        most_threads = std::max(most_threads, history_probe::thread_count(desktop.process->pid()));
        for (int i = 0; i < calls; ++i) {
            if (answered[i]) continue;
            history[i]->read_until("\x01", 2ms);  // what has arrived
            if (history_probe::complete_answer(history[i]->received())) {
                answered[i] = true;
                ++answered_count;
            }
        }
        desktop.process->wait_for_output("\x01", 1ms);  // keeps its log output flowing
    }
    EXPECT_GE(checks, 2);
    EXPECT_EQ(unanswered_checks, 0) << "list_disks went unanswered for a second while the history was held";
    EXPECT_LT(most_threads, threads_at_start + 32) << "history calls parked a thread each";
    ASSERT_EQ(answered_count, calls) << history[0]->received();
    for (int i = 0; i < calls; ++i) {
        SCOPED_TRACE(i);
        EXPECT_EQ(history[i]->status(), 500);
        EXPECT_NE(history[i]->received().find(
                      R"({"code":"operationBusy","details":{"operation":"list_history","reason":"historyBusy"},"retryable":true})"),
                  std::string::npos)
            << history[i]->received();
    }
    history.clear();

    // Let go, the history answers again.
    outside.release();
    httplib::Client client("127.0.0.1", desktop.port);
    client.set_read_timeout(30, 0);
    auto listed = client.Post("/ipc/list_history", {{"x-quillfern-token", desktop.token}}, "{}", "application/json");
    ASSERT_TRUE(listed);
    EXPECT_EQ(listed->status, 200);
    EXPECT_EQ(listed->body, "[]");
    desktop.process->send_signal(SIGTERM);
    EXPECT_EQ(desktop.process->wait(30s), std::optional<int>(0));
}

}  // namespace

}  // namespace loopback_probe_test
