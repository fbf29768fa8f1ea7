// Matching-tree measurement on a sandbox machine: missing paths, links and placeholders, unlistable
// folders, depth-limited matchers, and per-rule measurement under a source selection.
#include "core/cleanup/rule_execution/matched_size.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace quillfern::core::cleanup::rule_execution::matched_size_test {
namespace {

using filesystem::WindowsPath;
using platform::win32::emulated::FaultRule;
using rules::CleanupMatcher;
using rules::CleanupMatcherKind;
using tests::SandboxMachine;

const std::string root = R"(C:\Users\alice\AppData\Local\Cache)";
std::string at(std::string_view relative) { return root + "\\" + std::string(relative); }

const AcceptancePredicate everything = [](const WindowsPath&, const filesystem::EntryMetadata&) { return true; };

MeasurementTotals measure(const std::string& path, const CleanupMatcher* matcher = nullptr,
                          const AcceptancePredicate& accept = everything) {
    return measure_matching_tree(*quillfern::core::filesystem::file_system(), WindowsPath(root), WindowsPath(path), matcher, accept);
}

TEST(MatchingTreeMeasurement, CountsAcceptedFilesAndSkipsWhatItCannotExamine) {
    SandboxMachine machine;
    machine.write_file(at("a.bin"), std::string(10, 'x'));
    machine.write_file(at(R"(d\b.bin)"), std::string(10, 'x'));
    machine.write_file(at(R"(d\locked\c.bin)"), "x");
    machine.make_directory(at("empty"));
    machine.write_file(R"(C:\Outside\big.bin)", std::string(100, 'x'));
    machine.make_symlink(at("link"), machine.host_path(R"(C:\Outside)").string());
    machine.write_file(at("cloud.bin"), "123");
    ASSERT_TRUE(filesystem::file_system()->set_file_attributes(WindowsPath(at("cloud.bin")), filesystem::file_attribute::offline));
    machine.faults().add(FaultRule::fail("create_file", at(R"(d\locked)"), 5));
    machine.faults().add(FaultRule::fail("create_file_at", at(R"(d\locked)"), 5));  // opened through d

    EXPECT_EQ(measure(at("nowhere")), (MeasurementTotals{0, 0, 0}));
    EXPECT_EQ(measure(at("link")), (MeasurementTotals{0, 0, 1}));  // never entered
    EXPECT_EQ(measure(at("cloud.bin")), (MeasurementTotals{0, 0, 1}));
    EXPECT_EQ(measure(at("a.bin")), (MeasurementTotals{10, 1, 0}));
    EXPECT_EQ(measure(at("empty")), (MeasurementTotals{0, 0, 0}));
    EXPECT_EQ(measure(at("d")), (MeasurementTotals{10, 1, 1}));
    // The root: two 10-byte files, one unlistable folder, the link and the placeholder.
    EXPECT_EQ(measure(root), (MeasurementTotals{20, 2, 3}));

    CleanupMatcher glob;
    glob.kind = CleanupMatcherKind::NameGlob;
    glob.values = {"a.*"};
    bool asked_for_rejected = false;
    const AcceptancePredicate watch = [&](const WindowsPath& path, const filesystem::EntryMetadata&) {
        asked_for_rejected |= path.file_name() != "a.bin";
        return true;
    };
    EXPECT_EQ(measure(root, &glob, watch), (MeasurementTotals{10, 1, 3}));
    EXPECT_FALSE(asked_for_rejected);  // the predicate never sees what the matcher rejects
    const AcceptancePredicate nothing = [](const WindowsPath&, const filesystem::EntryMetadata&) { return false; };
    EXPECT_EQ(measure(at("a.bin"), nullptr, nothing), (MeasurementTotals{0, 0, 0}));

    CleanupMatcher depth_one;
    depth_one.kind = CleanupMatcherKind::MaxDepth;
    depth_one.number = 1;
    EXPECT_EQ(measure(root, &depth_one).files, 1u);  // d\b.bin is two levels down
}

TEST(MatchingTreeMeasurement, RuleMeasurementFollowsOwnershipAndTheSelection) {
    SandboxMachine machine;
    machine.write_file(at(R"(s1\a.bin)"), "1234");
    machine.write_file(at(R"(s2\b.bin)"), "12");
    machine.write_file(at("top.bin"), "1");
    machine.write_file(at(R"(owned-elsewhere\c.bin)"), "123456");

    rules::CleanupRule outer;
    outer.id = "system.outer";
    outer.category = rules::RuleCategory::System;
    outer.rule_version = 1;
    outer.roots = {WindowsPath(root)};
    rules::CleanupRule inner = outer;
    inner.id = "system.inner";
    inner.roots = {WindowsPath(at("owned-elsewhere"))};
    auto plan = rules::scan_plan::compile({outer, inner}, {true, true}, {});
    ASSERT_TRUE(plan) << plan.error();

    auto whole = measure_rule(*quillfern::core::filesystem::file_system(), *plan, 0, nullptr);
    ASSERT_TRUE(whole) << whole.error();
    EXPECT_EQ(*whole, (MeasurementTotals{7, 3, 0}));  // c.bin belongs to the inner rule

    auto key = [](const std::string& path) { return filesystem::path_identity::comparison_key(WindowsPath(path)); };
    const ResolvedSourceSelection keep_s1{{key(at("S1"))}, CleanupSourceSelectionMode::Include};
    EXPECT_EQ(*measure_rule(*quillfern::core::filesystem::file_system(), *plan, 0, &keep_s1), (MeasurementTotals{4, 1, 0}));
    const ResolvedSourceSelection drop_s1{{key(at("s1"))}, CleanupSourceSelectionMode::Exclude};
    EXPECT_EQ(*measure_rule(*quillfern::core::filesystem::file_system(), *plan, 0, &drop_s1), (MeasurementTotals{3, 2, 0}));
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
        const std::string top = folder;
        for (std::uint64_t level = 1; level <= levels; ++level) {
            machine.write_file(folder + "\\f.bin", "12345");
            folder += R"(\d)";
        }
        std::uint64_t opened_by_path = 0;
        machine.faults().add(FaultRule::run("create_file", top, [&] { ++opened_by_path; }).and_below());
        EXPECT_EQ(measure(top), (MeasurementTotals{5 * levels, levels, 0}));
        machine.faults().clear();
        EXPECT_LE(opened_by_path, 2u);
    }
}

}  // namespace
}  // namespace quillfern::core::cleanup::rule_execution::matched_size_test
