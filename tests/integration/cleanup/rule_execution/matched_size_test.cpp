// Matching-tree measurement on a sandbox machine: missing paths, links and placeholders, unlistable
// folders, depth-limited matchers, and per-rule measurement under a source selection.
#include "core/cleanup/rule_execution/matched_size.hpp"

#include "core/cleanup/execution/live_root_check.hpp"
#include "core/cleanup/rule_execution/execute_rule.hpp"
#include "core/cleanup/rules/custom_rules.hpp"
#include "core/cleanup/scan/root_task_measurement.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/storage/deletion_guard.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

#include <unordered_set>

namespace quillfern::core::cleanup::rule_execution::matched_size_test {
namespace {

using filesystem::WindowsPath;
using platform::win32::emulated::FaultRule;
using rules::CleanupMatcher;
using rules::CleanupMatcherKind;
using tests::SandboxMachine;

const std::string root = R"(C:\Users\alice\AppData\Local\Cache)";
std::string at(std::string_view relative) { return root + "\\" + std::string(relative); }

// Accepts whatever it is asked about, so in tests that use it the totals show only what the walk
// and the matcher do.
const AcceptancePredicate everything = [](const WindowsPath&, const filesystem::EntryMetadata&) { return true; };

// A null matcher filters nothing and leaves the choice to the predicate. The totals read as bytes,
// files and entries that could not be examined, so {10, 1, 1} is one 10-byte file beside one
// skipped entry. The file system is asked for on each call, so a SandboxMachine must already
// exist.
MeasurementTotals measure(const std::string& path, const CleanupMatcher* matcher = nullptr,
                          const AcceptancePredicate& accept = everything) {
    return measure_matching_tree(*quillfern::core::filesystem::file_system(), WindowsPath(root), WindowsPath(path), matcher, accept);
}

TEST(MatchingTreeMeasurement, CountsAcceptedFilesAndSkipsWhatItCannotExamine) {
    SandboxMachine machine;
    machine.write_file(at("a.bin"), std::string(10, 'x'));
    machine.write_file(at(R"(d\b.bin)"), std::string(10, 'x'));
    // Written before the faults below are added. Its single byte must never show in a total,
    // because the folder holding it cannot be listed.
    machine.write_file(at(R"(d\locked\c.bin)"), "x");
    machine.make_directory(at("empty"));
    machine.write_file(R"(C:\Outside\big.bin)", std::string(100, 'x'));
    machine.make_symlink(at("link"), machine.host_path(R"(C:\Outside)").string());
    machine.write_file(at("cloud.bin"), "123");
    // The attribute is what makes this file a placeholder. Without it the file would add 3 bytes
    // and one file to the totals instead of one skipped entry, hence the assertion.
    ASSERT_TRUE(filesystem::file_system()->set_file_attributes(WindowsPath(at("cloud.bin")), filesystem::file_attribute::offline));
    // The folder can be opened by its full path or relative to its held parent, so both calls must
    // fail for it to be unlistable by either route.
    machine.faults().add(FaultRule::fail("create_file", at(R"(d\locked)"), 5));
    machine.faults().add(FaultRule::fail("create_file_at", at(R"(d\locked)"), 5));  // opened through d

    // A path that does not exist is simply nothing to measure: it does not count as a skipped
    // entry, unlike the link and the placeholder below.
    EXPECT_EQ(measure(at("nowhere")), (MeasurementTotals{0, 0, 0}));
    EXPECT_EQ(measure(at("link")), (MeasurementTotals{0, 0, 1}));  // never entered
    EXPECT_EQ(measure(at("cloud.bin")), (MeasurementTotals{0, 0, 1}));
    EXPECT_EQ(measure(at("a.bin")), (MeasurementTotals{10, 1, 0}));
    EXPECT_EQ(measure(at("empty")), (MeasurementTotals{0, 0, 0}));
    // b.bin gives the 10 bytes and the one file; the locked folder is one skipped entry, whatever
    // it holds.
    EXPECT_EQ(measure(at("d")), (MeasurementTotals{10, 1, 1}));
    // The root: two 10-byte files, one unlistable folder, the link and the placeholder.
    EXPECT_EQ(measure(root), (MeasurementTotals{20, 2, 3}));

    // Only a.bin fits the pattern, yet the skipped count stays at 3: the locked folder, the link
    // and cloud.bin are counted although their names do not match.
    CleanupMatcher glob;
    glob.kind = CleanupMatcherKind::NameGlob;
    glob.values = {"a.*"};
    bool asked_for_rejected = false;
    const AcceptancePredicate watch = [&](const WindowsPath& path, const filesystem::EntryMetadata&) {
        // The flag only ever goes from false to true, so a single call for another name is
        // remembered to the end of the walk.
        asked_for_rejected |= path.file_name() != "a.bin";
        return true;
    };
    EXPECT_EQ(measure(root, &glob, watch), (MeasurementTotals{10, 1, 3}));
    EXPECT_FALSE(asked_for_rejected);  // the predicate never sees what the matcher rejects
    const AcceptancePredicate nothing = [](const WindowsPath&, const filesystem::EntryMetadata&) { return false; };
    // A file the predicate refuses is neither counted nor reported as skipped, since it was
    // examined and turned down.
    EXPECT_EQ(measure(at("a.bin"), nullptr, nothing), (MeasurementTotals{0, 0, 0}));

    // Depth is counted from the root: a.bin is at level one and passes. cloud.bin is at the same
    // level but is a placeholder, so it never adds to the file count.
    CleanupMatcher depth_one;
    depth_one.kind = CleanupMatcherKind::MaxDepth;
    depth_one.number = 1;
    EXPECT_EQ(measure(root, &depth_one).files, 1u);  // d\b.bin is two levels down
}

TEST(MatchingTreeMeasurement, RuleMeasurementFollowsOwnershipAndTheSelection) {
    SandboxMachine machine;
    // The sizes 4, 2, 1 and 6 together with the file count show which files were measured: 7 bytes
    // in three files can only be a.bin, b.bin and top.bin.
    machine.write_file(at(R"(s1\a.bin)"), "1234");
    machine.write_file(at(R"(s2\b.bin)"), "12");
    machine.write_file(at("top.bin"), "1");
    machine.write_file(at(R"(owned-elsewhere\c.bin)"), "123456");

    rules::CleanupRule outer;
    outer.id = "system.outer";
    outer.category = rules::RuleCategory::System;
    outer.rule_version = 1;
    outer.roots = {WindowsPath(root)};
    // A copy of the outer rule with only the id and the root changed, so the deeper root is the
    // one thing that can move c.bin from one rule to the other.
    rules::CleanupRule inner = outer;
    inner.id = "system.inner";
    inner.roots = {WindowsPath(at("owned-elsewhere"))};
    // The order of this list fixes the indexes: the 0 passed to measure_rule below means the outer
    // rule.
    auto plan = rules::scan_plan::compile({outer, inner}, {true, true}, {});
    ASSERT_TRUE(plan) << plan.error();

    auto whole = measure_rule(*quillfern::core::filesystem::file_system(), *plan, 0, nullptr);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, (MeasurementTotals{7, 3, 0}));  // c.bin belongs to the inner rule

    auto key = [](const std::string& path) { return filesystem::path_identity::comparison_key(WindowsPath(path)); };
    // The folder was created as s1 and is selected as S1. Both give the same comparison key, so
    // the selection still finds it, and a.bin's 4 bytes are the result.
    const ResolvedSourceSelection keep_s1{{key(at("S1"))}, CleanupSourceSelectionMode::Include};
    EXPECT_EQ(*measure_rule(*quillfern::core::filesystem::file_system(), *plan, 0, &keep_s1), (MeasurementTotals{4, 1, 0}));
    // Excluding s1 leaves b.bin and top.bin, 2 + 1 bytes. top.bin lies directly in the root, so it
    // stays in here but was left out when only s1 was included.
    const ResolvedSourceSelection drop_s1{{key(at("s1"))}, CleanupSourceSelectionMode::Exclude};
    EXPECT_EQ(*measure_rule(*quillfern::core::filesystem::file_system(), *plan, 0, &drop_s1), (MeasurementTotals{3, 2, 0}));
    // s3 was never created. One missing source fails the whole measurement even though s1 is still
    // there, so no partial total is returned.
    const ResolvedSourceSelection gone{{key(at("s1")), key(at("s3"))}, CleanupSourceSelectionMode::Include};
    EXPECT_EQ(measure_rule(*quillfern::core::filesystem::file_system(), *plan, 0, &gone).error(), "a selected cleanup source is no longer available");
}

// A deep tree is measured through the folders it holds: the path given is opened once, every
// folder below it through the one holding it, so no open by path grows with the depth.
TEST(MatchingTreeMeasurement, DeepTreesAreMeasuredThroughTheFoldersHeld) {
    SandboxMachine machine;
    for (const std::uint64_t levels : {4u, 16u, 48u}) {
        SCOPED_TRACE(levels);
        std::string folder = at("deep" + std::to_string(levels));
        // folder moves down one level per pass, so the starting point has to be kept apart.
        const std::string top = folder;
        for (std::uint64_t level = 1; level <= levels; ++level) {
            machine.write_file(folder + "\\f.bin", "12345");
            folder += R"(\d)";
        }
        std::uint64_t opened_by_path = 0;
        // Added after the files are written, so that only opens made by the measurement are
        // counted, both of the top folder and of paths below it.
        machine.faults().add(FaultRule::run("create_file", top, [&] { ++opened_by_path; }).and_below());
        // Each level holds one 5-byte file, so 4 levels give 20 bytes in 4 files.
        EXPECT_EQ(measure(top), (MeasurementTotals{5 * levels, levels, 0}));
        // The callback holds a reference to opened_by_path, so it must be removed before that
        // variable goes out of scope at the end of the pass.
        machine.faults().clear();
        // The limit is the same for 4, 16 and 48 levels; a cost that grew with depth would break
        // it.
        EXPECT_LE(opened_by_path, 2u);
    }
}

// A rule's own measurement before its run judges as the scan and the run do: by the same guard,
// by identity (drive D shows the profile, so the application's folder is reached under another
// name), and with the same tally of names (a store whose files keep names in a project outside the
// rule frees nothing for them; a file with two names in the rule frees its space once). What it
// measures is what the scan offered and what the run frees.
TEST(MatchingTreeMeasurement, ARuleIsMeasuredAsTheScanOffersItAndTheRunFreesIt) {
    SandboxMachine machine;
    const std::string own = R"(C:\Users\alice\AppData\Local\app.quillfern.desktop)";
    const std::string store = R"(C:\Users\alice\AppData\Local\pnpm\store)";
    machine.update_document([&](nlohmann::json& document) {
        document["drives"]["D"] = {{"root", machine.host_path(R"(C:\Users\alice)").string()},
                                   {"fileSystem", "NTFS"}, {"type", "fixed"}, {"label", "Alias"}, {"serial", 7}};
    });
    auto& files = *filesystem::file_system();  // the machine's, as the document now describes it
    storage::DeletionGuard::Folders folders;
    folders.kept = {WindowsPath(own)};
    folders.guarded = {WindowsPath(R"(C:\Users\alice)")};
    folders.personal = personal_folders(files, WindowsPath(R"(C:\Users\alice)"));

    // The rule takes every name, age and depth below its root, so the expected totals depend on
    // the guard and the hard links, not on the rule's filters.
    const auto custom = [](std::string root) {
        CustomCleanupRule rule;
        rule.schema_version = 1;
        rule.id = "mine";
        rule.name = "Mine";
        rule.roots = {std::move(root)};
        rule.name_patterns = {"*"};
        rule.modified_time = AnyModifiedTime{};
        rule.recursive = true;
        std::unordered_set<std::string> seen;
        auto compiled = rules::custom::validate_rules(*filesystem::file_system(), quillfern::tests::windows_ports().files, rule, seen);
        // ASSERT_TRUE cannot be used in a lambda that returns a value. After a failed check an
        // empty rule is returned and the test goes on as already failed.
        EXPECT_TRUE(compiled) << compiled.error().diagnostic;
        return compiled.value_or(rules::CleanupRule{});
    };
    struct Case {
        std::string label;
        // Run inside the loop, not up front: the second case's store lies below the first case's
        // root, and its files would otherwise add to the first total.
        std::function<void()> make;
        std::string root;
        std::uint64_t freed;
        std::vector<std::string> kept;  // files that stay
    };
    const std::vector<Case> cases = {
        {"the application's folder through drive D",
         [&] {
             machine.write_file(own + R"(\logs\quillfern.log)", std::string(3'000, 'l'));
             machine.write_file(own + R"(\cache\updates\setup.exe)", std::string(7'000, 's'));
             machine.write_file(R"(C:\Users\alice\AppData\Local\Other\b.txt)", std::string(500, 'b'));
         },
         R"(D:\AppData\Local)", 500, {own + R"(\logs\quillfern.log)", own + R"(\cache\updates\setup.exe)"}},
        {"a store hard-linked into a project",
         [&] {
             // Four files of 5,000 bytes, 20,000 in all. a, b and c get a second name in the
             // project and free nothing; only d can give its space back.
             for (const char* name : {"a", "b", "c", "d"})
                 machine.write_file(store + "\\" + name + R"(\index.js)", std::string(5'000, name[0]));
             for (const char* name : {"a", "b", "c"}) {
                 const auto linked = machine.host_path(std::string(R"(C:\Users\alice\code\web\node_modules\)") + name);
                 std::filesystem::create_directories(linked);
                 std::filesystem::create_hard_link(machine.host_path(store + "\\" + name + R"(\index.js)"), linked / "index.js");
             }
             // Both names of d lie inside the rule, so its 5,000 bytes must be counted once, not
             // as 10,000.
             std::filesystem::create_hard_link(machine.host_path(store + R"(\d\index.js)"),
                                               machine.host_path(store + R"(\d\index-copy.js)"));
         },
         store, 5'000, {R"(C:\Users\alice\code\web\node_modules\a\index.js)"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.make();
        // Taken after the case's files exist, so the application's folder is on disk by then. The
        // scan is handed this guard directly, while measure_rule gets none in its arguments, so
        // the scope must stay open until the end of the pass.
        const storage::DeletionGuardScope scope(storage::DeletionGuard::take(files, folders));
        auto plan = rules::scan_plan::compile({custom(c.root)}, {true}, {});
        ASSERT_TRUE(plan) << plan.error();

        // What the scan offers, judged by the same guard.
        const scan::MeasurementServices services{quillfern::tests::windows_ports().scans, files, &scope.guard()};
        shared::progress::ScanProgressReporter reporter([](const shared::progress::OperationProgress&) {}, 1, 1);
        const std::stop_source stop;
        scan::RuleTotals offered;
        for (const auto& task : plan->root_tasks) {
            scan::TaskMeasurement measured;
            scan::aggregate_directory(services, task, plan->rules, reporter, stop.get_token(), measured);
            if (!measured.totals.empty()) scan::add_totals(offered, measured.totals_of(0));
        }
        // Must come before the run, which deletes the very files being measured.
        auto measured = measure_rule(files, *plan, 0, nullptr);
        ASSERT_TRUE(measured) << measured.error();

        const applications::ProcessNameIndex running;
        const auto& platform = quillfern::tests::windows_ports().files;
        RootValidator validate = [&](const rules::CleanupRule& rule, const WindowsPath& root) {
            return validate_rule_root(files, platform, rule, root);
        };
        const RuleExecutionContext context{files, *plan, running, stop.get_token(), nullptr, false, validate, nullptr};
        const auto result = execute_rule(0, measured->bytes, context, [](const WindowsPath&, const RuleExecutionTotals&) {});

        // Scan, measurement and run are each compared with the fixed number, not with each other,
        // so an error common to all three still fails the test.
        EXPECT_EQ(offered.bytes, c.freed);
        EXPECT_EQ(measured->bytes, c.freed);
        EXPECT_EQ(result.bytes_expected, c.freed);
        EXPECT_EQ(result.released_bytes, c.freed);
        EXPECT_EQ(result.status, CleanupActionStatus::Completed);
        // In the second case this is the project's name for the file, which must outlive the run
        // over the store.
        for (const auto& file : c.kept) EXPECT_TRUE(machine.exists(file)) << file;
    }
}

}  // namespace
}  // namespace quillfern::core::cleanup::rule_execution::matched_size_test
