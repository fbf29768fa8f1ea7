// Uninstall plans and batch plans: the limits, the order of the checks, and the two digest levels
// that let a returned batch be trusted only when nothing in it changed.
#include "core/applications/uninstall/plan.hpp"

#include <gtest/gtest.h>

#include <limits>
#include <string>

namespace uninstall_plan_test {

namespace {

using namespace quillfern::core::applications::uninstall;
using Kind = ApplicationUninstallComponentKind;

// The largest byte count an item can hold; adding anything to it must stay here instead of
// wrapping round to a small number.
constexpr std::uint64_t max_u64 = std::numeric_limits<std::uint64_t>::max();
// Sixty-four lower-case hex digits, the shape the evidence check accepts. Items share this value,
// so two items differ only in what a test sets on purpose.
const std::string fingerprint(64, 'a');

// Makes an item that passes the component checks if its id does. The default kind counts as a
// primary component, and a plan must hold exactly one, so a second item in the same plan needs
// another kind, such as Cache.
ApplicationUninstallPlanItem item(std::string id, Kind kind = Kind::NativeInstaller, std::uint64_t bytes = 10) {
    return {std::move(id), kind, bytes, 1, fingerprint};
}

// Builds a plan that a test expects to be valid. With the default items it holds one primary
// component of 10 bytes.
ApplicationUninstallPlan built(std::string application_id, std::string revision = "rev",
                               std::vector<ApplicationUninstallPlanItem> items = {item("component-x")}) {
    // The creation time is fixed because the plan's digest covers it: two calls with the same
    // contents must give the same hash.
    auto plan = plan::build_plan(std::move(application_id), std::move(revision), std::move(items), 1000);
    // EXPECT and not ASSERT, since a fatal assertion can't be used in a function that returns a
    // value. After a failure the caller gets an empty plan and its own checks go on.
    EXPECT_TRUE(plan) << plan.error();
    return plan.value_or(ApplicationUninstallPlan{});
}

// Turns a result into text, with an empty string for success, so that a table row can name either
// the exact message or "" for "accepted".
std::string failure_of(const std::expected<void, PlanFailure>& result) { return result ? "" : result.error(); }

// The same for results that carry a plan or batch; the value itself is dropped, as only the
// failure matters to the caller.
template <typename T>
std::string failure_of(const std::expected<T, PlanFailure>& result) {
    return result ? "" : result.error();
}

const std::string incomplete = "application uninstall plan contains incomplete component evidence";
const std::string one_primary = "application uninstall plan must contain exactly one primary component";

// Each row's message is compared whole, so a row refused for a reason other than the intended one
// also fails. This is what pins down the order of the checks.
TEST(UninstallPlanComponents, ChecksInTheirOrderWithTheirLimits) {
    // One primary item, then 31 Cache items with distinct ids (component-101 to component-131), so
    // that the count is the only limit this list comes near.
    std::vector<ApplicationUninstallPlanItem> thirty_two{item("component-00")};
    for (int i = 1; i < 32; ++i) thirty_two.push_back(item("component-" + std::to_string(100 + i), Kind::Cache));
    // Item 33 is valid and unique as well, which leaves the count as the sole reason to refuse the
    // list.
    auto thirty_three = thirty_two;
    thirty_three.push_back(item("component-999", Kind::Cache));
    // Digits may be upper-case here, but the length must be exactly 64 and each one must be hex:
    // the two variants below miss by one digit and by one letter.
    auto upper_fingerprint = item("component-x");
    upper_fingerprint.expected_snapshot_fingerprint = std::string(64, 'F');
    auto short_fingerprint = item("component-x");
    short_fingerprint.expected_snapshot_fingerprint = std::string(63, 'a');
    auto odd_fingerprint = item("component-x");
    odd_fingerprint.expected_snapshot_fingerprint = std::string(63, 'a') + "g";
    // Ids must start with the 10-byte prefix "component-" and may have 128 bytes in all, so 118
    // more bytes pass and 119 don't. The "bad" pair breaks the duplicate, prefix and
    // single-primary rules at once, and the duplicate is what gets reported.
    struct Case {
        const char* name;
        std::vector<ApplicationUninstallPlanItem> items;
        std::string expected;
    } cases[] = {
        {"none", {}, "application uninstall plan contains no components"},
        {"32 items", thirty_two, ""},
        {"33 items", thirty_three, "application uninstall plan contains too many components"},
        {"duplicate before bad evidence", {item("bad"), item("bad")}, "application uninstall plan contains duplicate components"},
        {"exactly the prefix", {item("component-")}, ""},
        {"nine bytes", {item("component")}, incomplete},
        {"upper-case prefix", {item("Component-x")}, incomplete},
        {"128 bytes", {item("component-" + std::string(118, 'x'))}, ""},
        {"129 bytes", {item("component-" + std::string(119, 'x'))}, incomplete},
        {"upper-case fingerprint", {upper_fingerprint}, ""},
        {"63-digit fingerprint", {short_fingerprint}, incomplete},
        {"non-hex fingerprint", {odd_fingerprint}, incomplete},
        {"two primaries", {item("component-a"), item("component-b", Kind::ApplicationBinary)}, one_primary},
        {"no primary", {item("component-a", Kind::Cache)}, one_primary},
    };
    for (const auto& each : cases) EXPECT_EQ(failure_of(plan::validate_plan_components(each.items)), each.expected) << each.name;
}

TEST(UninstallPlanBuild, IdentityLimitsAndOrderIndependentDigest) {
    // The application identifier may have up to 128 bytes.
    EXPECT_EQ(failure_of(plan::build_plan(std::string(128, 'a'), "rev", {item("component-x")}, 1)), "");
    EXPECT_EQ(failure_of(plan::build_plan(std::string(129, 'a'), "rev", {item("component-x")}, 1)),
              "application uninstall plan application identifier is invalid");
    // Blank covers more than ASCII: U+3000, the ideographic space, counts as white space too.
    EXPECT_EQ(failure_of(plan::build_plan(" \u3000\t", "rev", {item("component-x")}, 1)),
              "application uninstall plan application identifier is invalid");
    // The catalog revision has its own, larger limit of 512 bytes.
    EXPECT_EQ(failure_of(plan::build_plan("app", std::string(512, 'r'), {item("component-x")}, 1)), "");
    EXPECT_EQ(failure_of(plan::build_plan("app", std::string(513, 'r'), {item("component-x")}, 1)),
              "application uninstall plan catalog revision is invalid");

    // The same two items in both orders. Building sorts them by component id before anything is
    // digested, so the hash can't depend on the order in which the caller found them.
    const auto forward = built("app", "rev", {item("component-a"), item("component-b", Kind::Cache)});
    const auto backward = built("app", "rev", {item("component-b", Kind::Cache), item("component-a")});
    EXPECT_EQ(forward.plan_hash, backward.plan_hash);
    EXPECT_EQ(backward.items.front().component_id, "component-a");
    EXPECT_EQ(forward.schema_version, 2u);
    // The id is derived from the first 16 of the hash's 64 characters, so it changes along with
    // the contents.
    EXPECT_EQ(forward.plan_id, "application-uninstall-plan-" + forward.plan_hash.substr(0, 16));
    EXPECT_EQ(forward.plan_hash.size(), 64u);
    EXPECT_EQ(forward.expected_bytes, 20u);

    // Sorting is by unsigned bytes: a proper prefix first, a byte above 0x7f last.
    const auto sorted = built("app", "rev", {item("component-\xc3\xa9", Kind::Cache), item("component-ab", Kind::Cache), item("component-a")});
    // With signed characters 0xc3 would be negative and the last id would come first.
    EXPECT_EQ(sorted.items[0].component_id, "component-a");
    EXPECT_EQ(sorted.items[2].component_id, "component-\xc3\xa9");

    // The total saturates: the maximum plus 5 stays the maximum, where plain unsigned addition
    // would wrap to 4. Validation has to add up in the same way, or it would refuse the plan that
    // was just built.
    const auto saturated = built("app", "rev", {item("component-a", Kind::NativeInstaller, max_u64), item("component-b", Kind::Cache, 5)});
    EXPECT_EQ(saturated.expected_bytes, max_u64);
    EXPECT_EQ(failure_of(plan::validate_plan(saturated)), "");

    // A surrounding space is not this layer's concern (the selection check refuses it).
    EXPECT_EQ(failure_of(plan::validate_plan(built(" app "))), "");
}

TEST(UninstallPlanValidation, AnyChangedFieldFailsIntegrity) {
    // The second item is a Cache one, so changing its kind to Logs still leaves one primary and
    // gets past the component checks to the digest.
    const auto original = built("app", "rev", {item("component-a"), item("component-b", Kind::Cache)});
    ASSERT_EQ(failure_of(plan::validate_plan(original)), "");
    const std::string integrity = "application uninstall plan integrity validation failed";
    // Rows that expect the integrity message change a field to another value that is well-formed,
    // so only the comparison with the stored hash, id or total can catch them. A bad schema or
    // identity is reported with its own message, before integrity. Reordered items pass, because
    // order isn't part of what is digested.
    struct Case {
        const char* name;
        void (*change)(ApplicationUninstallPlan&);
        std::string expected;
    } cases[] = {
        {"created at", [](ApplicationUninstallPlan& p) { ++p.created_at_ms; }, integrity},
        {"upper-case hash", [](ApplicationUninstallPlan& p) { for (auto& c : p.plan_hash) c = static_cast<char>(std::toupper(c)); }, integrity},
        {"plan id", [](ApplicationUninstallPlan& p) { p.plan_id.back() = p.plan_id.back() == '0' ? '1' : '0'; }, integrity},
        {"file count", [](ApplicationUninstallPlan& p) { ++p.items[1].expected_file_count; }, integrity},
        {"item bytes", [](ApplicationUninstallPlan& p) { ++p.items[0].expected_bytes; }, integrity},
        {"fingerprint case", [](ApplicationUninstallPlan& p) { p.items[0].expected_snapshot_fingerprint[0] = 'A'; }, integrity},
        {"kind", [](ApplicationUninstallPlan& p) { p.items[1].kind = Kind::Logs; }, integrity},
        {"total", [](ApplicationUninstallPlan& p) { ++p.expected_bytes; }, integrity},
        {"revision", [](ApplicationUninstallPlan& p) { p.catalog_revision = "rev2"; }, integrity},
        {"items reordered", [](ApplicationUninstallPlan& p) { std::swap(p.items[0], p.items[1]); }, ""},
        {"schema", [](ApplicationUninstallPlan& p) { p.schema_version = 1; }, "unsupported application uninstall plan schema version: 1"},
        {"blank id", [](ApplicationUninstallPlan& p) { p.application_id = " "; }, "application uninstall plan identity is incomplete"},
        {"long revision", [](ApplicationUninstallPlan& p) { p.catalog_revision = std::string(513, 'r'); },
         "application uninstall plan identity is incomplete"},
    };
    for (const auto& each : cases) {
        // Each change starts from a fresh copy, so no row sees the damage of an earlier one.
        auto plan = original;
        each.change(plan);
        EXPECT_EQ(failure_of(plan::validate_plan(plan)), each.expected) << each.name;
    }
}

TEST(UninstallBatch, LimitsOrderAndDigestLevels) {
    std::vector<ApplicationUninstallPlan> plans;
    // Ids run down from app-1000 to app-872, one plan over the limit of 128 and not in sorted
    // order.
    for (int i = 0; i < 129; ++i) plans.push_back(built("app-" + std::to_string(1000 - i)));
    auto all = plans;
    EXPECT_EQ(failure_of(batch::build_batch("rev", all, 5)), "application uninstall batch contains too many applications");
    // Dropping app-872 leaves exactly 128 plans, the most a batch accepts.
    plans.pop_back();
    auto batch_plan = batch::build_batch("rev", plans, 5);
    ASSERT_TRUE(batch_plan) << batch_plan.error();
    EXPECT_EQ(batch_plan->plans.front().application_id, "app-1000");
    EXPECT_EQ(batch_plan->plans.back().application_id, "app-999");  // byte order, not numeric
    EXPECT_EQ(batch_plan->schema_version, 1u);
    EXPECT_EQ(batch_plan->batch_id, "application-uninstall-batch-" + batch_plan->batch_hash.substr(0, 16));
    EXPECT_EQ(batch_plan->expected_bytes, 128u * 10u);
    EXPECT_EQ(failure_of(batch::validate_batch(*batch_plan)), "");

    // As with the items of a plan, the order of plans in a batch doesn't count against it.
    auto reordered = *batch_plan;
    std::reverse(reordered.plans.begin(), reordered.plans.end());
    EXPECT_EQ(failure_of(validate_batch_plan(reordered)), "");

    // A plan re-hashed consistently passes on its own but not inside the batch.
    auto rehashed = *batch_plan;
    // The plan goes from 10 to 11 bytes and is built anew, so its own hash fits its contents
    // again. The batch still carries the hash made over the old plan, and that second level is
    // what refuses the swap.
    auto& changed = rehashed.plans[3];
    changed.items[0].expected_bytes += 1;
    changed = built(changed.application_id, "rev", changed.items);
    EXPECT_EQ(failure_of(plan::validate_plan(changed)), "");
    EXPECT_EQ(failure_of(batch::validate_batch(rehashed)), "application uninstall batch plan integrity validation failed");

    auto wrong_schema = *batch_plan;
    wrong_schema.schema_version = 2;
    EXPECT_EQ(failure_of(batch::validate_batch(wrong_schema)), "unsupported application uninstall batch plan schema version: 2");
    // A failure in a contained plan comes back with the plan's own message, ahead of the batch's
    // integrity failure.
    auto inner_schema = *batch_plan;
    inner_schema.plans[0].schema_version = 1;
    EXPECT_EQ(failure_of(batch::validate_batch(inner_schema)), "unsupported application uninstall plan schema version: 1");
}

TEST(UninstallBatch, ContentChecksInTheirOrder) {
    const auto a = built("a");
    const auto b = built("b");
    // Valid on its own; it is wrong only inside a batch of revision "rev".
    const auto foreign = built("c", "other");
    // Has two faults, a foreign revision and a total that no longer fits. The plan's own
    // validation is reported first.
    auto broken_foreign = foreign;
    broken_foreign.expected_bytes += 1;
    // The duplicate row keeps its equal plans apart (a, b, a), so a comparison of neighbours in
    // the given order would miss them. The last row shows that unsorted plans are accepted.
    struct Case {
        const char* name;
        std::string revision;
        std::vector<ApplicationUninstallPlan> plans;
        std::string expected;
    } cases[] = {
        {"blank revision", " ", {a}, "application uninstall batch catalog revision is invalid"},
        {"513-byte revision", std::string(513, 'r'), {a}, "application uninstall batch catalog revision is invalid"},
        {"no plans", "rev", {}, "application uninstall batch contains no applications"},
        {"duplicate", "rev", {a, b, a}, "application uninstall batch contains duplicate applications"},
        {"foreign revision", "rev", {a, foreign}, "application uninstall batch contains inconsistent catalog revisions"},
        {"own failure first", "rev", {a, broken_foreign}, "application uninstall plan integrity validation failed"},
        {"fine", "rev", {b, a}, ""},
    };
    for (const auto& each : cases)
        EXPECT_EQ(failure_of(batch::validate_batch_contents(each.revision, each.plans)), each.expected) << each.name;

    // The batch total saturates like a plan's: the maximum plus the 10 bytes of the other plan
    // stays the maximum, and validation agrees.
    auto big = built("big", "rev", {item("component-a", Kind::NativeInstaller, max_u64)});
    auto sum = batch::build_batch("rev", {big, a}, 1);
    ASSERT_TRUE(sum);
    EXPECT_EQ(sum->expected_bytes, max_u64);
    EXPECT_EQ(failure_of(batch::validate_batch(*sum)), "");
    auto edited = *sum;
    // The batch's creation time is covered by its hash too, though no plan in it changed.
    edited.created_at_ms += 1;
    EXPECT_EQ(failure_of(batch::validate_batch(edited)), "application uninstall batch plan integrity validation failed");
}

}  // namespace

}  // namespace uninstall_plan_test
