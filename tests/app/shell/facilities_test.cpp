/*
 * Exercises the calls a user interface can make into the shell, and the single-instance handshake
 * between two launches, against temporary folders and a sandboxed machine. The fixture passes JSON
 * arguments to ShellFacilities, parses the JSON it returns and hands errors on as text. The
 * instance tests follow one path: the first acquire gets a guard and listens, and a later acquire
 * on the same folder gets no guard but an answer that may carry an address. Environment variables
 * belong to the whole process, so tests that change them restore the old values at the end.
 */
#include "app/shell/facilities.hpp"

#include "app/shell/minisign.hpp"
#include "app/shell/opener.hpp"
#include "app/shell/single_instance.hpp"
#include "core/shared/log.hpp"
#include "tests/app/shell/shell_test_support.hpp"
#include "tests/support/planted_entries.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <optional>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <thread>

namespace facilities_test {

namespace {

namespace qlog = quillfern::core::log;
using namespace quillfern::app::shell;
using nlohmann::json;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::write_text;

class FacilitiesTest : public ::testing::Test {
protected:
    // A default UpdaterConfig leaves the updater without a service, and the context has no window
    // to offer; the tests on refusals depend on both.
    FacilitiesTest()
        : facilities_(FacilityContext{nullptr, nullptr, std::make_shared<KeyValueStore>(dir_.path() / "store"),
                                      std::make_shared<Updater>(UpdaterConfig{}), nullptr}) {}
    // Makes a full round trip: arguments go in as JSON text and the answer is parsed back. Error
    // text passes through unchanged, and an answer that is not valid JSON makes parse throw, which
    // fails the test.
    std::expected<json, std::string> call(std::string_view name, const json& args) {
        auto outcome = facilities_.call(name, args.dump());
        if (!outcome) return std::unexpected(outcome.error());
        return json::parse(*outcome);
    }
    // Declared before facilities_, which is built on a store inside this folder and is destroyed
    // before it.
    TempDir dir_;
    ShellFacilities facilities_;
};

TEST_F(FacilitiesTest, FileStatusAndReadsAreCappedAndAbsoluteOnly) {
    write_text(dir_.path() / "note.txt", "hello");
    // The cap is inclusive: one byte over is refused and a file of exactly the cap is read.
    write_text(dir_.path() / "big.log", std::string(max_facility_file_bytes + 1, 'x'));
    write_text(dir_.path() / "exact.log", std::string(max_facility_file_bytes, 'y'));

    auto stat = call("fs.stat", {{"path", (dir_.path() / "note.txt").string()}});
    ASSERT_TRUE(stat.has_value());
    EXPECT_EQ(*stat, (json{{"size", 5}, {"isFile", true}}));
    EXPECT_EQ(call("fs.stat", {{"path", dir_.path().string()}})->at("isFile"), false);
    EXPECT_EQ(call("fs.stat", {{"path", (dir_.path() / "none").string()}}).error(), "the file does not exist");

    auto read = call("fs.read", {{"path", (dir_.path() / "note.txt").string()}});
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(base64_decode(read->at("base64").get<std::string>()).value(), "hello");
    EXPECT_EQ(call("fs.read", {{"path", (dir_.path() / "big.log").string()}}).error(), "the file is too large");
    EXPECT_TRUE(call("fs.read", {{"path", (dir_.path() / "exact.log").string()}}).has_value());
    EXPECT_EQ(call("fs.read", {{"path", dir_.path().string()}}).error(), "the path is not a file");
    EXPECT_EQ(call("fs.read", {{"path", "note.txt"}}).error(), "the path must be absolute");
    EXPECT_EQ(call("fs.read", json::object()).error(), "missing or invalid argument `path`");
}

// The feedback form learns before anything is written whether this copy has a service to send to.
TEST_F(FacilitiesTest, FeedbackAvailabilityFollowsTheServiceSetting) {
    // The value is copied at once because a later setenv may invalidate the pointer from getenv;
    // an optional keeps an unset variable apart from an empty one, so it can be restored as it
    // was.
    const char* saved = std::getenv("QUILLFERN_FEEDBACK_BASE_URL");
    const std::optional<std::string> before = saved ? std::optional<std::string>(saved) : std::nullopt;
    for (const auto& [value, available] : std::vector<std::pair<std::string, bool>>{{"", false}, {"https://feedback.example", true}}) {
        ::setenv("QUILLFERN_FEEDBACK_BASE_URL", value.c_str(), 1);
        EXPECT_EQ(*call("app.feedback_available", json::object()), available) << value;
    }
    EXPECT_TRUE(ShellFacilities::is_immediate("app.feedback_available"));
    if (before) ::setenv("QUILLFERN_FEEDBACK_BASE_URL", before->c_str(), 1);
    else ::unsetenv("QUILLFERN_FEEDBACK_BASE_URL");
}

TEST_F(FacilitiesTest, StoreRoundTripAndVersion) {
    ASSERT_TRUE(call("store.save", {{"file", "settings.json"}, {"data", {{"settings", {{"theme", "dark"}}}}}}).has_value());
    EXPECT_EQ(*call("store.load", {{"file", "settings.json"}}), (json{{"settings", {{"theme", "dark"}}}}));
    EXPECT_EQ(call("store.load", {{"file", "secrets.json"}}).error(), "store file secrets.json is not allowed");
    EXPECT_EQ(*call("app.version", json::object()), "1.0.8");
    EXPECT_EQ(facilities_.call("app.version", "").value(), "\"1.0.8\"");  // an empty body means no arguments
    EXPECT_FALSE(facilities_.call("app.version", "[]").has_value());
}

TEST_F(FacilitiesTest, LogWriteUsesTheUiTargetAndLevel) {
    qlog::ScopedCapture capture;
    ASSERT_TRUE(call("log.write", {{"level", "warn"}, {"message", "update_check_failed reason=x"}, {"scope", "app-update"}}));
    ASSERT_TRUE(call("log.write", {{"level", "debug"}, {"message", "hidden"}}));
    EXPECT_EQ(call("log.write", {{"level", "loud"}, {"message", "x"}}).error(), "unknown log level");
    EXPECT_FALSE(call("log.write", {{"message", std::string(20'000, 'm')}}).has_value());
    std::vector<qlog::Record> records;
    // Other code may log during the capture, so only records of the UI's target are counted. A
    // single record then means that the debug, unknown-level and oversized messages left nothing.
    for (auto& record : capture.sink().records())
        if (record.target.starts_with("quillfern_ui")) records.push_back(record);
    ASSERT_EQ(records.size(), 1u);
    EXPECT_EQ(records[0].target, "quillfern_ui::app-update");
    EXPECT_EQ(records[0].level, qlog::Level::Warn);
    EXPECT_EQ(records[0].message, "update_check_failed reason=x");
}

TEST_F(FacilitiesTest, WindowFacilitiesNeedAWindowAndUnknownNamesAreRefused) {
    EXPECT_EQ(call("window.show", json::object()).error(), "there is no window");
    EXPECT_EQ(call("dialog.open_folder", json::object()).error(), "there is no window");
    // A known name without a window and an unknown name fail differently: the first reports what
    // is lacking, the second that the command is not permitted at all.
    EXPECT_EQ(call("window.set_size", json::object()).error(), "Command window.set_size not allowed by ACL");
    EXPECT_EQ(call("plugin:fs|write_file", json::object()).error(), "Command plugin:fs|write_file not allowed by ACL");
    EXPECT_EQ(call("app.restart", json::object()).error(), "the application cannot restart");
    // No update service configured: an answer that says so, never "no update" (null) and no request.
    EXPECT_EQ(*call("updater.check", {{"locale", "en-US"}}), json({{"configured", false}}));
    EXPECT_EQ(call("updater.install", json::object()).error(), "no update has been downloaded; download it first");
}

TEST_F(FacilitiesTest, OsInformationSaysWindowsAndTheUsersLocale) {
    EXPECT_EQ(*call("os.platform", json::object()), "windows");
    {
        quillfern::tests::SandboxMachine machine;
        // The version as major.minor.build, from the three numbers Windows reports; "Unknown"
        // unless all three are there (the product name and display version are not the version).
        EXPECT_EQ(*call("os.version", json::object()), "Unknown");
        // Replaces the whole set of values and not single entries, so no case inherits a number
        // from the one before.
        const auto set_version = [&](json values) {
            machine.update_document([&](json& document) {
                document["registry"]["HKLM"]["subkeys"][R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)"]["values"] =
                    std::move(values);
            });
        };
        struct Case {
            json values;
            const char* version;
        };
        // The major and minor versions must be numeric values, so the text "10" gives Unknown. The
        // build is text that may carry surrounding spaces, as " 9600 " gives 6.3.9600, but no
        // stray letter, as in "22631a". One missing number is enough for Unknown.
        const Case cases[] = {
            {{{"ProductName", "Windows 10 Pro"}, {"DisplayVersion", "23H2"}, {"CurrentBuildNumber", "22631"}}, "Unknown"},
            {{{"CurrentMajorVersionNumber", 10}, {"CurrentMinorVersionNumber", 0}, {"CurrentBuildNumber", "22631"},
              {"ProductName", "Windows 10 Pro"}},
             "10.0.22631"},
            {{{"CurrentMajorVersionNumber", 6}, {"CurrentMinorVersionNumber", 3}, {"CurrentBuildNumber", " 9600 "}}, "6.3.9600"},
            {{{"CurrentMajorVersionNumber", 10}, {"CurrentMinorVersionNumber", 0}, {"CurrentBuildNumber", "22631a"}}, "Unknown"},
            {{{"CurrentMajorVersionNumber", "10"}, {"CurrentMinorVersionNumber", 0}, {"CurrentBuildNumber", "22631"}}, "Unknown"},
            {{{"CurrentMajorVersionNumber", 10}, {"CurrentBuildNumber", "22631"}}, "Unknown"},
        };
        for (const auto& c : cases) {
            set_version(c.values);
            EXPECT_EQ(*call("os.version", json::object()), c.version) << c.values.dump();
        }
    }

    const char* names[] = {"LC_ALL", "LC_MESSAGES", "LANG"};
    std::map<std::string, std::optional<std::string>> saved;
    for (const char* name : names) {
        const char* value = std::getenv(name);
        saved[name] = value ? std::optional<std::string>(value) : std::nullopt;
    }
    // A null locale means that no usable one was found. An empty LC_ALL falls through to LANG; a
    // set one wins, so POSIX there gives null although LANG names en_US. The encoding and modifier
    // are cut and underscores become hyphens: de_DE.UTF-8@euro gives de-DE.
    struct Case {
        const char* lc_all;
        const char* lang;
        json locale;
    } cases[] = {
        {"", "de_DE.UTF-8@euro", "de-DE"}, {"ja_JP.UTF-8", "de_DE.UTF-8", "ja-JP"}, {"", "C.UTF-8", nullptr},
        {"POSIX", "en_US.UTF-8", nullptr}, {"", "", nullptr},                       {"", "zh_Hant_TW", "zh-Hant-TW"},
    };
    // LC_MESSAGES is removed in each round, because a value from the surrounding environment could
    // otherwise decide the result.
    for (const auto& test : cases) {
        ::setenv("LC_ALL", test.lc_all, 1);
        ::unsetenv("LC_MESSAGES");
        ::setenv("LANG", test.lang, 1);
        EXPECT_EQ(*call("os.locale", json::object()), test.locale) << test.lc_all << " " << test.lang;
    }
    for (const auto& [name, value] : saved) {
        if (value) ::setenv(name.c_str(), value->c_str(), 1);
        else ::unsetenv(name.c_str());
    }
}

TEST(Opener, AcceptsOnlyTheAllowedSchemes) {
    // The scheme is compared without regard to case and must be followed by a usable remainder:
    // https needs two slashes and a host, mailto an address. A space or a line break inside also
    // leads to refusal.
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://example.org/path?q=1", true}, {"HTTP://example.org", true},    {"mailto:someone@example.org", true},
        {"file:///etc/passwd", false},          {"javascript:alert(1)", false},  {"tel:+123", false},
        {"https://", false},                    {"https:example.org", false},    {"https://exa mple.org", false},
        {"https://user@:80/", false},           {"mailto:", false},              {"", false},
        {"ftp://example.org", false},           {"https://example.org/\nx", false},
    };
    for (const auto& test : cases) EXPECT_EQ(is_openable_url(test.url, opener_url_schemes), test.allowed) << test.url;
    // The list passed in decides: tel is refused with the opener's schemes and accepted with the
    // external-link ones.
    EXPECT_TRUE(is_openable_url("tel:+123", external_link_schemes));
    EXPECT_FALSE(open_url_with_system("file:///etc/passwd").has_value());
}

TEST(SingleInstanceGuard, ALaterLaunchHandsItsArgumentsToTheFirstAndLearnsItsAddress) {
    TempDir dir;
    auto acquired = SingleInstance::acquire(dir.path() / "runtime", {});
    ASSERT_TRUE(acquired.has_value() && acquired->guard);
    // Moving the guard out of the result leaves one owner, so the reset further down really ends
    // the first instance.
    auto first = std::move(acquired->guard);
    // The handler may run on another thread than the test, so the launch it receives is passed
    // across under this lock.
    std::mutex mutex;
    std::condition_variable arrived;
    std::optional<SecondaryLaunch> received;
    first->listen(
        [&](SecondaryLaunch launch) {
            std::lock_guard lock(mutex);
            received = std::move(launch);
            arrived.notify_one();
        },
        "http://127.0.0.1:4242/#token=abc");
    // The third argument is UTF-8 outside ASCII, to show that such bytes arrive unchanged.
    auto second = SingleInstance::acquire(dir.path() / "runtime", {{"quillfern", "--flag", "\xe6\x97\xa5"}, "/work"});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->guard, nullptr);  // handed over
    EXPECT_TRUE(second->hand_over.answered);
    EXPECT_EQ(second->hand_over.address, std::optional<std::string>("http://127.0.0.1:4242/#token=abc"));
    {
        // acquire can return before the handler has run, so the test waits for the value itself;
        // the predicate also covers a notification sent before the wait began.
        std::unique_lock lock(mutex);
        ASSERT_TRUE(arrived.wait_for(lock, std::chrono::seconds(30), [&] { return received.has_value(); }));
    }
    EXPECT_EQ(received->arguments, (std::vector<std::string>{"quillfern", "--flag", "\xe6\x97\xa5"}));
    EXPECT_EQ(received->working_directory, "/work");

    first.reset();  // the first instance ends: the next launch is the primary again
    auto third = SingleInstance::acquire(dir.path() / "runtime", {});
    ASSERT_TRUE(third.has_value());
    EXPECT_NE(third->guard, nullptr);
}

// A later launch believes only what an instance of the application answers: {} from the window
// host, or one loopback address with its token; anything else is no answer (the launch then fails
// as with a silent instance) and no address is ever passed on.
TEST(SingleInstanceAnswer, OnlyTheRunningInstancesOwnAnswerIsBelieved) {
    const std::string token(64, 'a');
    // answered and address are separate because {} is a valid answer without an address; when
    // answered is false the address must be empty too.
    struct Case {
        std::string answer;
        bool answered;
        std::optional<std::string> address;
    };
    // The accepted form is narrow: http, the literal loopback address, a port and a token, with
    // nothing around or after them. Port 65535 passes, while 0, 65536 and 04242 with its leading
    // zero do not. A token of 64 characters passes, 129 are too many, and an empty or upper-case
    // one is refused. An extra key, a second line of JSON or a line break inside the text spoils
    // an otherwise good answer.
    const Case cases[] = {
        {R"({"address":"http://127.0.0.1:4242/#token=)" + token + R"("})", true, "http://127.0.0.1:4242/#token=" + token},
        {R"({"address":"http://127.0.0.1:65535/#token=abc"})", true, "http://127.0.0.1:65535/#token=abc"},
        {"{}", true, std::nullopt},
        {R"({"address":"http://203.0.113.9/#token=stolen"})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1:4242/#token=abc
QUILLFERN_URL=http://203.0.113.9/"})", false, std::nullopt},
        {"{\"address\":\"http://127.0.0.1:4242/#token=abc\"}\n{}", false, std::nullopt},
        {"{\n}", false, std::nullopt},
        {"garbage", false, std::nullopt},
        {"1", false, std::nullopt},
        {"", false, std::nullopt},
        {"[]", false, std::nullopt},
        {R"({"address":null})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1:4242/#token=abc","other":1})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1.evil.example:4242/#token=abc"})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1@203.0.113.9:4242/#token=abc"})", false, std::nullopt},
        {R"({"address":"https://127.0.0.1:4242/#token=abc"})", false, std::nullopt},
        {R"({"address":"http://localhost:4242/#token=abc"})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1/#token=abc"})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1:0/#token=abc"})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1:04242/#token=abc"})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1:65536/#token=abc"})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1:4242/"})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1:4242/#token="})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1:4242/x#token=abc"})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1:4242/#token=ABC"})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1:4242/#token=abc&x=1"})", false, std::nullopt},
        {R"({"address":"http://127.0.0.1:4242/#token=)" + std::string(129, 'a') + R"("})", false, std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.answer);
        const auto read = read_instance_answer(c.answer);
        EXPECT_EQ(read.answered, c.answered);
        EXPECT_EQ(read.address, c.address);
    }
}

// Whatever stands at the instance lock's name that is not the application's own file (a link to a
// file of the user's, a dangling link, a folder, a FIFO) is kept aside as it stands and the instance
// starts on a lock file made anew; nothing the entry leads to is created or changed.
TEST(SingleInstanceLock, AnEntryAtTheLockNameIsKeptAsideAndTheInstanceStarts) {
    TempDir dir;
    const auto folder = dir.path() / "runtime";
    const auto lock = folder / "instance.lock";
    const auto aside = folder / "instance.invalid.lock";
    const auto notes = dir.path() / "notes.txt";
    // The helper gets two paths: notes exists and must keep its text, while made.txt must not
    // exist afterwards, even if an entry points to it.
    const auto cases = quillfern::test::planted_entries(notes, dir.path() / "made.txt");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove_all(folder);
        std::filesystem::create_directories(folder);
        write_text(notes, "mine");
        c.place(lock);
        // symlink_status looks at the entry itself and not at what it leads to, so a link is
        // remembered as a link and can be recognised under its new name.
        const auto placed = std::filesystem::symlink_status(lock).type();
        {
            // The instance is released at the end of this block, before the next round removes the
            // folder.
            auto acquired = SingleInstance::acquire(folder, {{"quillfern"}, "/"});
            ASSERT_TRUE(acquired.has_value()) << acquired.error();
            EXPECT_NE(acquired->guard, nullptr);
            EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(lock)));
            EXPECT_EQ(std::filesystem::symlink_status(aside).type(), placed);
            c.expect_as_placed(aside);
        }
        EXPECT_EQ(quillfern::test::shell::read_text(notes), "mine");
        EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(dir.path() / "made.txt")));
    }
}

// A process of the same user that holds the instance lock and answers on the socket with an address
// of its own: the later launch learns nothing from it.
TEST(SingleInstanceAnswer, AnImpostorOnTheSocketIsNoAnswer) {
    TempDir dir;
    const auto folder = dir.path() / "runtime";
    std::filesystem::create_directories(folder);
    ASSERT_EQ(::chmod(folder.c_str(), 0700), 0);
    const int lock = ::open((folder / "instance.lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(lock, 0);
    // Holding this lock is what makes the folder look occupied: flock belongs to the open file
    // description, so the later acquire cannot get it even within one process and turns to the
    // socket instead.
    ASSERT_EQ(::flock(lock, LOCK_EX | LOCK_NB), 0);
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const auto socket_path = (folder / "instance.sock").string();
    // sun_path is a fixed-size array; the strict comparison leaves room for the terminating null
    // that the copy includes.
    ASSERT_LT(socket_path.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socket_path.c_str(), socket_path.size() + 1);
    ASSERT_EQ(::bind(listener, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
    ASSERT_EQ(::listen(listener, 1), 0);
    // Reads until the launch closes its sending side and only then answers, so the answer follows
    // a complete message. It is well-formed JSON, but its address is not on loopback.
    std::thread impostor([listener] {
        const int client = ::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC);
        if (client < 0) return;
        char buffer[4096];
        while (::recv(client, buffer, sizeof buffer, 0) > 0) {
        }
        const std::string_view answer = R"({"address":"http://203.0.113.9/#token=stolen"})";
        (void)!::send(client, answer.data(), answer.size(), MSG_NOSIGNAL);
        ::close(client);
    });
    auto second = SingleInstance::acquire(folder, {{"quillfern"}, "/"});
    // Joining first keeps the listener open for as long as the thread may still use it.
    impostor.join();
    ::close(listener);
    ::close(lock);
    ASSERT_TRUE(second.has_value()) << second.error();
    // Even with a rejected answer the launch gets no guard, because the lock is held by someone
    // else.
    EXPECT_EQ(second->guard, nullptr);
    EXPECT_FALSE(second->hand_over.answered);
    EXPECT_EQ(second->hand_over.address, std::nullopt);
}

TEST(SingleInstanceGuard, WorksInAFolderWithALongPath) {
    TempDir dir;
    // Two names of 60 characters push the path past the 108 bytes that a Unix socket address can
    // hold on Linux, so the plain path would not fit.
    auto deep = dir.path() / std::string(60, 'a') / std::string(60, 'b');
    auto first = SingleInstance::acquire(deep, {});
    ASSERT_TRUE(first.has_value() && first->guard) << (first ? "" : first.error());
    std::atomic<bool> called{false};
    first->guard->listen([&](SecondaryLaunch) { called = true; });  // the window host: no address
    auto second = SingleInstance::acquire(deep, {{"x"}, "/"});
    ASSERT_TRUE(second.has_value());
    EXPECT_EQ(second->guard, nullptr);
    EXPECT_TRUE(second->hand_over.answered);
    EXPECT_EQ(second->hand_over.address, std::nullopt);
    // The answer can reach the second launch before the handler is called, so the flag is polled,
    // for at most 3000 steps of 10 ms or about 30 seconds.
    for (int i = 0; i < 3000 && !called; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(called);
}

TEST(SingleInstanceGuard, TheRuntimeFolderIsMadePrivateAndTheLockIsNeverGivenUp) {
    // How the runtime folder is found, and what the first and a later launch get.
    struct Case {
        const char* name;
        std::function<bool(const std::filesystem::path&)> prepare;  // false: the case cannot be set up here
        bool first_starts;
        const char* first_error;  // when it does not start
        // A first instance can start without a working socket; it still holds the lock, but later
        // launches get no answer from it.
        bool first_reachable;
    };
    const Case cases[] = {
        {"left open to everyone",
         [](const std::filesystem::path& folder) {
             // chmod sets the mode afterwards because the umask would narrow the one given at
             // creation.
             std::filesystem::create_directories(folder);
             return ::chmod(folder.c_str(), 0777) == 0;
         },
         true, "", true},
        {"another user's",
         [](const std::filesystem::path& folder) {
             std::filesystem::create_directories(folder);
             // Giving a folder away needs root, so that check comes first, and for other users the
             // case is skipped with a message.
             return ::geteuid() == 0 && ::chown(folder.c_str(), 4242, 4242) == 0;
         },
         false, "the runtime folder belongs to another user", false},
        {"a folder where the socket goes",
         [](const std::filesystem::path& folder) { return std::filesystem::create_directories(folder / "instance.sock" / "inside"); },
         true, "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        const auto folder = dir.path() / "runtime";
        if (!c.prepare(folder)) {
            std::fprintf(stderr, "%s: not set up (giving a folder to another user needs root)\n", c.name);
            continue;
        }
        auto first = SingleInstance::acquire(folder, {});
        ASSERT_EQ(first.has_value(), c.first_starts);
        if (!first) {
            EXPECT_EQ(first.error(), c.first_error);
            continue;
        }
        ASSERT_NE(first->guard, nullptr);
        // unreachable must be set just when the socket cannot be used, so the caller can learn of
        // it although the start succeeded.
        EXPECT_EQ(first->unreachable.has_value(), !c.first_reachable);
        // Owner-only access is expected even for the folder opened to everyone above, so acquire
        // has to tighten an existing folder.
        EXPECT_EQ(std::filesystem::status(folder).permissions(), std::filesystem::perms::owner_all);
        first->guard->listen([](SecondaryLaunch) {}, "http://127.0.0.1:4242/#token=abc");

        // While the first lives, a later launch never becomes an instance of its own.
        auto second = SingleInstance::acquire(folder, {{"x"}, "/"});
        ASSERT_TRUE(second.has_value());
        EXPECT_EQ(second->guard, nullptr);
        EXPECT_EQ(second->hand_over.answered, c.first_reachable);
        EXPECT_EQ(second->hand_over.address.has_value(), c.first_reachable);
    }
}

}  // namespace

}  // namespace facilities_test
