// The real executable's loopback host probed as any local process could: deep JSON, requests that
// never finish their head, large bodies without a token, event streams that come and go, malformed
// heads and a stop with streams open. After each probe the process is alive, small and still answers.
#include "tests/app/shell/shell_test_support.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <csignal>
#include <fstream>
#include <functional>
#include <thread>

namespace {

using namespace std::chrono_literals;
using quillfern::test::shell::RawConnection;
using quillfern::test::shell::StartedDesktop;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::resident_bytes;
using quillfern::test::shell::start_desktop;

constexpr std::size_t resident_limit = 200u * 1024u * 1024u;

struct Target {
    StartedDesktop& desktop;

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
};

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

TEST(LoopbackProbes, TheRealHostHoldsAgainstHostileLocalClients) {
    TempDir home;
    auto desktop = start_desktop(home);
    ASSERT_NE(desktop.port, 0) << desktop.url_line;
    Target target{desktop};

    struct Probe {
        const char* name;
        std::function<void(Target&)> run;
    } probes[] = {
        {"deep store.save", deep_store_save},
        {"dripping heads and unauthenticated 16 MiB uploads", dripping_heads_and_unauthenticated_uploads},
        {"event-stream slots come back", event_stream_slots_come_back},
        {"malformed heads", malformed_heads},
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
                      R"({"code":"operationBusy","details":{"operation":"list_history"},"retryable":true})"),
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
