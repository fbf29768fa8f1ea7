// The window host in this process, under a virtual display: the page loads from the custom scheme and
// reaches commands, facilities and events. Without a display the test runs itself again under xvfb-run.
#include "app/shell/window_host.hpp"

#include "app/shell/facilities.hpp"
#include "app/shell/kv_store.hpp"
#include "app/shell/request_router.hpp"
#include "core/shared/log.hpp"
#include "tests/app/shell/shell_test_support.hpp"
#include "tests/support/screen_image.hpp"

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace window_host_test {

namespace {

namespace qlog = quillfern::core::log;
using namespace quillfern::app;
using namespace quillfern::app::shell;
using namespace std::chrono_literals;
using quillfern::test::shell::ChildProcess;
using quillfern::test::shell::StubBridge;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::TestAssets;

// Present in the environment only for the run that the test starts itself. It tells the two halves
// of the test apart and keeps the inner run from starting another one.
constexpr const char* inner_marker = "QUILLFERN_WINDOW_PAGE_TEST";

// Served as app.js and run inside the web view. The page has no direct way to reach the test, so
// each step reports through shell/log.write and the test reads those lines from its log capture.
// The steps are awaited one after another, so page_ready is logged last and means that all of them
// ran. An exception logs page_failed instead, and page_ready then does not come.
const char* page_script = R"JS(
(async () => {
  const q = window.__QUILLFERN__;
  const post = (path, body, token) => fetch("quillfern://app/" + path, {
    method: "POST", headers: {"x-quillfern-token": token ?? q.token, "content-type": "application/json"}, body});
  const log = (message) => post("shell/log.write", JSON.stringify({level: "info", message}));
  window.__quillfernEvent = (name, payload) => { log("page_event name=" + name + " value=" + payload.value); };
  try {
    const ok = await post("ipc/ping", '{"a":1}');
    await log("page_command status=" + ok.status + " body=" + (await ok.text()));
    const refused = await post("ipc/ping", "{}", "wrong");
    await log("page_unauthorized status=" + refused.status);
    const failed = await post("ipc/fail", "{}");
    await log("page_command_error status=" + failed.status + " kind=" + failed.headers.get("x-quillfern-error"));
    const acl = await post("shell/window.set_size", "{}");
    await log("page_acl status=" + acl.status + " text=" + (await acl.text()));
    const shown = await post("shell/window.show", "{}");
    await log("page_show status=" + shown.status);
    // Nothing outside the application is ever shown in the web view.
    window.location.assign("https://example.invalid/");
    await new Promise((resolve) => setTimeout(resolve, 500));
    await log("page_stayed href=" + location.href);
    await log("page_ready host=" + q.host + " frozen=" + Object.isFrozen(q));
  } catch (error) {
    await log("page_failed " + error);
  }
})();
)JS";

// Polls the captured log every 20 ms until a line with this prefix turns up. Returns false when
// the time is over, so a page that stays silent ends in failed expectations and not in a hang.
bool wait_for(const qlog::CaptureSink& sink, std::string_view prefix, std::chrono::seconds timeout) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < deadline) {
        if (!sink.matching(prefix).empty()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

TEST(WindowHostPage, ReachesCommandsFacilitiesAndEvents) {
    // The outer run checks nothing about the window itself. It starts this same test again under
    // xvfb-run and judges that run by its exit code and output.
    if (!std::getenv(inner_marker)) {
        if (!std::filesystem::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
        TempDir home;
        std::map<std::string, std::string> env{{"HOME", home.path().string()}, {inner_marker, "1"}};
        if (const char* path = std::getenv("PATH")) env["PATH"] = path;
        // The link is resolved here because /proc/self/exe names whichever process opens it, which
        // under xvfb-run would no longer be this test. The filter limits the inner run to this one
        // test, which the count of passed tests below relies on.
        ChildProcess inner("/usr/bin/xvfb-run",
                           quillfern::test::shell::xvfb_run_arguments(
                               {std::filesystem::read_symlink("/proc/self/exe").string(),
                                "--gtest_filter=WindowHostPage.ReachesCommandsFacilitiesAndEvents"}),
                           env);
        auto code = inner.wait(240s);
        ASSERT_TRUE(code.has_value()) << "the run under xvfb-run did not end";
        EXPECT_EQ(*code, 0) << inner.stdout_text() << inner.stderr_text();
        // Exit code 0 is not enough: GoogleTest also returns it when the test was skipped or the
        // filter matched nothing. Both print a passed count of 0, so this line tells a real pass
        // from an inner run that found no display.
        EXPECT_NE(inner.stdout_text().find("[  PASSED  ] 1 test"), std::string::npos) << inner.stdout_text();
        return;
    }
    if (!WindowHost::initialise_display()) GTEST_SKIP() << "no display";
    qlog::ScopedCapture capture;
    TempDir dir;
    TestAssets assets;
    assets.add("index.html", "text/html; charset=utf-8",
               "<!doctype html><html><head><script src=\"app.js\"></script></head><body>page</body></html>");
    assets.add("app.js", "text/javascript; charset=utf-8", page_script);
    auto catalog = std::make_shared<AssetCatalog>(assets.table());
    auto bridge = std::make_shared<StubBridge>();
    // The two kinds of answer the page asks for: Ok reaches it as status 200 with this body,
    // CommandError as status 500 with "command" in the x-quillfern-error header.
    bridge->answers["ping"] = {bridge::BridgeResponse::Kind::Ok, R"({"pong":true})"};
    bridge->answers["fail"] = {bridge::BridgeResponse::Kind::CommandError, R"({"code":"operationFailed"})"};
    auto events = std::make_shared<ShellEvents>(bridge);
    // The host and the router must get the same token, since the page sends back the one it finds
    // in window.__QUILLFERN__ and a wrong one is answered with 401.
    const auto token = generate_session_token();
    WindowHost host(catalog, events, token, dir.path() / ".window-state.json");
    // The facilities need the window port of the host, so the host is built first and gets its
    // router afterwards. Both must be done before run, when the page starts to send requests.
    auto facilities = std::make_shared<ShellFacilities>(FacilityContext{
        host.window_port(), nullptr, std::make_shared<KeyValueStore>(dir.path()), std::make_shared<Updater>(UpdaterConfig{}),
        events});
    host.set_router(std::make_shared<RequestRouter>(bridge, facilities, token));

    // host.run keeps this thread until quit is called, so the waiting happens on a second one.
    // quit is reached whether or not the lines arrived, which lets run return after a failed page
    // too.
    std::thread driver([&] {
        if (wait_for(capture.sink(), "page_ready", 90s)) {
            // The page set its event handler before its first request, so it is in place by
            // page_ready. The payload {"value":7} comes back as "page_event name=analysis-progress
            // value=7", and the wait gives that log request time to arrive before the host quits.
            bridge->emit("analysis-progress", R"({"value":7})");
            wait_for(capture.sink(), "page_event", 30s);
        }
        host.quit();
    });
    auto ended = host.run([](RestorableWindow* window) -> std::expected<void, std::string> {
        if (!window) return std::unexpected(std::string("no window"));
        return {};
    });
    // The driver uses locals of this test by reference, and destroying a thread that was not
    // joined ends the process. The join therefore comes before the first ASSERT, which may return
    // early.
    driver.join();
    ASSERT_TRUE(ended.has_value());
    const auto& sink = capture.sink();
    // GoogleTest evaluates the streamed message only when the check fails, so front() is not
    // called on an empty list.
    EXPECT_TRUE(sink.matching("page_failed").empty()) << sink.matching("page_failed").front();
    // The space at the end of the prefix keeps out the page_command_error line, which starts with
    // the same letters. Comparing whole vectors also demands that the line was logged exactly
    // once.
    EXPECT_EQ(sink.matching("page_command "), std::vector<std::string>{"page_command status=200 body={\"pong\":true}"});
    EXPECT_EQ(sink.matching("page_unauthorized"), std::vector<std::string>{"page_unauthorized status=401"});
    EXPECT_EQ(sink.matching("page_command_error"), std::vector<std::string>{"page_command_error status=500 kind=command"});
    // The request carried the right token, so it is the command name that is refused here: 400
    // with a reason, not 401.
    EXPECT_EQ(sink.matching("page_acl"),
              std::vector<std::string>{"page_acl status=400 text=Command window.set_size not allowed by ACL"});
    EXPECT_EQ(sink.matching("page_show"), std::vector<std::string>{"page_show status=200"});
    EXPECT_EQ(sink.matching("page_stayed"), std::vector<std::string>{"page_stayed href=quillfern://app/index.html"});
    EXPECT_EQ(sink.matching("page_ready"), std::vector<std::string>{"page_ready host=window frozen=true"});
    EXPECT_EQ(sink.matching("page_event"), std::vector<std::string>{"page_event name=analysis-progress value=7"});
    auto requests = bridge->requests();
    ASSERT_FALSE(requests.empty());
    // The ping was the first command the page sent to the bridge. Its body arrives unchanged,
    // while the session token has been taken out of the headers.
    EXPECT_EQ(requests[0].body, R"({"a":1})");
    EXPECT_EQ(requests[0].headers.count("x-quillfern-token"), 0u);
}

// The real application under a virtual screen larger than its window: the main window opens at
// 1280 x 800, centred, and once the UI has asked to be shown a screenshot of the screen holds the
// page. The screenshot is kept as a test artifact (build/e2e-artifacts/window-host.png).
TEST(WindowHostScreen, TheMainWindowOpensAt1280x800AndShowsThePage) {
    if (!std::filesystem::exists("/usr/bin/xvfb-run")) GTEST_SKIP() << "xvfb-run is not installed";
    constexpr int screen_width = 1600, screen_height = 1000;
    TempDir run;
    const auto framebuffer_dir = run.path() / "framebuffer";
    std::filesystem::create_directories(framebuffer_dir);
    const auto stop_file = run.path() / "stop";

    auto env = quillfern::test::shell::sandbox_environment(run.path() / "home");  // a sandbox machine
    env["QUILLFERN_SHELL_HOST"] = "window";
    env["QUILLFERN_UPDATE_BASE_URL"] = "";  // no update service
    env["QUILLFERN_STOP_FILE"] = stop_file.string();
    // The application runs until the test has its screenshot, then ends on SIGTERM (xvfb-run itself is
    // not interrupted, so it takes the server down).
    const std::string script =
        "\"$0\" & pid=$!; "
        "for i in $(seq 1 900); do [ -e \"$QUILLFERN_STOP_FILE\" ] && break; sleep 0.2; done; "
        "kill -TERM $pid; wait $pid";
    // With sh -c the first word after the script becomes $0, here the application. The loop gives
    // up after 900 x 0.2 s = 180 s, so the application ends even if the stop file is not written,
    // and the last wait makes its exit status that of the script. The -br option gives a black
    // root window, which the search for the window below depends on, and -fbdir makes Xvfb keep
    // its screen in a file there.
    ChildProcess process(
        "/usr/bin/xvfb-run",
        quillfern::test::shell::xvfb_run_arguments(
            {"/bin/sh", "-c", script, quillfern::test::shell::quillfern_executable().string()},
            "-screen 0 " + std::to_string(screen_width) + "x" + std::to_string(screen_height) + "x24 -br -fbdir " +
                framebuffer_dir.string()),
        env);
    auto stop = [&] { std::ofstream(stop_file) << "stop"; };

    const bool shown = process.wait_for_output("main_window_shown", 60s);
    // The page paints after it asked to be shown: wait until the window's area holds more than a few
    // colours (a blank window does not) and the picture has settled (no animation or layout running).
    std::optional<quillfern::tests::RgbImage> screen;
    std::optional<quillfern::tests::Rectangle> window;
    // Empty at first, so the first picture cannot count as settled: at least two equal reads, 500
    // ms apart, are needed.
    std::vector<std::uint32_t> previous;
    // The waits add up to 60 s for the start, 30 s here and 20 s for the end, 110 s in all.
    const auto deadline = std::chrono::steady_clock::now() + 30s;  // all within CTest's 120 s per test
    while (shown && std::chrono::steady_clock::now() < deadline) {
        screen = quillfern::tests::read_xwd_image(framebuffer_dir / "Xvfb_screen0");
        window = screen ? quillfern::tests::content_bounds(*screen, 0x000000) : std::nullopt;
        if (window && window->width == 1280 && window->height == 800 &&
            quillfern::tests::distinct_colours(*screen, *window) >= 16 && screen->pixels == previous)
            break;
        if (screen) previous = screen->pixels;
        std::this_thread::sleep_for(500ms);
    }
    // Also written when the loop ran out of time, so that a failed run leaves a picture to look
    // at.
    if (screen) {
        const auto artifacts = quillfern::test::shell::quillfern_executable().parent_path().parent_path() / "e2e-artifacts";
        EXPECT_TRUE(quillfern::tests::write_png(artifacts / "window-host.png", *screen));
    }
    // Comes before the assertions, because a failed ASSERT returns at once and would leave the
    // application running until the script gives up.
    stop();
    auto code = process.wait(20s);

    ASSERT_TRUE(shown) << process.stdout_text() << process.stderr_text();
    ASSERT_TRUE(screen.has_value()) << "no framebuffer image";
    ASSERT_TRUE(window.has_value()) << "the screen is empty";
    EXPECT_EQ(window->width, 1280);
    EXPECT_EQ(window->height, 800);
    // On the 1600 x 1000 screen this is x = 160 and y = 100.
    EXPECT_EQ(window->x, (screen_width - 1280) / 2);  // centred
    EXPECT_EQ(window->y, (screen_height - 800) / 2);
    EXPECT_GE(quillfern::tests::distinct_colours(*screen, *window), 16u);
    ASSERT_TRUE(code.has_value());
    EXPECT_EQ(*code, 0) << process.stderr_text();
}

}  // namespace

}  // namespace window_host_test
