/*
 * Turns hand-made deletion and clean-up results into history records and checks what the builders
 * derive from them: item lists, counts, byte totals, category and outcome. For file clean-ups,
 * generated paths pass through deletion() to get a result, the builder makes the record, and
 * validation_message() tells whether validation accepts it. Deep clean-up records are made of two
 * optional parts that may arrive in separate steps, so the merge tests compare a merged record
 * with one built from both parts at once. A table of altered sample records then fixes which
 * inconsistencies are refused and with which message.
 */
#include "core/history/builders.hpp"
#include "core/history/codec.hpp"
#include "core/history/validation.hpp"
#include "core/shared/record_codec.hpp"

#include "tests/core/history/sample_records.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <functional>

namespace builders_test {

using namespace quillfern::test::history;
using quillfern::core::storage::permanent_delete::PermanentDeleteResult;

namespace {

// Path i ends in `file-i.bin`, counted from 0, so a test can name an item by its index and the
// texts are all distinct.
std::vector<std::string> paths(std::size_t count) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < count; ++i) out.push_back(R"(C:\data\file-)" + std::to_string(i) + ".bin");
    return out;
}

// `failed` holds indexes into `selected`, in whatever order. The loop follows `selected`, so
// failures come out in selection order: {240, 7, 120} yields the paths 7, 120, 240.
PermanentDeleteResult deletion(const std::vector<std::string>& selected, const std::vector<std::size_t>& failed) {
    PermanentDeleteResult result;
    for (std::size_t i = 0; i < selected.size(); ++i) {
        if (std::ranges::find(failed, i) != failed.end()) result.failed.push_back({selected[i], "Access is denied."});
        else result.removed_paths.push_back(selected[i]);
    }
    // A round 1000 bytes for each removed path keeps the expected totals easy to work out: 247
    // removed paths give 247000.
    result.released_bytes = 1000 * result.removed_paths.size();
    return result;
}

// The record must hold a file clean-up payload, as the pointer is dereferenced unchecked. The
// reference points into the record, so a temporary record may be passed only when the result is
// used within the same expression.
const FileCleanupOperationDetails& files_of(const OperationRecord& record) {
    return *record.details.get_if<FileCleanupOperationDetails>();
}

// Returns an empty text for an accepted record, so callers compare with "" or with the expected
// message. The error code is checked here once for the refusals of all callers.
std::string validation_message(const OperationRecord& record) {
    auto valid = validate_record(record);
    if (valid) return "";
    EXPECT_EQ(valid.error().code, quillfern::core::shared::CoreErrorCode::Persistence);
    return valid.error().diagnostic;
}

}  // namespace

TEST(HistoryBuilders, FileCleanupListsFailuresFirstAndCutsAt200) {
    // 250 paths exceed the list limit by 50, and one failure sits at index 240, past the cut.
    // Listing failures first is what keeps it in the record.
    const auto selected = paths(250);
    const auto record = build_file_cleanup_record("op", FileCleanupKind::LargeFiles, 10, 20, selected, 9000,
                                                  deletion(selected, {240, 7, 120}));
    const auto& files = files_of(record);
    ASSERT_EQ(files.items.size(), 200u);
    EXPECT_EQ(files.omitted_item_count, 50u);
    // The failures are given as 240, 7, 120 but listed in selection order, followed by the first
    // deleted path.
    const std::vector<FileCleanupHistoryItem> failed_first{{selected[7], FileCleanupItemStatus::Failed},
                                                           {selected[120], FileCleanupItemStatus::Failed},
                                                           {selected[240], FileCleanupItemStatus::Failed},
                                                           {selected[0], FileCleanupItemStatus::Deleted}};
    EXPECT_EQ(std::vector(files.items.begin(), files.items.begin() + 4), failed_first);
    // Three failures leave 197 places for deleted paths. Counting from 0 and skipping 7 and 120,
    // the 197th deleted path is index 198.
    EXPECT_EQ(files.items.back(), (FileCleanupHistoryItem{selected[198], FileCleanupItemStatus::Deleted}));
    EXPECT_EQ(record.category, OperationCategory::LargeFileCleanup);
    EXPECT_EQ(record.details.category(), OperationCategory::LargeFileCleanup);
    EXPECT_EQ(record.outcome, OperationOutcome::CompletedWithWarnings);
    EXPECT_EQ(record.selected_item_count, 250u);
    // The counts cover the whole selection and not just the listed items: 250 selected less 3
    // failed leaves 247 affected.
    EXPECT_EQ(record.affected_item_count, 247u);
    EXPECT_EQ(record.failed_item_count, 3u);
    // The expected bytes are the caller's figure and the released bytes the deletion's; neither is
    // derived from the other, so they may differ widely as here.
    EXPECT_EQ(record.expected_bytes, 9000u);
    EXPECT_EQ(record.released_bytes, 247000u);
    EXPECT_EQ(record.started_at_ms, 10u);
    EXPECT_EQ(record.finished_at_ms, 20u);
    EXPECT_FALSE(record.dry_run);
    EXPECT_FALSE(record.released_bytes_is_estimate);
    EXPECT_EQ(validation_message(record), "");
}

TEST(HistoryBuilders, FileCleanupEdgeCases) {
    // Exactly at the limit, nothing may be cut or counted as omitted.
    const auto exactly_200 = paths(200);
    auto all_listed = build_file_cleanup_record("a", FileCleanupKind::DuplicateFiles, 1, 2, exactly_200, 0,
                                                deletion(exactly_200, {}));
    EXPECT_EQ(files_of(all_listed).items.size(), 200u);
    EXPECT_EQ(files_of(all_listed).omitted_item_count, 0u);
    EXPECT_EQ(all_listed.category, OperationCategory::DuplicateFileCleanup);
    EXPECT_EQ(all_listed.details.category(), OperationCategory::DuplicateFileCleanup);
    EXPECT_EQ(all_listed.outcome, OperationOutcome::Completed);

    const auto three_hundred = paths(300);
    // Each index is marked as failed, so failures alone overflow the list. The limit holds for
    // them too: indexes 0 to 199 are listed and 100 are only counted.
    std::vector<std::size_t> every(300);
    for (std::size_t i = 0; i < every.size(); ++i) every[i] = i;
    auto all_failed = build_file_cleanup_record("b", FileCleanupKind::LargeFiles, 1, 2, three_hundred, 0,
                                                deletion(three_hundred, every));
    EXPECT_EQ(files_of(all_failed).omitted_item_count, 100u);
    EXPECT_EQ(files_of(all_failed).items.back(), (FileCleanupHistoryItem{three_hundred[199], FileCleanupItemStatus::Failed}));
    EXPECT_EQ(validation_message(all_failed), "");

    // A failure is matched by exact text: a path differing in case is recorded as deleted.
    PermanentDeleteResult other_case;
    // The selected path is `C:\data\file-0.bin`, and this result names no removed path at all. The
    // Deleted status therefore comes solely from finding no failure with the same text.
    other_case.failed.push_back({R"(C:\DATA\FILE-0.BIN)", "x"});
    auto case_record =
        build_file_cleanup_record("c", FileCleanupKind::LargeFiles, 1, 2, paths(1), 0, other_case);
    EXPECT_EQ(files_of(case_record).items[0].status, FileCleanupItemStatus::Deleted);
}

// Every listed failure keeps its reason, in the order of the items; a batch without failures
// writes no reasons at all, so its stored form is the one written before reasons were kept.
TEST(HistoryBuilders, FileCleanupKeepsTheReasonOfEachListedFailure) {
    const auto selected = paths(250);
    // Serves only as a starting result. Both lists are filled again below, because deletion()
    // gives each failure the same message and this test needs a different one for each path.
    PermanentDeleteResult result = deletion(selected, {});
    result.removed_paths.clear();
    for (std::size_t i = 0; i < selected.size(); ++i) {
        // Index 3 and indexes 40 to 249 fail, which is 1 + 210 = 211 failures, more than the 200
        // that can be listed.
        if (i == 3 || i >= 40) result.failed.push_back({selected[i], fmt::format("reason {}", i)});
        else result.removed_paths.push_back(selected[i]);
    }
    const auto record = build_file_cleanup_record("r", FileCleanupKind::DuplicateFiles, 1, 2, selected, 0, result);
    const auto& files = files_of(record);
    ASSERT_EQ(files.failures.size(), 200u);  // the listed items are all failures: 211 failed, 200 listed
    EXPECT_EQ(files.failures.front(), (FileCleanupHistoryFailure{selected[3], "reason 3"}));
    EXPECT_EQ(files.failures[1], (FileCleanupHistoryFailure{selected[40], "reason 40"}));
    // Reasons follow the order of the items. As failures come first in the item list, entry i of
    // one list belongs to entry i of the other.
    for (std::size_t i = 0; i < files.failures.size(); ++i) EXPECT_EQ(files.failures[i].path, files.items[i].path);
    EXPECT_EQ(validation_message(record), "");

    // A failure between two deleted paths: three items are listed but only one reason, so the
    // reasons do not run to the length of the item list.
    const auto few = paths(3);
    PermanentDeleteResult one_failed;
    one_failed.removed_paths = {few[0], few[2]};
    one_failed.failed = {{few[1], "no unselected copy of this duplicate group remains on disk"}};
    const auto small = build_file_cleanup_record("s", FileCleanupKind::DuplicateFiles, 1, 2, few, 0, one_failed);
    EXPECT_EQ(files_of(small).failures,
              (std::vector<FileCleanupHistoryFailure>{{few[1], "no unselected copy of this duplicate group remains on disk"}}));
    // The records are temporaries that live until the end of each expression, long enough for the
    // check. A pending batch has no result yet and so has no reasons either.
    EXPECT_TRUE(files_of(build_file_cleanup_record("t", FileCleanupKind::LargeFiles, 1, 2, few, 0, deletion(few, {}))).failures.empty());
    EXPECT_TRUE(files_of(build_pending_file_cleanup_record("u", FileCleanupKind::LargeFiles, 1, few, 0)).failures.empty());
}

// The record keeps each failure's reason beside its message, so History says it in the user's
// language; a failure without a reason stores none and reads as records written before.
TEST(HistoryBuilders, FileCleanupKeepsTheReasonCodeOfEachFailure) {
    const auto few = paths(3);
    PermanentDeleteResult result;
    result.removed_paths = {few[0]};
    // The second failure leaves out the reason code, which then compares equal to an empty text in
    // the record.
    result.failed = {{few[1], "the file changed after scanning", "itemChanged"}, {few[2], "old text"}};
    const auto record = build_file_cleanup_record("r", FileCleanupKind::LargeFiles, 1, 2, few, 0, result);
    EXPECT_EQ(files_of(record).failures, (std::vector<FileCleanupHistoryFailure>{{few[1], "the file changed after scanning", "itemChanged"},
                                                                                {few[2], "old text", ""}}));
    // Writes the payload alone, without the record around it, as only the form of the failure
    // entries matters here.
    const auto json = quillfern::core::shared::record_codec::write(files_of(record)).dump();
    EXPECT_NE(json.find(R"("message":"the file changed after scanning","reason":"itemChanged"})"), std::string::npos) << json;
    // The brace straight after the message shows that an empty reason is left out, not written as
    // "" or null.
    EXPECT_NE(json.find(R"("message":"old text"})"), std::string::npos) << json;
}

TEST(HistoryBuilders, DeepCleanupCountsComeFromBothParts) {
    // With neither part the sums are zero and the outcome is Completed. The released bytes are a
    // real 0 here, not an absent value.
    auto empty = build_deep_cleanup_record("d", 1, 2, false, {});
    EXPECT_EQ(empty.selected_item_count, 0u);
    EXPECT_EQ(empty.affected_item_count, 0u);
    EXPECT_EQ(empty.failed_item_count, 0u);
    EXPECT_EQ(empty.expected_bytes, 0u);
    EXPECT_EQ(empty.released_bytes, 0u);
    EXPECT_EQ(empty.outcome, OperationOutcome::Completed);
    EXPECT_EQ(empty.category, OperationCategory::DeepCleanup);

    // The figures are sums over the parts. The failures, one from each part, are enough to turn
    // the outcome into CompletedWithWarnings.
    auto both = build_deep_cleanup_record("d", 1, 2, true, {cleanup_part(), leftover_part()});
    EXPECT_EQ(both.selected_item_count, 4u);
    EXPECT_EQ(both.affected_item_count, 13u);  // 0 + 12 from the rules, one completed leftover
    EXPECT_EQ(both.failed_item_count, 2u);     // one from the rules, one failed leftover
    EXPECT_EQ(both.expected_bytes, 1500u);
    EXPECT_EQ(both.released_bytes, 800u);
    EXPECT_EQ(both.outcome, OperationOutcome::CompletedWithWarnings);
    EXPECT_TRUE(both.dry_run);
    EXPECT_EQ(validation_message(both), "");

    auto cancelled_leftovers = leftover_part();
    // For leftovers a cancellation is read from the status of the action.
    cancelled_leftovers.actions = {{"candidate-a", "x", "X", op::ApplicationLeftoverActionStatus::Cancelled,
                                    std::nullopt, 1, 0}};
    EXPECT_EQ(build_deep_cleanup_record("d", 1, 2, false, {std::nullopt, cancelled_leftovers}).outcome,
              OperationOutcome::Cancelled);

    // The action says Failed but its failed item count is 0 and it gives no reason. The outcome
    // follows the counts and the reason, so it remains Completed.
    auto status_only = cleanup_part();
    status_only.actions = {{"r", CleanupActionKind::Delete, CleanupActionStatus::Failed, std::nullopt, 1, 0, 0, 0, {}}};
    EXPECT_EQ(build_deep_cleanup_record("d", 1, 2, false, {status_only, std::nullopt}).outcome,
              OperationOutcome::Completed);

    // The same action with a reason of Cancelled changes the outcome: for rules a cancellation is
    // read from the reason code and not from the status.
    auto cancelled_rule = status_only;
    cancelled_rule.actions[0].reason_code = CleanupReasonCode::Cancelled;
    EXPECT_EQ(build_deep_cleanup_record("d", 1, 2, false, {cancelled_rule, std::nullopt}).outcome,
              OperationOutcome::Cancelled);

    // The sum saturates. Adding the leftover part's bytes to the largest 64-bit value must stay
    // there and not wrap round to a small number.
    auto huge = cleanup_part();
    huge.expected_bytes = UINT64_MAX;
    EXPECT_EQ(build_deep_cleanup_record("d", 1, 2, false, {huge, leftover_part()}).expected_bytes, UINT64_MAX);
}

// A freed figure that is an estimate stays in the record with its flag, so that the history shows
// what went rather than what was expected (failed items included); it stays valid, and the flag
// survives the codec. The action carries its own flag, written only when set.
TEST(HistoryBuilders, AnEstimatedFigureIsKeptWithItsFlag) {
    struct Case {
        const char* label;
        bool first_estimated;
        bool second_estimated;
        bool record_estimated;
    };
    // One estimated rule makes the total of the whole record an estimate, since a sum is no more
    // exact than its parts.
    for (const Case& c : {Case{"measured", false, false, false}, Case{"one rule estimated", false, true, true},
                          Case{"both estimated", true, true, true}}) {
        // Adds the label to each failure message of this round; the expectations below do not name
        // the case themselves.
        SCOPED_TRACE(c.label);
        auto part = cleanup_part();
        // The two rules released 600 and 70 bytes, the 670 expected below. The second also has 2
        // failed items, so the figure is tested with a partly failed rule.
        part.actions = {{"a", CleanupActionKind::Delete, CleanupActionStatus::Completed, std::nullopt, 900, 600, 3, 0, {}},
                        {"b", CleanupActionKind::Delete, CleanupActionStatus::Partial, CleanupReasonCode::ItemsSkipped, 300, 70, 1, 2, {}}};
        part.actions[0].released_bytes_is_estimate = c.first_estimated;
        part.actions[1].released_bytes_is_estimate = c.second_estimated;
        const auto record = build_deep_cleanup_record("d", 1, 2, false, {part, std::nullopt});
        EXPECT_EQ(record.released_bytes, std::optional<std::uint64_t>(670));
        EXPECT_EQ(record.released_bytes_is_estimate, c.record_estimated);
        EXPECT_EQ(validation_message(record), "");
        // The compact writer takes a span of records and gives an array, so a single record is
        // passed as a span of one and taken out again with at(0).
        const auto text = write_records_compact(std::span(&record, 1));
        ASSERT_TRUE(text.has_value());
        const auto json = nlohmann::json::parse(*text).at(0);
        EXPECT_EQ(json["releasedBytes"], 670);
        // The record writes its flag whether true or false, so its value is compared. For an
        // action the question is whether the member exists at all.
        EXPECT_EQ(json["releasedBytesIsEstimate"], c.record_estimated);
        const auto& actions = json["details"]["payload"]["cleanup"]["actions"];
        EXPECT_EQ(actions[1].contains("releasedBytesIsEstimate"), c.second_estimated);
        // read_record takes the text of one record, without the document around it. This JSON type
        // sorts member names, so the text also reaches the reader in another member order than the
        // writer's.
        const auto read = read_record(json.dump());
        ASSERT_TRUE(read.has_value()) << read.error();
        // Compares the whole actions, so a flag lost in writing or reading shows up even where the
        // member was rightly left out.
        EXPECT_EQ(read->details.get_if<DeepCleanupOperationDetails>()->cleanup->actions, part.actions);
    }

    // One of two paths is removed, which gives 1000 released bytes against 2000 expected. The flag
    // is taken over from the deletion result.
    PermanentDeleteResult estimated = deletion(paths(2), {1});
    estimated.released_bytes_is_estimate = true;
    const auto files = build_file_cleanup_record("f", FileCleanupKind::LargeFiles, 1, 2, paths(2), 2000, estimated);
    EXPECT_EQ(files.released_bytes, std::optional<std::uint64_t>(1000));
    EXPECT_TRUE(files.released_bytes_is_estimate);
    EXPECT_EQ(validation_message(files), "");
}

TEST(HistoryBuilders, MergingTheTwoStepsOfOneDeepCleanup) {
    // Both steps carry the same id, and each fills only its own part. Their times overlap: the
    // second starts at 4000, before the first ends at 5000.
    auto stored = build_deep_cleanup_record("run", 1000, 5000, false, {cleanup_part(), std::nullopt});
    auto incoming = build_deep_cleanup_record("run", 4000, 9000, false, {std::nullopt, leftover_part()});
    auto merged = merge_deep_cleanup_records(stored, incoming);
    ASSERT_TRUE(merged.has_value()) << merged.error().diagnostic;
    // The merged record takes the earlier start and the later finish, and its figures are computed
    // from both parts. Comparing whole records means that no trace of the two steps may remain.
    EXPECT_EQ(*merged, build_deep_cleanup_record("run", 1000, 9000, false, {cleanup_part(), leftover_part()}));
    EXPECT_EQ(merged->affected_item_count, 13u);
    EXPECT_EQ(merged->released_bytes, 800u);

    // A part present in both is the incoming one's.
    auto newer_cleanup = cleanup_part();
    // A rule list unlike the sample's makes it visible which of the two parts ended up in the
    // merged record.
    newer_cleanup.selected_rule_ids = {"rule.only"};
    auto replacing = merge_deep_cleanup_records(
        stored, build_deep_cleanup_record("run", 6000, 7000, false, {newer_cleanup, std::nullopt}));
    ASSERT_TRUE(replacing.has_value());
    EXPECT_EQ(replacing->details.get_if<DeepCleanupOperationDetails>()->cleanup, newer_cleanup);
    // Replacing the part does not move the start: the run still began at 1000, although the new
    // step began at 6000. The finish follows the new step.
    EXPECT_EQ(replacing->started_at_ms, 1000u);
    EXPECT_EQ(replacing->finished_at_ms, 7000u);

    // A real run and a dry run must not share one record, as its single flag could describe only
    // one of them. The merge returns an error and no record.
    auto dry = build_deep_cleanup_record("run", 1, 2, true, {std::nullopt, leftover_part()});
    auto disagreeing = merge_deep_cleanup_records(stored, dry);
    ASSERT_FALSE(disagreeing.has_value());
    EXPECT_EQ(disagreeing.error().diagnostic, "deep-cleanup history steps disagree on dry-run mode");

    // The stored record has the right id but holds a file clean-up, so there are no deep clean-up
    // parts to merge. An equal id alone is not enough.
    auto incompatible = merge_deep_cleanup_records(large_file_record("run"), incoming);
    ASSERT_FALSE(incompatible.has_value());
    EXPECT_EQ(incompatible.error().diagnostic, "deep-cleanup history merge received incompatible details");
}

// Each row alters a copy of a valid sample and gives the message validation must return, ""
// meaning accepted. Where a change breaks two rules, the expected message also fixes which one is
// tested first.
TEST(HistoryValidation, RulesInOrder) {
    // One message covers several checks of the same payload, so many rows share these texts. The
    // name of the row tells which check failed.
    const std::string file_counts = "file cleanup history item counts are inconsistent";
    const std::string uninstall = "application uninstall history batch is inconsistent";
    const std::string startup = "startup management history is inconsistent";
    const std::string settings = "system optimization history is inconsistent";
    using Change = std::function<void(OperationRecord&)>;
    // These helpers return references into the record, so a change edits the copy under test.
    // Returning by value would alter a temporary and leave the record valid.
    auto files = [](OperationRecord& r) -> FileCleanupOperationDetails& {
        return *r.details.get_if<FileCleanupOperationDetails>();
    };
    auto applications = [](OperationRecord& r) -> auto& {
        return r.details.get_if<ApplicationUninstallOperationDetails>()->applications;
    };
    auto startup_items = [](OperationRecord& r) -> auto& {
        return r.details.get_if<StartupManagementOperationDetails>()->items;
    };
    auto setting_items = [](OperationRecord& r) -> auto& {
        return r.details.get_if<SystemOptimizationOperationDetails>()->items;
    };
    struct Case {
        const char* name;
        OperationRecord base;
        Change change;
        std::string message;
    };
    // Among the rows, ids that differ only in case are accepted while an exact repeat is refused,
    // so ids are compared by exact text. The sums of a deep clean-up are not compared with its
    // parts: an affected count of 999 passes.
    const std::vector<Case> cases = {
        {"sample deep clean-up", deep_cleanup_record(), [](auto&) {}, ""},
        {"sample uninstall (estimate, ids differing in case)", uninstall_record(), [](auto&) {}, ""},
        {"sample startup", startup_record(), [](auto&) {}, ""},
        {"sample settings", system_optimization_record(), [](auto&) {}, ""},
        {"record version 1", large_file_record(), [](auto& r) { r.schema_version = 1; },
         "cleanup history contains an unsupported operation record"},
        {"category against payload", deep_cleanup_record(), [](auto& r) { r.category = OperationCategory::LargeFileCleanup; },
         "cleanup history contains inconsistent operation metadata"},
        {"estimate with its figure", deep_cleanup_record(),
         [](auto& r) {
             // An estimate of 0 bytes is acceptable, and the next row shows that an estimate flag
             // with no figure at all is too.
             r.released_bytes_is_estimate = true;
             r.released_bytes = 0;
         },
         ""},
        {"estimate without measured bytes", deep_cleanup_record(),
         [](auto& r) {
             r.released_bytes_is_estimate = true;
             r.released_bytes.reset();
         },
         ""},
        {"201 file items", large_file_record(),
         [&](auto& r) {
             // 201 items with a selection of 200 breaks the count rule as well. Expecting the
             // limit message shows that the limit is tested first.
             files(r).items.resize(201);
             files(r).omitted_item_count = 0;
             r.selected_item_count = 200;
         },
         "file cleanup history exceeds the detail item limit"},
        {"file items plus omitted one above the selection", large_file_record(), [](auto& r) { r.selected_item_count = 4; },
         file_counts},
        {"omitted count saturating", large_file_record(),
         [&](auto& r) {
             // The listed items are added to an omitted count already at the maximum. The
             // saturated sum equals the selection and passes; a wrapped sum would be small and no
             // longer match.
             files(r).omitted_item_count = UINT64_MAX;
             r.selected_item_count = UINT64_MAX;
         },
         ""},
        {"uninstall without applications", uninstall_record(),
         [&](auto& r) {
             // The selection is set to 0 along with it, so the counts agree and the empty list
             // itself is what gets refused.
             applications(r).clear();
             r.selected_item_count = 0;
         },
         uninstall},
        {"uninstall with a repeated id", uninstall_record(), [&](auto& r) { applications(r)[1].application_id = "app-1"; },
         uninstall},
        {"uninstall count", uninstall_record(), [](auto& r) { r.selected_item_count = 3; }, uninstall},
        {"startup without items", startup_record(),
         [&](auto& r) {
             // Here too the count is brought into line, leaving the missing items as the only
             // fault.
             startup_items(r).clear();
             r.selected_item_count = 0;
         },
         startup},
        {"startup with a repeated item", startup_record(), [&](auto& r) { startup_items(r)[1].item_id = "item-1"; }, startup},
        {"startup count", startup_record(), [](auto& r) { r.selected_item_count = 1; }, startup},
        {"startup expected bytes", startup_record(), [](auto& r) { r.expected_bytes = 1; }, startup},
        {"startup released bytes", startup_record(), [](auto& r) { r.released_bytes = 0; }, startup},
        {"settings expected bytes", system_optimization_record(), [](auto& r) { r.expected_bytes = 1; }, settings},
        {"settings with a repeated setting", system_optimization_record(),
         [&](auto& r) { setting_items(r)[1].setting_id = "setting.a"; }, settings},
        {"deep clean-up sums are not checked", deep_cleanup_record(), [](auto& r) { r.affected_item_count = 999; }, ""},
    };
    for (const auto& c : cases) {
        // The table is constant and its samples stay as they were; the change works on a copy.
        auto record = c.base;
        c.change(record);
        EXPECT_EQ(validation_message(record), c.message) << c.name;
    }
}

TEST(HistoryBuilders, APendingFileCleanupListsWhatWasAskedAndPassesValidation) {
    // This local list hides the helper function of the same name within the test. Its texts are
    // shorter, from `C:\f0` to `C:\f249`.
    std::vector<std::string> paths;
    for (int i = 0; i < 250; ++i) paths.push_back("C:\\f" + std::to_string(i));
    // The builder gets a start time and the selection but no deletion result, so the status of an
    // item can only be Pending.
    const auto record = build_pending_file_cleanup_record("dup-1", FileCleanupKind::DuplicateFiles, 1000, paths, 77);
    EXPECT_EQ(record.category, OperationCategory::DuplicateFileCleanup);
    EXPECT_EQ(record.selected_item_count, 250u);
    EXPECT_EQ(record.expected_bytes, 77u);
    const auto* details = record.details.get_if<FileCleanupOperationDetails>();
    ASSERT_NE(details, nullptr);
    ASSERT_EQ(details->items.size(), 200u);
    EXPECT_EQ(details->omitted_item_count, 50u);
    // Without failures to bring forward, items keep the order of the selection and the cut falls
    // after index 199.
    EXPECT_EQ(details->items.front(), (FileCleanupHistoryItem{"C:\\f0", FileCleanupItemStatus::Pending}));
    EXPECT_EQ(details->items.back(), (FileCleanupHistoryItem{"C:\\f199", FileCleanupItemStatus::Pending}));
    EXPECT_TRUE(validate_record(record).has_value());
}

TEST(HistoryBuilders, AStepThatHasOnlyBegunKeepsTheMergedDeepCleanupRunning) {
    const auto stored = build_deep_cleanup_record("run", 1000, 5000, false, {cleanup_part(), std::nullopt});
    // The second step names one candidate and 10 expected bytes but has no actions yet, and its
    // finish equals its start.
    auto begun = build_deep_cleanup_record("run", 6000, 6000, false, {std::nullopt, ApplicationLeftoverOperationDetails{{"c"}, 10, {}}});
    // The builder works out the outcome and the released bytes from the actions, so the state of a
    // step still under way has to be set by hand afterwards.
    begun.outcome = OperationOutcome::Running;
    begun.released_bytes = std::nullopt;
    auto merged = merge_deep_cleanup_records(stored, begun);
    ASSERT_TRUE(merged.has_value());
    // Running wins over the finished first step, and the total stays unknown even though that step
    // has a figure of its own: a partial sum would look final.
    EXPECT_EQ(merged->outcome, OperationOutcome::Running);
    EXPECT_EQ(merged->released_bytes, std::nullopt);
    // Two rules of the stored part and the one candidate of the begun step.
    EXPECT_EQ(merged->selected_item_count, 3u);
    EXPECT_EQ(merged->finished_at_ms, 6000u);

    // Its completion recomputes everything from both parts.
    auto completed = build_deep_cleanup_record("run", 6000, 9000, false, {std::nullopt, leftover_part()});
    // Merges into the already merged record, which is still Running. The finished part replaces
    // the begun one, the start remains 1000, and the result equals a record built from both parts
    // at once.
    auto final_record = merge_deep_cleanup_records(*merged, completed);
    ASSERT_TRUE(final_record.has_value());
    EXPECT_EQ(*final_record, build_deep_cleanup_record("run", 1000, 9000, false, {cleanup_part(), leftover_part()}));
}

}  // namespace builders_test
