#include "core/cleanup/scan/root_task_measurement.hpp"
#include "core/cleanup/rule_execution/matched_size.hpp"
#include "core/cleanup/scan/scheduler.hpp"
#include "core/storage/deletion_guard.hpp"

#include "core/shared/log.hpp"
#include "tests/support/windows_ports.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <mutex>

namespace quillfern::core::cleanup::scan::root_task_measurement_test {
namespace {

using filesystem::WindowsPath;
using platform::win32::emulated::FaultRule;
using rules::CleanupMatcherKind;
using rules::RuleCategory;
using rules::scan_plan::ScanPlan;
using shared::progress::OperationProgress;
using shared::progress::ScanProgressReporter;

CompiledCleanupRule rule(std::string id, RuleCategory category, std::vector<WindowsPath> roots,
                         CleanupMatcherKind kind = CleanupMatcherKind::All) {
    CompiledCleanupRule out;
    out.id = std::move(id);
    out.category = category;
    out.roots = std::move(roots);
    out.matcher.kind = kind;
    if (kind == CleanupMatcherKind::NameGlob) out.matcher.values = {"*.tmp"};
    return out;
}

ScanPlan plan_of(std::vector<CompiledCleanupRule> rules) {
    const std::vector<bool> applicable(rules.size(), true);
    auto plan = rules::scan_plan::compile(std::move(rules), applicable, {WindowsPath("C:\\")});
    EXPECT_TRUE(plan) << plan.error();
    return std::move(*plan);
}

void set_mtime(const std::filesystem::path& path, std::int64_t unix_seconds) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::from_sys(std::chrono::sys_seconds(std::chrono::seconds(unix_seconds))));
}

struct Recorded {
    std::mutex mutex;
    std::vector<OperationProgress> payloads;
};

struct Fixture : ::testing::Test {
    tests::SandboxMachine machine;
    std::shared_ptr<filesystem::FileSystem> files = filesystem::file_system();
    MeasurementServices services{quillfern::tests::windows_ports().scans, *files};
    std::shared_ptr<Recorded> recorded = std::make_shared<Recorded>();
    ScanProgressReporter reporter{[r = recorded](const OperationProgress& p) {
                                      std::lock_guard lock(r->mutex);
                                      r->payloads.push_back(p);
                                  },
                                  7, 10};
    std::stop_source stop;

    TaskMeasurement measure(const ScanPlan& plan, std::size_t task = 0) {
        TaskMeasurement out;
        aggregate_directory(services, plan.root_tasks.at(task), plan.rules, reporter, stop.get_token(), out);
        return out;
    }

    // A cache tree: files in the root and in two children, one file in a nested folder.
    void write_cache(const std::string& root) {
        machine.write_file(root + "\\top.bin", std::string(10, 'a'));
        machine.write_file(root + "\\one\\a.tmp", std::string(100, 'b'));
        machine.write_file(root + "\\one\\deep\\b.dat", std::string(1000, 'c'));
        machine.write_file(root + "\\two\\c.tmp", std::string(10000, 'd'));
        set_mtime(machine.host_path(root + "\\one\\a.tmp"), 1'700'000'000);
        set_mtime(machine.host_path(root + "\\one\\deep\\b.dat"), 1'700'000'500);
        set_mtime(machine.host_path(root + "\\two\\c.tmp"), 1'600'000'000);
        set_mtime(machine.host_path(root + "\\top.bin"), 1'650'000'000);
        machine.make_directory(root + "\\empty");
    }
};

// The sources that counted something (the aggregate also reports empty children).
std::map<std::string, SourceTotals> sorted(const SourceTotalsMap& sources) {
    std::map<std::string, SourceTotals> out;
    for (const auto& [path, totals] : sources)
        if (totals.file_count > 0) out.emplace(path, totals);
    return out;
}

const std::map<std::string, SourceTotals> cache_sources = {
    {"C:\\cache\\top.bin", {10, 1, 1'650'000'000'000, false}},  // a file in the root, not a folder source
    {"C:\\cache\\one", {1100, 2, 1'700'000'500'000, true}},
    {"C:\\cache\\two", {10000, 1, 1'600'000'000'000, true}},
};

TEST_F(Fixture, AWholeRootRuleCountsEveryFileByItsSource) {
    write_cache("C:\\cache");
    const auto plan = plan_of({rule("r", RuleCategory::Browser, {"C:\\cache"})});
    log::ScopedCapture capture;
    log::set_threshold(log::Level::Debug);
    auto out = measure(plan);  // one rule owns the whole root with `all`: the platform aggregate
    log::set_threshold(log::Level::Info);
    ASSERT_EQ(out.totals.size(), 1u);
    EXPECT_EQ(out.totals[0].second, (RuleTotals{11110, 4, 0}));
    EXPECT_EQ(sorted(out.sources_of(0)), cache_sources);  // top.bin, directly in the root, is its own source
    EXPECT_EQ(capture->matching("cleanup_directory_aggregate_finished "),
              (std::vector<std::string>{"cleanup_directory_aggregate_finished strategy=win32-relative-directory-query-resident-files-v1 "
                                        "file_count=4 bytes=11110 skipped_count=0"}));
    EXPECT_TRUE(capture->matching("cleanup_directory_aggregate_fallback ").empty());
    reporter.emit_now(shared::progress::OperationStage::Analyzing, "x");
    std::lock_guard lock(recorded->mutex);
    EXPECT_EQ(recorded->payloads.back().items_scanned, 4u);
    EXPECT_EQ(recorded->payloads.back().bytes_scanned, 11110u);
}

TEST_F(Fixture, AFailedAggregateFallsBackToTheWalkWithTheSameFigures) {
    write_cache("C:\\cache");
    machine.make_symlink("C:\\cache\\two\\link", machine.host_path("C:\\cache\\one").string());
    const auto plan = plan_of({rule("r", RuleCategory::Browser, {"C:\\cache"})});
    log::ScopedCapture capture;
    log::set_threshold(log::Level::Debug);
    auto fast = measure(plan);
    // The aggregate's listing of the root fails once: one warning with the first 12 digits of the
    // digest of its reason, then the walk measures the root.
    machine.faults().add(FaultRule::fail("list_directory_batch", R"(C:\cache)", 5).only(1));
    auto walked = measure(plan);
    log::set_threshold(log::Level::Info);

    EXPECT_EQ(fast.totals_of(0), (RuleTotals{11110, 4, 0}));  // the link is left by design: never followed, not skipped
    EXPECT_EQ(walked.totals_of(0), fast.totals_of(0));
    EXPECT_EQ(sorted(walked.sources_of(0)), sorted(fast.sources_of(0)));
    EXPECT_EQ(sorted(walked.sources_of(0)), cache_sources);
    EXPECT_EQ(capture->matching("cleanup_directory_aggregate_finished ").size(), 1u);  // the first measurement only
    EXPECT_EQ(capture->matching("cleanup_directory_aggregate_fallback "),
              (std::vector<std::string>{"cleanup_directory_aggregate_fallback error_digest=" +
                                        log::error_digest("enumerate directory aggregate root: PermissionDenied", 12)}));
    EXPECT_EQ(log::error_digest("x", 12).size(), 12u);
    reporter.emit_now(shared::progress::OperationStage::Analyzing, "x");
    std::lock_guard lock(recorded->mutex);
    EXPECT_EQ(recorded->payloads.back().items_scanned, 8u);  // both measurements, nothing of the failed aggregate
    EXPECT_EQ(recorded->payloads.back().bytes_scanned, 2 * 11110u);
}

TEST_F(Fixture, ACancelledAggregateRecordsNothingAndTakesItsProgressBack) {
    write_cache("C:\\cache");
    // More entries than the aggregate counts between two progress reports, all in the root, which
    // it lists before any subdirectory: its progress went out before the cancel.
    for (int i = 0; i < 4100; ++i) machine.write_file(fmt::format(R"(C:\cache\f{:04})", i), "ab");
    const auto plan = plan_of({rule("r", RuleCategory::Browser, {"C:\\cache"})});
    machine.faults().add(FaultRule::run("list_directory_batch", R"(C:\cache\two)", [this] { stop.request_stop(); }).only(1));
    auto out = measure(plan);
    EXPECT_TRUE(out.totals.empty());
    EXPECT_TRUE(out.sources.empty());
    {
        std::lock_guard lock(recorded->mutex);
        ASSERT_FALSE(recorded->payloads.empty());
        EXPECT_GT(recorded->payloads.back().items_scanned, 4000u);  // reported while the aggregate ran
    }
    reporter.emit_now(shared::progress::OperationStage::Analyzing, "x");
    std::lock_guard lock(recorded->mutex);
    EXPECT_EQ(recorded->payloads.back().items_scanned, 0u);
    EXPECT_EQ(recorded->payloads.back().bytes_scanned, 0u);
}

TEST_F(Fixture, TheWalkCountsOnlyMatchingFilesAndSkipsWhatItCannotRead) {
    write_cache("C:\\cache");
    machine.make_symlink("C:\\cache\\two\\link", machine.host_path("C:\\cache\\one").string());
    machine.faults().add(FaultRule::fail("list_directory_batch", R"(C:\cache\one\deep)", 5));
    const auto plan = plan_of({rule("tmp", RuleCategory::System, {"C:\\cache"}, CleanupMatcherKind::NameGlob)});
    auto out = measure(plan);
    // a.tmp and c.tmp; the unlistable folder is skipped; the link is left by design, neither
    // measured nor skipped; top.bin matches nothing.
    EXPECT_EQ(out.totals_of(0), (RuleTotals{10100, 2, 1}));
    EXPECT_EQ(sorted(out.sources_of(0)), (std::map<std::string, SourceTotals>{
                                            {"C:\\cache\\one", {100, 1, 1'700'000'000'000, true}},
                                            {"C:\\cache\\two", {10000, 1, 1'600'000'000'000, true}},
                                        }));
}

// Below the home folder a custom rule's matches inside repository metadata are no candidates, nor
// skipped entries: they are not the rule's. A catalogue rule on the same root is held to the
// stricter automatic policy, which keeps the whole developer folder from it.
TEST_F(Fixture, MatchesThePolicyKeepsFromARuleAreNeitherMeasuredNorSkipped) {
    const std::string code = R"(C:\Users\alice\code)";
    machine.write_file(code + R"(\a.tmp)", std::string(10, 'a'));
    machine.write_file(code + R"(\app\.git\objects\b.tmp)", std::string(100, 'b'));
    machine.write_file(code + R"(\app\.HG\c.tmp)", std::string(1000, 'c'));
    machine.write_file(code + R"(\app\d.dat)", "d");
    const std::pair<RuleCategory, RuleTotals> cases[] = {
        {RuleCategory::Custom, RuleTotals{10, 1, 0}},
        {RuleCategory::System, RuleTotals{0, 0, 0}},
    };
    for (const auto& [category, expected] : cases) {
        auto tmp = rule("tmp", category, {WindowsPath(code)}, CleanupMatcherKind::NameGlob);
        tmp.policy_home = WindowsPath(R"(C:\Users\alice)");
        const auto plan = plan_of({tmp});
        EXPECT_EQ(measure(plan).totals_of(0), expected) << static_cast<int>(category);
    }
}

// Under a second letter for the profile, what the execution keeps by identity (the application's
// own folder, the home folder's protected content) is neither offered nor counted, whether the
// root is walked or measured whole, and whether the kept folder is the root itself.
TEST_F(Fixture, WhatTheKeeperKeepsUnderAnotherLetterIsNeitherMeasuredNorSkipped) {
    const std::string profile = R"(C:\Users\alice)";
    const std::string own = profile + R"(\AppData\Local\app.quillfern.desktop)";
    machine.write_file(own + R"(\logs\quillfern.log)", std::string(100, 'l'));
    machine.write_file(own + R"(\cache\x.tmp)", std::string(1000, 'x'));
    machine.write_file(profile + R"(\AppData\Local\Other\b.tmp)", std::string(10, 'b'));
    machine.write_file(profile + R"(\.ssh\id.tmp)", std::string(10000, 'k'));
    const std::string host_profile = machine.host_path(profile).string();
    machine.update_document([&](nlohmann::json& document) {
        document["drives"]["D"] = {{"root", host_profile}, {"fileSystem", "NTFS"}, {"type", "fixed"}, {"label", "Alias"}, {"serial", 7}};
    });
    auto current = filesystem::file_system();  // of the machine that has drive D
    storage::DeletionGuard::Folders folders;
    folders.kept = {WindowsPath(own)};
    folders.personal = {WindowsPath(profile + R"(\.ssh)")};
    const auto keeper = storage::DeletionGuard::take(*current, folders);
    const MeasurementServices with_keeper{quillfern::tests::windows_ports().scans, *current, &keeper};
    struct Case {
        const char* root;
        CleanupMatcherKind kind;
        RuleTotals expected;
    };
    const Case cases[] = {
        {R"(D:\AppData\Local)", CleanupMatcherKind::All, RuleTotals{10, 1, 0}},
        {R"(D:\AppData\Local)", CleanupMatcherKind::NameGlob, RuleTotals{10, 1, 0}},
        {R"(D:\AppData\Local\app.quillfern.desktop)", CleanupMatcherKind::All, RuleTotals{0, 0, 0}},
        {R"(D:\.ssh)", CleanupMatcherKind::NameGlob, RuleTotals{0, 0, 0}},
    };
    for (const auto& c : cases) {
        const auto plan = plan_of({rule("mine", RuleCategory::Custom, {WindowsPath(c.root)}, c.kind)});
        TaskMeasurement out;
        aggregate_directory(with_keeper, plan.root_tasks.at(0), plan.rules, reporter, stop.get_token(), out);
        EXPECT_EQ(out.totals_of(0), c.expected) << c.root << " " << static_cast<int>(c.kind);
    }
}

// A cache holding repository clones, measured whole: the clones' metadata is the rule's where the
// rule's root is a clone-cache root, the metadata directly in that root (the cache is itself a
// working repository) is not, and the walk measures it so; the platform aggregate leaves every
// repository metadata name out elsewhere (a root a variable names, a custom rule). Each agrees with
// the walk. A link is left by design: neither measured nor skipped.
TEST_F(Fixture, AWholeRootMeasureCountsOnlyWhatThePolicyLeavesToTheRule) {
    const std::string root = R"(C:\Users\alice\.cargo\git)";
    machine.write_file(root + R"(\checkouts\dep\1a2b\.git\objects\pack\p.pack)", std::string(3000, 'p'));
    machine.write_file(root + R"(\checkouts\dep\1a2b\sub\.Git)", std::string(30, 'g'));
    machine.write_file(root + R"(\checkouts\dep\1a2b\src\lib.rs)", std::string(500, 's'));
    machine.write_file(root + R"(\.hg)", std::string(7, 'h'));
    machine.write_file(root + R"(\own\history.json)", std::string(40, 'o'));
    machine.write_file(root + R"(\top.bin)", std::string(70, 't'));
    // A link inside the metadata: left where it is, never counted.
    machine.make_symlink(root + R"(\checkouts\dep\1a2b\.git\hooks\pre-commit)", machine.host_path(root + R"(\top.bin)").string());
    auto cache = [&](RuleCategory category, bool clone_cache, bool own_folder, CleanupMatcherKind kind) {
        auto out = rule("dev.cache", category, {WindowsPath(root)}, kind);
        if (kind == CleanupMatcherKind::NameGlob) out.matcher.values = {"*"};
        out.policy_home = WindowsPath(R"(C:\Users\alice)");
        if (clone_cache) out.clone_cache_roots = out.roots;
        if (own_folder) out.application_folders = {WindowsPath(root + R"(\own)")};
        return out;
    };
    struct Case {
        const char* label;
        RuleCategory category;
        bool clone_cache;
        bool own_folder;
        bool aggregate;  // measured by the platform aggregate
        RuleTotals totals;
    };
    const Case cases[] = {
        {"a clone-cache root", RuleCategory::Development, true, false, false, {3640, 5, 0}},
        {"a root a variable names", RuleCategory::Development, false, false, true, {610, 3, 0}},
        {"a custom rule", RuleCategory::Custom, true, false, true, {610, 3, 0}},
        {"a clone-cache root holding the application's folder", RuleCategory::Development, true, true, false, {3600, 4, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        log::ScopedCapture capture;
        log::set_threshold(log::Level::Debug);
        auto whole = measure(plan_of({cache(c.category, c.clone_cache, c.own_folder, CleanupMatcherKind::All)}));
        log::set_threshold(log::Level::Info);
        EXPECT_EQ(capture->matching("cleanup_directory_aggregate_finished ").size(), c.aggregate ? 1u : 0u);
        EXPECT_EQ(whole.totals_of(0), c.totals);
        // The same rule matching every name by pattern, so that the walk measures it.
        auto walked = measure(plan_of({cache(c.category, c.clone_cache, c.own_folder, CleanupMatcherKind::NameGlob)}));
        EXPECT_EQ(walked.totals_of(0), c.totals);
        EXPECT_EQ(sorted(walked.sources_of(0)), sorted(whole.sources_of(0)));
    }
}

// A file with several names frees its space when its last name goes, so the scan offers it once
// when every name lies under the rule root and not at all when a name lies outside, as the run
// measures; each name still counts as a file the rule removes. The aggregate and the walk agree.
TEST_F(Fixture, AFileWithSeveralNamesIsOfferedOnceAndOnlyWhenTheRuleTakesThemAll) {
    struct Case {
        const char* label;
        std::vector<std::string> other_names;  // beside C:\store\a\f.tmp, which holds 1000 bytes
        RuleTotals totals;
    };
    const Case cases[] = {
        {"one name", {}, {1000, 1, 0}},
        {"two names under the root", {R"(C:\store\b\g.tmp)"}, {1000, 2, 0}},
        {"three names under the root, one in the same folder", {R"(C:\store\a\h.tmp)", R"(C:\store\b\g.tmp)"}, {1000, 3, 0}},
        {"a name outside the root", {R"(C:\elsewhere\g.tmp)"}, {0, 1, 0}},
        {"one name under the root and one outside", {R"(C:\store\b\g.tmp)", R"(C:\elsewhere\g.tmp)"}, {0, 2, 0}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        std::filesystem::remove_all(machine.host_path(R"(C:\store)"));
        std::filesystem::remove_all(machine.host_path(R"(C:\elsewhere)"));
        machine.write_file(R"(C:\store\a\f.tmp)", std::string(1000, 'f'));
        for (const auto& name : c.other_names) {
            std::filesystem::create_directories(machine.host_path(name).parent_path());
            std::filesystem::create_hard_link(machine.host_path(R"(C:\store\a\f.tmp)"), machine.host_path(name));
        }
        for (const auto kind : {CleanupMatcherKind::All, CleanupMatcherKind::NameGlob}) {
            auto out = measure(plan_of({rule("store", RuleCategory::Development, {R"(C:\store)"}, kind)}));
            EXPECT_EQ(out.totals_of(0), c.totals) << (kind == CleanupMatcherKind::All ? "aggregate" : "walk");
            std::uint64_t sourced = 0;
            for (const auto& [path, totals] : out.sources_of(0)) sourced += totals.bytes;
            EXPECT_EQ(sourced, c.totals.bytes);
        }
    }
}

// A rule's roots are measured by tasks of their own, perhaps at once: a file with a name in each of
// two roots of one rule (a pack in .cargo\git\db and a crate in .cargo\registry\cache, hard
// links) frees its space when the rule's run takes both, so the scan offers it once, at the last of
// its names met, as the run's own measurement does; a name outside the rule, or under another
// rule, keeps it. The aggregate (with a file directly in a root) and the walk agree.
TEST_F(Fixture, AFileWithANameInEachOfTwoRootsOfARuleIsOfferedOnce) {
    const std::string db = R"(C:\Users\alice\.cargo\git\db)";
    const std::string cache = R"(C:\Users\alice\.cargo\registry\cache)";
    const std::string first = db + R"(\repo\pack.tmp)";
    struct Case {
        const char* label;
        std::vector<std::string> other_names;  // beside `first`, which holds 8,192 bytes
        bool second_rule;                      // the cache is another rule's root
        std::uint64_t offered;                 // by the rule of the db
        std::uint64_t files;
    };
    const Case cases[] = {
        {"a name in each root", {cache + R"(\index\crate.tmp)"}, false, 8192, 2},
        {"a name directly in a root", {cache + R"(\crate.tmp)"}, false, 8192, 2},
        {"two names in one root and one in the other", {db + R"(\other\pack.tmp)", cache + R"(\crate.tmp)"}, false, 8192, 3},
        {"a name outside the rule too", {cache + R"(\crate.tmp)", R"(C:\Users\alice\keep\pack.tmp)"}, false, 0, 2},
        {"the other name under another rule", {cache + R"(\crate.tmp)"}, true, 0, 1},
    };
    for (const auto& c : cases) {
        std::filesystem::remove_all(machine.host_path(R"(C:\Users\alice)"));
        machine.write_file(first, std::string(8192, 'p'));
        for (const auto& name : c.other_names) {
            std::filesystem::create_directories(machine.host_path(name).parent_path());
            std::filesystem::create_hard_link(machine.host_path(first), machine.host_path(name));
        }
        for (const auto kind : {CleanupMatcherKind::All, CleanupMatcherKind::NameGlob}) {
            SCOPED_TRACE(fmt::format("{}, {}", c.label, kind == CleanupMatcherKind::All ? "aggregate" : "walk"));
            const auto plan = c.second_rule ? plan_of({rule("cargo", RuleCategory::Development, {WindowsPath(db)}, kind),
                                                       rule("registry", RuleCategory::Development, {WindowsPath(cache)}, kind)})
                                            : plan_of({rule("cargo", RuleCategory::Development, {WindowsPath(db), WindowsPath(cache)}, kind)});
            RuleNameTallies names;
            const MeasurementServices scan_services{services.scans, *files, nullptr, &names};
            auto outcome = run_scheduler(scan_services, plan, reporter, stop.get_token(), 2);
            ASSERT_TRUE(outcome) << outcome.error();
            EXPECT_EQ(outcome->totals[0], (RuleTotals{c.offered, c.files, 0}));
            std::uint64_t sourced = 0;
            for (const auto& [path, totals] : outcome->sources[0]) sourced += totals.bytes;
            EXPECT_EQ(sourced, c.offered);

            // The run's own measurement before it judges alike.
            const storage::DeletionGuardScope guard(storage::DeletionGuard::take(*files, {}));
            auto measured = rule_execution::measure_rule(*files, plan, 0, nullptr);
            ASSERT_TRUE(measured) << measured.error();
            EXPECT_EQ(measured->bytes, c.offered);
        }
    }
}

TEST_F(Fixture, NestedRootsGoToTheDeepestOwnerAndAMissingRootCountsNothing) {
    write_cache("C:\\cache");
    const auto plan = plan_of({rule("outer", RuleCategory::System, {"C:\\cache"}), rule("inner", RuleCategory::Browser, {"C:\\cache\\one"}),
                               rule("gone", RuleCategory::Browser, {"C:\\missing"})});
    ASSERT_EQ(plan.root_tasks.size(), 2u);
    const std::size_t cache_task = plan.root_tasks[0].root.text() == "C:\\cache" ? 0 : 1;
    auto out = measure(plan, cache_task);
    EXPECT_EQ(out.totals_of(0), (RuleTotals{10010, 2, 0}));
    EXPECT_EQ(out.totals_of(1), (RuleTotals{1100, 2, 0}));
    EXPECT_EQ(sorted(out.sources_of(1)), (std::map<std::string, SourceTotals>{
                                             {"C:\\cache\\one\\a.tmp", {100, 1, 1'700'000'000'000, false}},
                                             {"C:\\cache\\one\\deep", {1000, 1, 1'700'000'500'000, true}},
                                         }));
    auto missing = measure(plan, 1 - cache_task);
    EXPECT_TRUE(missing.totals.empty());
    EXPECT_TRUE(missing.sources.empty());
}

TEST_F(Fixture, ACancelStopsTheWalkBeforeTheNextListing) {
    write_cache("C:\\cache");
    // `all`: the platform aggregate; a name pattern: the walk.
    for (const auto kind : {CleanupMatcherKind::All, CleanupMatcherKind::NameGlob}) {
        SCOPED_TRACE(static_cast<int>(kind));
        stop = std::stop_source();
        const auto plan = plan_of({rule("r", RuleCategory::Browser, {"C:\\cache"}, kind)});
        machine.faults().add(FaultRule::run("list_directory_batch", std::nullopt, [this] { stop.request_stop(); }).only(1));
        auto out = measure(plan);
        EXPECT_TRUE(out.totals.empty());
    }
}

TEST_F(Fixture, SourceKeysAreTheDirectChildrenOfTheRuleRoot) {
    EXPECT_EQ(source_key("C:\\r", "C:\\r\\a\\b\\c.txt").text(), "C:\\r\\a");
    EXPECT_EQ(source_key("C:\\r", "c:\\R\\File.txt").text(), "C:\\r\\File.txt");
    EXPECT_EQ(source_key("C:\\r", "C:\\r").text(), "C:\\r");
    EXPECT_EQ(source_key("C:\\r", "C:\\other\\x").text(), "C:\\r");
}

// ---- scheduler --------------------------------------------------------------------------------

ScanPlan plan_with_tasks(const std::vector<std::string>& task_volumes) {
    ScanPlan plan;
    for (const auto& volume : task_volumes) plan.root_tasks.push_back({.root = volume + "x", .volume = volume, .activations = {}, .boundaries = {}});
    return plan;
}

filesystem::LocalVolume volume(std::string mount, filesystem::StorageDeviceClass device, std::uint64_t limit) {
    filesystem::LocalVolume out;
    out.mount_point = std::move(mount);
    out.device_class = device;
    out.worker_hint = limit;
    return out;
}

TEST(Scheduler, WorkerCountsAndDeviceClassText) {
    using D = filesystem::StorageDeviceClass;
    const std::vector<filesystem::LocalVolume> volumes = {volume("C:\\", D::SolidState, 4), volume("D:\\", D::Rotational, 2),
                                                          volume("E:\\", D::Removable, 1), volume("N:\\", D::Network, 1)};
    struct Case {
        std::vector<std::string> tasks;
        std::size_t budget;
        std::vector<filesystem::LocalVolume> volumes;
        SchedulerConfiguration expected;
    };
    const Case cases[] = {
        {{}, 4, volumes, {1, "unknown"}},
        {{"C:\\", "C:\\", "C:\\", "C:\\", "C:\\"}, 4, volumes, {4, "solid_state"}},
        {{"C:\\", "c:\\"}, 4, volumes, {2, "solid_state"}},
        {{"C:\\", "C:\\", "C:\\"}, 2, volumes, {2, "solid_state"}},
        {{"C:\\", "C:\\", "C:\\"}, 0, volumes, {1, "solid_state"}},
        {{"D:\\", "C:\\", "C:\\", "D:\\"}, 4, volumes, {2, "solid_state,rotational"}},
        {{"C:\\", "C:\\", "N:\\"}, 4, volumes, {1, "solid_state,network"}},
        {{"N:\\", "E:\\", "D:\\", "C:\\"}, 4, volumes, {1, "solid_state,rotational,removable,network"}},
        {{"C:\\", "C:\\", "Z:\\"}, 4, volumes, {1, "solid_state,unknown"}},
        {{"C:\\", "C:\\"}, 4, {}, {1, "unknown"}},  // the volume listing failed
    };
    for (const auto& c : cases) {
        EXPECT_EQ(configure_scheduler(plan_with_tasks(c.tasks), c.volumes, c.budget), c.expected)
            << c.tasks.size() << " tasks, budget " << c.budget;
    }
}

TEST_F(Fixture, TheSchedulerMergesTasksAndCompletesARuleAfterItsLastTask) {
    for (const auto* root : {"C:\\a", "C:\\b", "C:\\c"}) write_cache(root);
    const auto plan = plan_of({rule("three", RuleCategory::Browser, {"C:\\a", "C:\\b", "C:\\c"}),
                               rule("one", RuleCategory::System, {"C:\\b\\two"})});
    ASSERT_EQ(plan.root_tasks.size(), 3u);
    auto outcome = run_scheduler(services, plan, reporter, stop.get_token(), 4);
    ASSERT_TRUE(outcome) << outcome.error();
    EXPECT_EQ(outcome->totals[0], (RuleTotals{3 * 11110 - 10000, 11, 0}));
    EXPECT_EQ(outcome->totals[1], (RuleTotals{10000, 1, 0}));
    EXPECT_EQ(sorted(outcome->sources[0]).size(), 8u);  // top.bin, one and two per root, less b\two
    EXPECT_EQ(sorted(outcome->sources[1]).size(), 1u);
    reporter.emit_now(shared::progress::OperationStage::Analyzing, "end");
    std::lock_guard lock(recorded->mutex);
    EXPECT_EQ(recorded->payloads.back().completed_steps, 2u);
    EXPECT_EQ(recorded->payloads.back().found_bytes, 3 * 11110u);
    EXPECT_EQ(recorded->payloads.back().found_items, 2u);
}

TEST_F(Fixture, ACancelledRunFailsAsScanCancelled) {
    write_cache("C:\\a");
    const auto plan = plan_of({rule("r", RuleCategory::Browser, {"C:\\a"})});
    stop.request_stop();
    EXPECT_EQ(run_scheduler(services, plan, reporter, stop.get_token(), 4).error(), "scan cancelled");
    auto empty = run_scheduler(services, plan_of({}), reporter, stop.get_token(), 4);
    ASSERT_TRUE(empty);  // no task: nothing runs, nothing fails
    EXPECT_TRUE(empty->totals.empty());
}

}  // namespace
}  // namespace quillfern::core::cleanup::scan::root_task_measurement_test
