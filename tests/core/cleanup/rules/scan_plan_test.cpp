#include "core/cleanup/rules/scan_plan.hpp"

#include "core/shared/digest.hpp"

#include <gtest/gtest.h>

namespace quillfern::core::cleanup::rules::scan_plan {
namespace {

using filesystem::WindowsPath;
using Paths = std::vector<WindowsPath>;

CompiledCleanupRule rule(std::string id, RuleCategory category, Paths roots,
                         CleanupMatcherKind kind = CleanupMatcherKind::All) {
    CompiledCleanupRule out;
    out.id = std::move(id);
    out.category = category;
    out.roots = std::move(roots);
    out.rule_version = 1;
    out.matcher.kind = kind;
    if (kind == CleanupMatcherKind::NameGlob) out.matcher.values = {"*.tmp"};
    return out;
}

std::string compiled_error(std::vector<CompiledCleanupRule> rules, Paths volumes = {}) {
    const std::vector<bool> applicable(rules.size(), true);
    auto plan = compile(std::move(rules), applicable, volumes);
    return plan ? "ok" : plan.error();
}

TEST(ScanPlan, NestedRootsShareOneTaskAndTheBoundaryTree) {
    auto plan = compile({rule("b.inner", RuleCategory::Browser, {"C:\\x\\y"}), rule("a.outer", RuleCategory::System, {"c:\\X\\"}),
                         rule("c.same", RuleCategory::Custom, {"C:\\x"}), rule("d.off", RuleCategory::System, {"C:\\z"}),
                         rule("e.none", RuleCategory::System, {})},
                        {true, true, true, false, true}, {});
    ASSERT_TRUE(plan) << plan.error();
    ASSERT_EQ(plan->root_tasks.size(), 1u);
    const auto& task = plan->root_tasks[0];
    EXPECT_EQ(task.root.text(), "c:\\X\\");
    EXPECT_EQ(task.volume.text(), "c:\\");
    ASSERT_EQ(task.activations.size(), 3u);
    EXPECT_EQ(task.activations[0].rule_index, 1u);  // depth, then key, then id
    EXPECT_EQ(task.activations[1].rule_index, 2u);
    EXPECT_EQ(task.activations[2].rule_index, 0u);
    EXPECT_EQ(task.boundaries.activation_indexes, (std::vector<std::size_t>{0, 1}));
    ASSERT_EQ(task.boundaries.children.count("y"), 1u);
    EXPECT_EQ(task.boundaries.children.at("y").activation_indexes, std::vector<std::size_t>{2});
    EXPECT_EQ(plan->completed_without_io, (std::vector<std::size_t>{3, 4}));
}

TEST(ScanPlan, OwnershipConflicts) {
    using K = CleanupMatcherKind;
    const std::string conflict = "scan plan ownership conflict: ";
    struct Case {
        const char* label;
        std::vector<CompiledCleanupRule> rules;
        std::string expected;
    };
    const Case cases[] = {
        {"two system rules", {rule("sys.b", RuleCategory::System, {"C:\\d"}), rule("sys.a", RuleCategory::System, {"c:\\D\\"})},
         conflict + "sys.a and sys.b use the same root and priority"},
        {"same class, other specificity",
         {rule("sys.b", RuleCategory::System, {"C:\\d"}), rule("sys.a", RuleCategory::System, {"C:\\d"}, K::NameGlob)}, "ok"},
        {"system and browser", {rule("sys.a", RuleCategory::System, {"C:\\d"}), rule("br.a", RuleCategory::Browser, {"C:\\d"})}, "ok"},
        {"two custom", {rule("c.a", RuleCategory::Custom, {"C:\\d"}), rule("c.b", RuleCategory::Custom, {"C:\\d"})}, "ok"},
        {"browser and application",
         {rule("br.a", RuleCategory::Browser, {"C:\\d"}), rule("app.a", RuleCategory::Application, {"C:\\d"})},
         conflict + "app.a and br.a use the same root and priority"},
        {"a root twice", {rule("sys.a", RuleCategory::System, {"C:\\d", "C:\\D"})}, conflict + "sys.a and sys.a use the same root and priority"},
    };
    for (const auto& c : cases) EXPECT_EQ(compiled_error(c.rules), c.expected) << c.label;
    EXPECT_EQ(compile({rule("a", RuleCategory::System, {})}, {}, {}).error(), "scan plan rule count does not match applicability results");
}

TEST(ScanPlan, TasksFollowVolumesAndInterleaveByRule) {
    auto plan = compile({rule("r0", RuleCategory::Custom, {"C:\\b", "C:\\a"}), rule("r1", RuleCategory::Custom, {"C:\\mnt\\data\\c"}),
                         rule("r2", RuleCategory::Custom, {"D:\\f", "D:\\e", "C:\\mnt\\data\\d"})},
                        {true, true, true}, {"C:\\", "C:\\mnt\\data", "D:\\"});
    ASSERT_TRUE(plan) << plan.error();
    std::vector<std::string> order;
    for (const auto& task : plan->root_tasks) order.push_back(task.root.text() + "@" + task.volume.text());
    // Groups 0: [a, b], 1: [c], 2: [d, e, f].
    EXPECT_EQ(order, (std::vector<std::string>{"C:\\a@C:\\", "C:\\mnt\\data\\c@C:\\mnt\\data", "C:\\mnt\\data\\d@C:\\mnt\\data",
                                               "C:\\b@C:\\", "D:\\e@D:\\", "D:\\f@D:\\"}));

    // Below a mount point the task of the outer volume is never joined.
    auto nested = compile({rule("r0", RuleCategory::Custom, {"C:\\mnt"}), rule("r1", RuleCategory::Custom, {"C:\\mnt\\data\\x"})},
                          {true, true}, {"C:\\", "C:\\mnt\\data"});
    ASSERT_TRUE(nested);
    EXPECT_EQ(nested->root_tasks.size(), 2u);
}

TEST(ScanPlan, DigestBytes) {
    auto glob = rule("br.cache", RuleCategory::Browser, {"C:\\Cache"}, CleanupMatcherKind::NameGlob);
    glob.rule_version = 7;
    glob.requires_app_close = true;
    auto idle = rule("sys.off", RuleCategory::System, {"D:\\Off"});
    idle.execution_kind = ExecutionKind::DeleteWholeRoot;
    auto plan = compile({glob, idle}, {true, false}, {});
    ASSERT_TRUE(plan);

    std::string bytes;
    const auto u64 = [&](std::uint64_t v) {
        for (int i = 0; i < 8; ++i) bytes.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    const auto label = [&](std::string_view text) { u64(text.size()); bytes += text; };
    label("quillfern-scan-plan-v3");
    label("compiled-rule"), label("br.cache"), bytes += std::string("\x07\0\0\0", 4), label("windows"), label("browser");
    label("delete-matching-contents"), bytes += '\x01';
    label("name-glob"), u64(1), label("*.tmp");
    u64(1), label("c:\\cache"), label("requires-io");
    label("compiled-rule"), label("sys.off"), bytes += std::string("\x01\0\0\0", 4), label("windows"), label("system");
    label("delete-whole-root"), bytes += '\x00';
    label("all");
    u64(1), label("d:\\off"), label("completed-without-io");
    label("root-task"), label("c:\\"), label("c:\\cache");
    label("rule-activation"), label("br.cache"), label("c:\\cache");
    EXPECT_EQ(plan->digest, shared::hex_lower(shared::blake3(bytes)));

    // Every input the plan depends on changes the digest.
    const auto digest_with = [&](auto change) {
        auto a = glob;
        auto b = idle;
        std::vector<bool> applicable{true, false};
        change(a, b, applicable);
        return compile({a, b}, applicable, {})->digest;
    };
    const std::string changed[] = {
        digest_with([](auto& a, auto&, auto&) { a.rule_version = 8; }),
        digest_with([](auto& a, auto&, auto&) { a.category = RuleCategory::Application; }),
        digest_with([](auto& a, auto&, auto&) { a.matcher.values = {"*.log"}; }),
        digest_with([](auto& a, auto&, auto&) { a.roots = {"C:\\Other"}; }),
        digest_with([](auto&, auto&, auto& applicable) { applicable[1] = true; }),
    };
    for (const auto& digest : changed) EXPECT_NE(digest, plan->digest);
    EXPECT_NE(compile({idle, glob}, {false, true}, {})->digest, plan->digest);
}

}  // namespace
}  // namespace quillfern::core::cleanup::rules::scan_plan
