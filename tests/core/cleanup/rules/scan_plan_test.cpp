/*
 * Tests the scan planner: compile() turns cleanup rules, with one applicability flag per rule,
 * into root tasks or an error string. A task covers a root on one volume and holds the activations
 * of the rules whose roots fall in it. The query functions then take such a task or the whole plan
 * and answer who owns an entry, whether to descend and which roots need reading. Activations refer
 * to rules by index, so the queries are given the rules as stored in the plan.
 */
#include "core/cleanup/rules/scan_plan.hpp"

#include "core/shared/digest.hpp"

#include <gtest/gtest.h>

namespace quillfern::core::cleanup::rules::scan_plan::scan_plan_test {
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

// Folds both outcomes into one string, so a table row can expect either "ok" or the exact error.
// The applicability flags are sized before rules is moved from, because its size afterwards is
// unspecified.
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
    // The task shows the root as a.outer, its first activation, spells it. With no volumes passed
    // in, the volume is the drive part of that same spelling.
    EXPECT_EQ(task.root.text(), "c:\\X\\");
    EXPECT_EQ(task.volume.text(), "c:\\");
    ASSERT_EQ(task.activations.size(), 3u);
    EXPECT_EQ(task.activations[0].rule_index, 1u);  // depth, then key, then id
    EXPECT_EQ(task.activations[1].rule_index, 2u);
    EXPECT_EQ(task.activations[2].rule_index, 0u);
    // These are positions in task.activations, not rule indexes: 0 and 1 are a.outer and c.same at
    // the task root, 2 is b.inner, reached through the child key y.
    EXPECT_EQ(task.boundaries.activation_indexes, (std::vector<std::size_t>{0, 1}));
    ASSERT_EQ(task.boundaries.children.count("y"), 1u);
    EXPECT_EQ(task.boundaries.children.at("y").activation_indexes, std::vector<std::size_t>{2});
    // Rule indexes this time: 3 is not applicable, and 4 is applicable but has no roots, so
    // neither produces a task.
    EXPECT_EQ(plan->completed_without_io, (std::vector<std::size_t>{3, 4}));
}

// Two rules conflict when root, class and matcher specificity all match. System and Browser differ
// in class, whereas Browser and Application share one; custom rules may share a root. The message
// sorts the ids, so sys.a comes first although sys.b was passed first. C:\d and C:\D are the same
// root, so a rule listing both conflicts with itself.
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
    // A root belongs to the deepest volume containing it, so C:\mnt\data\c goes to C:\mnt\data and
    // not to C:\. The sorted roots of each group are dealt out one per round: a, c, d, then b, e,
    // then f.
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
    // The length in front keeps neighbouring fields apart: without it "ab" then "c" would hash
    // like "a" then "bc".
    const auto label = [&](std::string_view text) { u64(text.size()); bytes += text; };
    label("quillfern-scan-plan-v3");
    // The version takes four bytes, lowest first. The explicit length 4 is needed because the
    // literal contains zero bytes, at which a plain C string would end.
    label("compiled-rule"), label("br.cache"), bytes += std::string("\x07\0\0\0", 4), label("windows"), label("browser");
    label("delete-matching-contents"), bytes += '\x01';
    label("name-glob"), u64(1), label("*.tmp");
    // Root count, then the root as a lower-case key, then the rule's state. The idle rule is
    // written with its root too, although it gets no root task.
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
    // The flags move along with their rules, so the order of the rules is the only difference, and
    // it counts.
    EXPECT_NE(compile({idle, glob}, {false, true}, {})->digest, plan->digest);
}

CleanupMatcher max_depth(std::uint64_t depth) {
    CleanupMatcher out;
    out.kind = CleanupMatcherKind::MaxDepth;
    out.number = depth;
    return out;
}

std::vector<std::string> ids(const std::vector<RuleActivation>& activations, const ScanPlan& plan) {
    std::vector<std::string> out;
    for (const auto& activation : activations) out.push_back(plan.rules[activation.rule_index].id);
    return out;
}

std::string owner_id(const std::optional<RuleActivation>& owner, const ScanPlan& plan) {
    return owner ? plan.rules[owner->rule_index].id : "none";
}

// The rows pin down the ranking one criterion at a time: custom rules first, then root depth, then
// class, where Browser beats System and equals Application, then matcher specificity, where
// NameGlob beats All. Between custom rules with the same root the greater id wins.
TEST(ScanPlanQueries, OwnerByCustomDepthClassAndSpecificity) {
    const filesystem::EntryMetadata file{.attributes = 0x20, .reparse_tag = 0, .size = 1, .last_write_time = 0};
    const WindowsPath entry = "C:\\u\\app\\cache\\x\\f.tmp";
    struct Case {
        const char* label;
        std::vector<CompiledCleanupRule> rules;
        std::string owner;
    };
    const Case cases[] = {
        {"deeper root wins",
         {rule("br", RuleCategory::Browser, {"C:\\u\\app"}), rule("sys", RuleCategory::System, {"C:\\u\\app\\cache"})}, "sys"},
        {"equal depth: higher class",
         {rule("br", RuleCategory::Browser, {"C:\\u\\app"}), rule("sys", RuleCategory::System, {"C:\\U\\App"})}, "br"},
        {"equal class: more specific",
         {rule("br", RuleCategory::Browser, {"C:\\u\\app"}), rule("app", RuleCategory::Application, {"C:\\u\\app"}, CleanupMatcherKind::NameGlob)},
         "app"},
        {"custom regardless of depth",
         {rule("cus", RuleCategory::Custom, {"C:\\u"}), rule("sys", RuleCategory::System, {"C:\\u\\app\\cache"})}, "cus"},
        {"custom ties: greater id", {rule("c.b", RuleCategory::Custom, {"C:\\u"}), rule("c.a", RuleCategory::Custom, {"C:\\u"})}, "c.b"},
        {"matcher must accept",
         {rule("br", RuleCategory::Browser, {"C:\\u\\app"}), rule("sys", RuleCategory::System, {"C:\\u\\app\\cache"})}, "br"},
    };
    for (const auto& c : cases) {
        auto rules = c.rules;
        if (std::string_view(c.label) == "matcher must accept") rules[1].matcher = max_depth(1);
        auto plan = compile(rules, std::vector<bool>(rules.size(), true), {});
        ASSERT_TRUE(plan) << c.label << ": " << plan.error();
        ASSERT_EQ(plan->root_tasks.size(), 1u) << c.label;
        EXPECT_EQ(owner_id(owning_activation(plan->root_tasks[0], entry, file, plan->rules), *plan), c.owner) << c.label;
    }
    // Without matchers the custom rule still leads; among standard rules the deeper root.
    auto plan = compile(cases[3].rules, {true, true}, {});
    // The table is indexed by position here, so a new row belongs at its end, or these indexes
    // need adjusting.
    EXPECT_EQ(owner_id(structural_owner(plan->root_tasks[0], entry, plan->rules), *plan), "cus");
    plan = compile(cases[0].rules, {true, true}, {});
    EXPECT_EQ(owner_id(structural_owner(plan->root_tasks[0], entry, plan->rules), *plan), "sys");
    EXPECT_EQ(owner_id(structural_owner(plan->root_tasks[0], "C:\\u\\app\\other", plan->rules), *plan), "br");
}

TEST(ScanPlanQueries, ActivationsDescentWholeRootsAndIoRoots) {
    auto limited = rule("lim", RuleCategory::System, {"C:\\a"});
    limited.matcher = max_depth(1);
    auto plan = compile({limited, rule("inner", RuleCategory::Browser, {"C:\\a\\b\\c"}), rule("off", RuleCategory::System, {"D:\\x"}),
                         rule("also", RuleCategory::Custom, {"C:\\a"}), rule("solo", RuleCategory::Custom, {"E:\\s"})},
                        {true, true, false, true, true}, {});
    ASSERT_TRUE(plan);
    const auto& task = plan->root_tasks[0];
    // Only containment counts, not the matcher: the path is three levels below C:\a, past the
    // limit of lim, which is listed all the same.
    EXPECT_EQ(ids(active_activations(task, "C:\\a\\b\\c\\d"), *plan), (std::vector<std::string>{"also", "lim", "inner"}));  // equal roots by rule id
    EXPECT_EQ(ids(active_activations(task, "C:\\a"), *plan), (std::vector<std::string>{"also", "lim"}));
    EXPECT_TRUE(active_activations(task, "C:\\z").empty());

    auto only_limited = compile({limited}, {true}, {});
    EXPECT_TRUE(should_descend(only_limited->root_tasks[0], "C:\\a", only_limited->rules));
    // C:\a\b is already one level below the root; its children would be at level 2, over the limit
    // of 1.
    EXPECT_FALSE(should_descend(only_limited->root_tasks[0], "C:\\a\\b", only_limited->rules));
    EXPECT_TRUE(should_descend(task, "C:\\a\\b", plan->rules));  // a root lies below, and "also" has no limit

    EXPECT_FALSE(owns_whole_root(*plan, 0, "C:\\a"));  // other rules' roots lie within
    // Roots further up do not count against a rule: also and lim contain this path, but no other
    // root lies at or below it.
    EXPECT_TRUE(owns_whole_root(*plan, 1, "C:\\a\\b\\c"));
    EXPECT_TRUE(owns_whole_root(*plan, 4, "e:\\S"));
    EXPECT_FALSE(owns_whole_root(*plan, 2, "D:\\x"));  // no task contains it

    std::vector<std::string> roots;
    for (const auto& root : io_roots(*plan)) roots.push_back(root.text());
    // The roots come in rule order and are not merged: C:\a appears for lim and again for also,
    // while the inactive off is absent.
    EXPECT_EQ(roots, (std::vector<std::string>{"C:\\a", "C:\\a\\b\\c", "C:\\a", "E:\\s"}));
}

}  // namespace
}  // namespace quillfern::core::cleanup::rules::scan_plan::scan_plan_test
