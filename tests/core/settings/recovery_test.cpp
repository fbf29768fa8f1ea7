/*
 * Checks how original setting values are remembered across changes. The order in use is merge,
 * then apply, then reconcile: merge_plan_entries combines the previous document with a plan's
 * entries, and reconcile corrects that merge by what each change achieved and stores it, or
 * removes the file when nothing is left. No settings are really changed here; the outcomes are
 * made up by the tests. The first original value seen for a setting survives later changes, so
 * that a restore goes back to the state before the first of them.
 */
#include "core/settings/recovery.hpp"

#include "core/shared/log.hpp"
#include "core/shared/storage_paths.hpp"
#include "tests/support/setting_value_print.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace quillfern::core::settings::recovery::recovery_test {
namespace {

using V = PlatformSystemSettingValue;
using Status = SystemSettingChangeItemStatus;
using Target = SystemSettingTargetState;
namespace qlog = quillfern::core::log;

struct SettingsRecoveryTest : ::testing::Test {
    quillfern::test::TempDir root;
    shared::storage_paths::StoragePathsCell storage{
        *shared::storage_paths::ApplicationStoragePaths::from_roots(root.path(), root.path())};
    std::filesystem::path path() const { return (*storage.get()).get().data() / std::string(document_file); }
    std::string contents() const {
        std::ifstream in(path(), std::ios::binary);
        std::stringstream text;
        text << in.rdbuf();
        return text.str();
    }
    // Dereferences the load result directly, so it expects the load itself to succeed; an empty
    // optional means that there is no document.
    std::optional<RecoveryDocument> loaded() const { return *load(storage); }
};

// Takes the values in reading order and puts them into the entry's own field order, with both
// trailing flags false.
SystemSettingChangeEntry entry(std::string id, Target target, V expected, V desired) {
    return {std::move(expected), std::move(desired), std::move(id), target, false, false};
}

TEST_F(SettingsRecoveryTest, WritesThePrettyDocumentAndRefusesTooManyItems) {
    ASSERT_TRUE(write(storage, "plan-1", {{"windows.a.b", V::missing(), V::integer(0)}}, 7));
    const auto text = contents();
    // The text after createdAtMs is left open here, so the time itself is not compared.
    EXPECT_TRUE(text.starts_with("{\n  \"schemaVersion\": 2,\n  \"recoveryId\": \"plan-1\",\n  \"createdAtMs\": ")) << text;
    // A missing value is written with its type alone and no value member, and the file ends at the
    // brace without a newline.
    EXPECT_TRUE(text.ends_with(
        "  \"items\": [\n    {\n      \"settingId\": \"windows.a.b\",\n      \"originalValue\": {\n        \"type\": \"missing\"\n"
        "      },\n      \"optimizedValue\": {\n        \"type\": \"integer\",\n        \"value\": 0\n      }\n    }\n  ]\n}"))
        << text;
    ASSERT_TRUE(loaded().has_value());

    std::vector<RecoveryItem> many;
    // Exactly the limit, which must still be accepted. The zero-padded numbers keep the ids unique
    // and in sorted order.
    for (int i = 0; i < 1024; ++i) many.push_back({fmt::format("windows.s.{:04}", i), V::missing(), V::integer(i)});
    ASSERT_TRUE(write(storage, "plan-2", many, 7));
    EXPECT_EQ(loaded()->items.size(), 1024U);
    many.push_back({"windows.s.extra", V::missing(), V::integer(1)});
    // Taken so that the refused write can be shown to leave the previous document, plan-2, byte
    // for byte as it was.
    const auto before = contents();
    qlog::ScopedCapture capture;
    auto refused = write(storage, "plan-3", many, 7);
    ASSERT_FALSE(refused);
    EXPECT_EQ(refused.error().diagnostic, "system settings recovery record exceeds its item limit");
    EXPECT_EQ(refused.error().code, shared::CoreErrorCode::Persistence);
    EXPECT_EQ(contents(), before);
    bool logged = false;
    for (const auto& record : capture->records())
        logged = logged || record.message.ends_with("item_count=1025 max_item_count=1024");
    EXPECT_TRUE(logged);
}

TEST_F(SettingsRecoveryTest, MergeKeepsTheFirstOriginalValue) {
    RecoveryDocument previous;
    previous.items = {{"windows.b.x", V::integer(5), V::integer(1)}};
    // For windows.b.x the plan expects 1, but the recorded original 5 stays and only the optimised
    // value moves from 1 to 2. windows.c.x is new, so its expected value becomes the original.
    // windows.a.x goes to its default without a record and adds nothing.
    const auto merged = merge_plan_entries(previous, {
        entry("windows.c.x", Target::Optimized, V::missing(), V::integer(0)),
        entry("windows.b.x", Target::Optimized, V::integer(1), V::integer(2)),
        entry("windows.a.x", Target::Default, V::integer(0), V::integer(1)),
    });
    ASSERT_EQ(merged.size(), 2U);
    EXPECT_EQ(merged[0], (RecoveryItem{"windows.b.x", V::integer(5), V::integer(2)}));
    EXPECT_EQ(merged[1], (RecoveryItem{"windows.c.x", V::missing(), V::integer(0)}));
    // Without a previous document, a plan made only of restores leaves nothing to remember.
    EXPECT_TRUE(merge_plan_entries(std::nullopt, {entry("windows.a.x", Target::Default, V::integer(0), V::integer(1))}).empty());
}

TEST_F(SettingsRecoveryTest, ReconcileByResult) {
    RecoveryDocument previous;
    previous.items = {{"windows.p.kept", V::integer(9), V::integer(1)}, {"windows.p.restored", V::integer(3), V::integer(0)}};
    const std::vector<SystemSettingChangeEntry> entries = {
        entry("windows.p.kept", Target::Optimized, V::integer(1), V::integer(2)),          // failed, not uncertain: revert to P
        entry("windows.p.restored", Target::Default, V::integer(0), V::integer(3)),        // verified restore: removed
        entry("windows.n.changed", Target::Optimized, V::integer(1), V::integer(0)),       // verified change: kept
        entry("windows.n.unchanged", Target::Optimized, V::integer(0), V::integer(0)),     // already held it: dropped
        entry("windows.n.notattempted", Target::Optimized, V::integer(1), V::integer(0)),  // failed, no P: dropped
        entry("windows.n.uncertain", Target::Optimized, V::integer(1), V::integer(0)),     // may have changed: kept
    };
    // The merge comes before any outcome is known, so windows.p.kept now stands as original 9 and
    // optimised 2; its failure must bring back 1.
    auto merged = merge_plan_entries(previous, entries);
    // The last two results are both Failed. What separates them is the set of uncertain ids passed
    // to reconcile: only the uncertain one may have changed the system, so only its original value
    // must be kept.
    const std::vector<SystemSettingChangeItemOutcome> results = {
        {"windows.p.kept", false, Status::Failed},       {"windows.p.restored", true, Status::Changed},
        {"windows.n.changed", true, Status::Changed},    {"windows.n.unchanged", true, Status::Unchanged},
        {"windows.n.notattempted", false, Status::Failed}, {"windows.n.uncertain", false, Status::Failed},
    };
    // True means that a document remains after the call.
    EXPECT_TRUE(reconcile(storage, previous, "plan", merged, entries, results, {"windows.n.uncertain"}, 1));
    const auto document = loaded();
    ASSERT_TRUE(document);
    // The items come back sorted by setting id, not in plan order.
    EXPECT_EQ(document->items, (std::vector<RecoveryItem>{
                                   {"windows.n.changed", V::integer(1), V::integer(0)},
                                   {"windows.n.uncertain", V::integer(1), V::integer(0)},
                                   {"windows.p.kept", V::integer(9), V::integer(1)},
                               }));

    // Restoring the last items removes the file.
    std::vector<SystemSettingChangeEntry> restores;
    std::vector<SystemSettingChangeItemOutcome> verified;
    for (const auto& item : document->items) {
        // Swaps the roles: the optimised value is now the one in place and the original is the one
        // wanted, so windows.p.kept goes from 1 back to 9.
        restores.push_back(entry(item.setting_id, Target::Default, item.optimized_value, item.original_value));
        verified.push_back({item.setting_id, true, Status::Changed});
    }
    // Every restore is verified and none is uncertain, so no item is left and the result is false.
    EXPECT_FALSE(reconcile(storage, document, "plan-2", merge_plan_entries(document, restores), restores, verified, {}, 2));
    EXPECT_FALSE(std::filesystem::exists(path()));
    // Nothing to keep and no file: no document.
    EXPECT_FALSE(reconcile(storage, std::nullopt, "plan-3", {}, {}, {}, {}, 3));
}

}  // namespace
}  // namespace quillfern::core::settings::recovery::recovery_test
