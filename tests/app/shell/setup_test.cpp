/*
 * Exercises the start-up hook, from configuring storage to restoring the window, against a fake
 * window and captured log records. Each test builds a context that supplies the data folder, the
 * window and its configuration, runs the hook and then inspects the records, the fake and the
 * registered draft store. Storage paths belong to the process, so the tests share one folder and
 * remain valid in any order. Separate tests cover the size calculation, the random identifiers and
 * the file that holds window geometry.
 */
#include "app/shell/setup.hpp"

#include "app/random_id.hpp"
#include "app/services/feedback_drafts.hpp"

#include "core/shared/storage_paths.hpp"
#include "app/shell/window_state.hpp"
#include "core/shared/log.hpp"
#include "tests/app/shell/shell_test_support.hpp"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace setup_test {

namespace {

namespace qlog = quillfern::core::log;
using namespace quillfern::app::shell;
using quillfern::test::shell::TempDir;
using quillfern::test::shell::write_text;

// Storage paths are set once per process: every set-up in this binary uses the same folder.
const std::filesystem::path& local_data_dir() {
    static TempDir dir;  // removed when the test process ends
    // The path is built once and lives as long as the process, so the returned reference stays
    // valid and every caller sees the same folder.
    static const auto path = dir.path() / "app.quillfern.desktop";
    return path;
}

// Stands in for the main window. Each step can be told to fail, and a failing step returns before
// it records anything, so restored, centred and resized show only what really took effect.
class FakeWindow final : public RestorableWindow {
public:
    double scale = 1.0;
    double width = 1280, height = 800;  // physical
    bool fail_restore = false, fail_scale = false, fail_size = false, fail_resize = false, fail_center = false;
    bool restored = false, centred = false;
    // Empty until set_size succeeds. The size here is logical, whereas inner_size reports physical
    // pixels.
    std::optional<std::pair<double, double>> resized;

    std::expected<void, std::string> restore_state() override {
        if (fail_restore) return std::unexpected(std::string("state unreadable"));
        restored = true;
        return {};
    }
    std::expected<double, std::string> scale_factor() override {
        if (fail_scale) return std::unexpected(std::string("no monitor"));
        return scale;
    }
    std::expected<std::pair<double, double>, std::string> inner_size() override {
        if (fail_size) return std::unexpected(std::string("no size"));
        return std::pair{width, height};
    }
    std::expected<void, std::string> set_size(double w, double h) override {
        if (fail_resize) return std::unexpected(std::string("resize refused"));
        resized = std::pair{w, h};
        return {};
    }
    std::expected<void, std::string> center() override {
        if (fail_center) return std::unexpected(std::string("no monitor"));
        centred = true;
        return {};
    }
};

// Both pointers may be null, meaning there is no window or no configuration for it. The background
// runner is left empty; a test that needs one assigns it afterwards.
SetupContext context_with(FakeWindow* window, const WindowConfig* config = &main_window_config()) {
    return SetupContext{[] { return std::expected<std::filesystem::path, std::string>(local_data_dir()); }, window,
                        config, {}};
}

// The physical size is divided by the scale before it is compared. At 1.5, 1200 x 800 becomes 800
// x 533.3 and is too small for 1000 x 700, while 2000 x 1400 at 2.0 is exactly the minimum and is
// left alone. One short side is enough, as 1600 x 650 and 999 x 2000 show.
TEST(MinimumSizeRecovery, FollowsTheConfiguredMinimum) {
    struct Case {
        double scale, width, height;
        bool recovered;
        double restored_width, restored_height;
    } cases[] = {
        {1.0, 800, 600, true, 800, 600},
        {1.0, 1600, 650, true, 1600, 650},
        {1.5, 1200, 800, true, 800, 800 / 1.5},
        {1.0, 1280, 800, false, 0, 0},
        {1.0, 1000, 700, false, 0, 0},
        {2.0, 2000, 1400, false, 0, 0},
        {1.0, 999, 2000, true, 999, 2000},
    };
    for (const auto& test : cases) {
        auto recovery = minimum_size_recovery(test.scale, test.width, test.height, 1000, 700);
        ASSERT_EQ(recovery.has_value(), test.recovered) << test.width << "x" << test.height << "@" << test.scale;
        // Where no recovery is expected the restored sizes in the table are mere fillers, so the
        // comparison below is skipped.
        if (!recovery) continue;
        EXPECT_DOUBLE_EQ(recovery->restored_width, test.restored_width);
        EXPECT_DOUBLE_EQ(recovery->restored_height, test.restored_height);
        EXPECT_EQ(recovery->target_width, 1000);  // with both minimums the target is always the minimum
        EXPECT_EQ(recovery->target_height, 700);
    }
    // A dimension without a minimum keeps its value.
    auto width_only = minimum_size_recovery(1.0, 800, 300, 1000, std::nullopt);
    // Width 800 is below 1000 and triggers the recovery; height 300 has no minimum and passes
    // through unchanged.
    ASSERT_TRUE(width_only.has_value());
    EXPECT_EQ(width_only->target_height, 300);
    // Without any minimum no window counts as too small, not even 10 x 10.
    EXPECT_FALSE(minimum_size_recovery(1.0, 10, 10, std::nullopt, std::nullopt).has_value());
}

TEST(Setup, ConfiguresStorageAndLogsTheStart) {
    qlog::ScopedCapture capture;
    FakeWindow window;
    ASSERT_TRUE(run_setup(context_with(&window)).has_value());
    auto dirs = quillfern::core::shared::storage_paths::configured();
    ASSERT_TRUE(dirs.has_value());
    EXPECT_EQ(dirs->get().data(), local_data_dir() / "data");
    EXPECT_EQ(dirs->get().cache(), local_data_dir() / "cache");
    EXPECT_EQ(dirs->get().runtime(), local_data_dir() / "runtime");
    EXPECT_EQ(capture.sink().matching("application_started"),
              std::vector<std::string>{"application_started version=1.0.8 distribution=installed"});
    EXPECT_TRUE(window.restored);
    EXPECT_FALSE(window.resized.has_value());  // 1280 x 800 is not too small
    // A window that restores cleanly and is large enough leaves no window record at all.
    EXPECT_TRUE(capture.sink().matching("window_state").empty());
    // Running it again with the same folder is harmless.
    EXPECT_TRUE(run_setup(context_with(&window)).has_value());
}

TEST(Setup, RegistersThisRunsFeedbackDraftsAndStartsTheStaleDraftRemoval) {
    namespace feedback = quillfern::app::services::feedback;
    qlog::ScopedCapture capture;
    FakeWindow window;
    // Collects the background jobs instead of running them, so the test decides when the removal
    // happens. The jobs are move-only and therefore have to be moved into the list.
    std::vector<std::move_only_function<void()>> started;
    auto context = context_with(&window);
    context.run_in_background = [&](std::move_only_function<void()> job) { started.push_back(std::move(job)); };
    ASSERT_TRUE(run_setup(context).has_value());

    auto store = feedback::registered_draft_store();
    ASSERT_TRUE(store.has_value());
    const auto session = store->session_directory();
    EXPECT_EQ(session.parent_path(), local_data_dir() / "feedback-drafts");
    // The name must be a version 4 UUID: the third group starts with 4 and the fourth with 8, 9, a
    // or b.
    EXPECT_TRUE(std::regex_match(session.filename().string(),
                                 std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")))
        << session;
    EXPECT_FALSE(std::filesystem::exists(session));  // created when an attachment is staged

    // A copy shares the attachment table.
    auto copy = *store;
    {
        // The surrounding block drops this lock before the original store locks the same table
        // below.
        auto table = copy.table().lock();
        ASSERT_TRUE(table.has_value());
        (*table)->emplace("token", feedback::StagedFeedbackAttachment{{"token", "a.png", "image/png", 3}, session / "token.bin"});
    }
    EXPECT_EQ((*store->table().lock())->count("token"), 1u);

    // The removal runs in the background, after the hook; without a drafts folder it has nothing to say.
    ASSERT_EQ(started.size(), 1u);
    // Checked before and after the job runs: the hook itself must only queue the removal, and the
    // job must stay silent when there is nothing to remove.
    EXPECT_TRUE(capture.sink().matching("feedback_stale_draft_cleanup").empty());
    started.front()();
    EXPECT_TRUE(capture.sink().matching("feedback_stale_draft_cleanup").empty());

    // Each run has its own session directory.
    ASSERT_TRUE(run_setup(context).has_value());
    // Running the hook again replaces the registered store, so the directory noted earlier no
    // longer matches.
    EXPECT_NE(feedback::registered_draft_store()->session_directory(), session);
}

TEST(RandomUuid, IsVersion4AndDistinct) {
    std::set<std::string> seen;
    for (int i = 0; i < 200; ++i) {
        auto id = quillfern::app::random_uuid_v4();
        // 32 hexadecimal digits and 4 hyphens make 36 characters. Counted from 0, position 14
        // holds the version and position 19 the variant.
        ASSERT_EQ(id.size(), 36u);
        EXPECT_EQ(id[14], '4');
        EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos) << id;
        EXPECT_TRUE(seen.insert(id).second);
    }
}

// The record gives the logical size found before the recovery, so 1200 x 800 at 1.5 is logged as
// 800 x 533.3333333333334. The window is then asked for the minimum in logical units, whatever the
// scale, and centred.
TEST(Setup, RecoversATooSmallWindowAndCentresIt) {
    struct Case {
        double scale, width, height;
        const char* record;
    } cases[] = {
        {1.0, 800, 600,
         "window_state_size_recovered label=main restored_width=800 restored_height=600 minimum_width=1000 "
         "minimum_height=700"},
        {1.0, 1600, 650,
         "window_state_size_recovered label=main restored_width=1600 restored_height=650 minimum_width=1000 "
         "minimum_height=700"},
        {1.5, 1200, 800,
         "window_state_size_recovered label=main restored_width=800 restored_height=533.3333333333334 "
         "minimum_width=1000 minimum_height=700"},
    };
    for (const auto& test : cases) {
        qlog::ScopedCapture capture;
        FakeWindow window;
        window.scale = test.scale;
        window.width = test.width;
        window.height = test.height;
        ASSERT_TRUE(run_setup(context_with(&window)).has_value());
        EXPECT_EQ(capture.sink().matching("window_state_size_recovered"), std::vector<std::string>{test.record});
        ASSERT_TRUE(window.resized.has_value());
        EXPECT_EQ(*window.resized, (std::pair<double, double>{1000, 700}));
        EXPECT_TRUE(window.centred);
    }
}

TEST(Setup, WindowStepFailuresAreLoggedAndStartUpGoesOn) {
    struct Case {
        const char* name;
        // Prepares the fake so that the hook gets as far as the step under test. The resize and
        // centre cases also narrow the window to 640, because the default 1280 x 800 needs no
        // recovery and neither step would be reached.
        std::function<void(FakeWindow&)> arrange;
        const char* record;
    } cases[] = {
        {"restore", [](FakeWindow& w) { w.fail_restore = true; }, "window_state_restore_failed label=main error=state unreadable"},
        {"scale", [](FakeWindow& w) { w.fail_scale = true; }, "window_state_validation_skipped reason=scale_factor_unavailable error=no monitor"},
        {"size", [](FakeWindow& w) { w.fail_size = true; }, "window_state_validation_skipped reason=window_size_unavailable error=no size"},
        {"resize", [](FakeWindow& w) { w.width = 640; w.fail_resize = true; }, "window_state_size_recovery_failed label=main error=resize refused"},
        {"centre", [](FakeWindow& w) { w.width = 640; w.fail_center = true; }, "window_state_center_recovery_failed label=main error=no monitor"},
    };
    for (const auto& test : cases) {
        SCOPED_TRACE(test.name);
        qlog::ScopedCapture capture;
        FakeWindow window;
        test.arrange(window);
        // The hook must succeed in every case: trouble with the window is worth a warning but
        // never prevents the start.
        ASSERT_TRUE(run_setup(context_with(&window)).has_value());
        bool found = false;
        for (const auto& record : capture.sink().records())
            if (record.message == test.record && record.level == qlog::Level::Warn && record.target == "quillfern_lib")
                found = true;
        EXPECT_TRUE(found) << test.record;
    }
    {
        qlog::ScopedCapture capture;
        ASSERT_TRUE(run_setup(context_with(nullptr)).has_value());
        // Comparing the complete list shows that, without a window, the later size check is
        // skipped without a record of its own.
        EXPECT_EQ(capture.sink().matching("window_state"),
                  std::vector<std::string>{"window_state_restore_skipped reason=main_window_missing"});
    }
    {
        qlog::ScopedCapture capture;
        FakeWindow window;
        // Far too narrow on purpose: without a configuration there is no minimum to compare with,
        // so even this width must not cause a resize.
        window.width = 10;
        ASSERT_TRUE(run_setup(context_with(&window, nullptr)).has_value());
        EXPECT_EQ(capture.sink().matching("window_state"),
                  std::vector<std::string>{"window_state_validation_skipped reason=main_window_config_missing"});
        EXPECT_FALSE(window.resized.has_value());
    }
}

TEST(Setup, InfoDisabledSkipsTheStartRecordOnly) {
    qlog::ScopedCapture capture;
    // The threshold is global to the log, so it is put back straight after the run and before the
    // first fatal assertion, which would leave the function and carry the raised level into later
    // tests.
    qlog::set_threshold(qlog::Level::Warn);
    FakeWindow window;
    window.width = 640;
    auto done = run_setup(context_with(&window));
    qlog::set_threshold(qlog::Level::Info);
    ASSERT_TRUE(done.has_value());
    EXPECT_TRUE(capture.sink().matching("application_started").empty());
    // The recovery record still gets through, so the raised threshold silences the start record
    // without skipping the window steps.
    EXPECT_EQ(capture.sink().matching("window_state_size_recovered").size(), 1u);
}

// Unlike window trouble, a storage failure makes the hook fail, and the start record is written
// only once all the storage steps have succeeded. That is why the count stays at 1 through three
// failing runs and a successful one.
TEST(Setup, StorageFailuresFailTheHook) {
    qlog::ScopedCapture capture;
    SetupContext unresolved{[] { return std::expected<std::filesystem::path, std::string>(std::unexpected("no folder")); },
                            nullptr, &main_window_config(), {}};
    auto failed = run_setup(unresolved);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "no folder");
    EXPECT_EQ(setup_failure_message(failed.error()),
              "Failed to setup app: error encountered during setup hook: no folder");
    SetupContext other{[] { return std::expected<std::filesystem::path, std::string>(local_data_dir() / "other"); },
                       nullptr, &main_window_config(), {}};
    // Configures the shared folder first, so the conflict below also arises when this test runs
    // alone in its process.
    ASSERT_TRUE(run_setup(context_with(nullptr)).has_value());
    auto reconfigured = run_setup(other);
    ASSERT_FALSE(reconfigured.has_value());
    EXPECT_EQ(reconfigured.error(), "application storage paths are already configured");
    EXPECT_TRUE(capture.sink().matching("application_started").size() == 1u);  // only the successful run

    // The third resolution, for the feedback drafts, fails the hook too.
    int calls = 0;
    // The counter lets the first two resolutions succeed and fails the third, which puts the
    // failure after the paths have been configured but before the start is logged.
    SetupContext third_fails{[&calls]() -> std::expected<std::filesystem::path, std::string> {
                                 if (++calls == 3) return std::unexpected(std::string("gone"));
                                 return local_data_dir();
                             },
                             nullptr, &main_window_config(), {}};
    auto drafts_failed = run_setup(third_fails);
    ASSERT_FALSE(drafts_failed.has_value());
    EXPECT_EQ(drafts_failed.error(), "gone");
    EXPECT_EQ(capture.sink().matching("application_started").size(), 1u);
}

// An earlier test in the same process may already have configured the paths. The expected message
// is still the one about absolute paths, so that check has to come before the one for a repeated
// configuration.
TEST(Setup, RelativeRootsFailWithTheStorageMessage) {
    SetupContext relative{[] { return std::expected<std::filesystem::path, std::string>(std::filesystem::path("rel")); },
                          nullptr, &main_window_config(), {}};
    auto failed = run_setup(relative);
    ASSERT_FALSE(failed.has_value());
    EXPECT_EQ(failed.error(), "application data directory must be absolute");
}

TEST(WindowStateFile, KeepsEveryWindowAndSkipsBrokenEntries) {
    TempDir dir;
    const auto file = dir.path() / ".window-state.json";
    // A file that does not exist yet is an empty set of windows, not an error.
    EXPECT_TRUE(load_window_states(file)->empty());
    ASSERT_TRUE(save_window_state(file, "main", WindowGeometry{1600, 900, 10, 20, true}).has_value());
    // Saving one window must keep the entries of the others, so the file is read and merged
    // instead of being overwritten.
    ASSERT_TRUE(save_window_state(file, "other", WindowGeometry{300, 200, std::nullopt, std::nullopt, false}).has_value());
    auto states = load_window_states(file);
    ASSERT_TRUE(states.has_value());
    ASSERT_EQ(states->size(), 2u);
    EXPECT_EQ(states->at("main").width, 1600);
    EXPECT_EQ(states->at("main").x, 10);
    EXPECT_TRUE(states->at("main").maximized);
    EXPECT_FALSE(states->at("other").x.has_value());

    // A negative width invalidates only its own entry. The second entry has x but no y, so its
    // size is kept and its position dropped.
    write_text(file, R"({"main": {"width": -5, "height": 10}, "ok": {"width": 5, "height": 6, "x": 1}})");
    states = load_window_states(file);
    ASSERT_TRUE(states.has_value());
    EXPECT_EQ(states->count("main"), 0u);
    EXPECT_FALSE(states->at("ok").x.has_value());  // a half position is no position
    write_text(file, "garbage");
    // Text that cannot be parsed is an error when loading, unlike a missing file, yet it must not
    // block the next save.
    EXPECT_FALSE(load_window_states(file).has_value());
    EXPECT_TRUE(save_window_state(file, "main", WindowGeometry{1000, 700, std::nullopt, std::nullopt, false}).has_value());  // replaces the damage
}

}  // namespace

}  // namespace setup_test
