/*
 * Writes history records as JSON and reads them back, fixing the exact form of the text and the
 * set of forms the reader takes. write_document gives the indented document, write_records_compact
 * a one-line array of records without the envelope, and read_document returns either a document or
 * an error text. Most tests start from a sample record, edit its JSON tree through
 * changed_document and compare what is read with the expected record or message. The reader
 * accepts more than the writers produce, so the tests of reading bring in forms that no writer
 * makes. Optional members that are left out when empty are tested both present and absent.
 */
#include "core/history/codec.hpp"

#include "core/history/record_json.hpp"
#include "tests/core/history/sample_records.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <sstream>

namespace codec_test {

using namespace quillfern::test::history;
using Json = nlohmann::ordered_json;

namespace {

// Binary mode keeps the line ends as stored, which the byte-exact comparison needs. A file that
// cannot be opened yields an empty text, so the comparison in the test fails and not this helper.
std::string fixture(const std::string& name) {
    std::ifstream in(std::string(QUILLFERN_TEST_DATA_DIR) + "/history/" + name, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

// Reports a failed write without stopping the test and hands back "", which the next read or
// search then fails on. The error is streamed only when the check fails, when there is one to
// read.
std::string written(const HistoryDocument& document) {
    auto text = write_document(document);
    EXPECT_TRUE(text.has_value()) << text.error();
    return text.value_or("");
}

// `record` written in a document and read back whole; its compact text ("" when it cannot be written).
std::string read_back_compact(const OperationRecord& record) {
    // Passes through the indented document and not the compact text, so one call covers both
    // writers.
    auto read = read_document(written(HistoryDocument{3, {record}}));
    EXPECT_TRUE(read.has_value()) << read.error();
    // Compares the whole record, so callers need only look at the form of the text returned.
    if (read) EXPECT_EQ(read->records.at(0), record);
    auto compact = write_records_compact(std::span(&record, 1));
    EXPECT_TRUE(compact.has_value());
    return compact.value_or("");
}

// The document of one sample record as a JSON value, changed by `change`, as text.
std::string changed_document(const OperationRecord& record, const std::function<void(Json&)>& change) {
    // The tree keeps its members in the order written, so an edit leaves the rest of the text as
    // the writer would lay it out. The edit may break the document on purpose; nothing is checked
    // here.
    auto document = document_json(HistoryDocument{3, {record}});
    change(document);
    return document.dump(2);
}

// Both helpers return references into the document, so assigning through them edits it in place.
// They expect one record at index 0.
Json& first_record(Json& document) { return document["records"][0]; }
Json& payload(Json& document) { return first_record(document)["details"]["payload"]; }

}  // namespace

// Uses one record of each category, so each payload type goes through both writers.
TEST(HistoryCodec, EveryPayloadRoundTripsAndBothLayoutsCarryTheSameValue) {
    const HistoryDocument document{3, one_record_per_category()};
    const std::string file = written(document);
    auto read = read_document(file);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, document);

    auto compact = write_records_compact(document.records);
    ASSERT_TRUE(compact.has_value());
    // The compact form has no line feed and no space after a colon. The search covers string
    // values too, so a sample text holding either would also fail here.
    EXPECT_EQ(compact->find('\n'), std::string::npos);
    EXPECT_EQ(compact->find(": "), std::string::npos);
    // The compact text holds just the value of `records`; the schema version stays in the document
    // form.
    EXPECT_EQ(Json::parse(*compact), Json::parse(file)["records"]);
}

TEST(HistoryCodec, RecordsOfUnfinishedOperationsRoundTrip) {
    auto files = large_file_record("files-open");
    files.outcome = OperationOutcome::Interrupted;
    // One pending item and four omitted ones. The payload is replaced as a whole, with `true`
    // selecting the large-file kind that the sample's category calls for.
    files.details = OperationDetails::file_cleanup(true, {{{R"(C:\Users\alice\big.iso)", FileCleanupItemStatus::Pending}}, 4});
    auto startup = startup_record("startup-open");
    startup.outcome = OperationOutcome::Running;
    // Only one item is set to pending and the others keep their result, as in an operation stopped
    // half-way.
    startup.details.get_if<StartupManagementOperationDetails>()->items[0].status = HistoryItemStatus::Pending;
    auto settings = system_optimization_record("settings-open");
    settings.outcome = OperationOutcome::Interrupted;
    settings.details.get_if<SystemOptimizationOperationDetails>()->items[1].status = HistoryItemStatus::Pending;
    const HistoryDocument document{3, {files, startup, settings}};
    const std::string file = written(document);
    auto read = read_document(file);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, document);
    auto compact = write_records_compact(document.records);
    ASSERT_TRUE(compact.has_value());
    // The first text fixes the order of members from the id to the outcome. The last two show the
    // pending status in two payloads: in one it ends the item, in the other a null failure reason
    // follows.
    for (const char* member : {R"("operationId":"files-open","category":"largeFileCleanup","startedAtMs":1700000000000,"finishedAtMs":1700000005000,"outcome":"interrupted")",
                               R"("outcome":"running")", R"("status":"pending"})", R"("status":"pending","failureReason":null})"})
        EXPECT_NE(compact->find(member), std::string::npos) << member;
}

TEST(HistoryCodec, FileLayoutIsByteExact) {
    // An empty document is compared with the stored file and then with a literal, which shows the
    // layout: two spaces of indent, `[]` for no records and no line feed at the end.
    EXPECT_EQ(written(HistoryDocument{}), fixture("empty.json"));
    EXPECT_EQ(written(HistoryDocument{}), "{\n  \"schemaVersion\": 3,\n  \"records\": []\n}");
    // A change in indent, member order or number format shows up here even when the reader would
    // not notice it.
    EXPECT_EQ(written(HistoryDocument{3, {large_file_record(), deep_cleanup_record()}}), fixture("two-records.json"));
}

TEST(HistoryCodec, StringsEscapeOnlyWhatJsonRequires) {
    // Mixes characters that JSON must escape with ones it may leave alone. The slash after `\x01`
    // also ends that escape, which in C++ would otherwise take in any hex digits that follow.
    auto record = large_file_record("a\tb\nc\x01/\xC3\xA9\x7F\"\\");
    auto compact = write_records_compact(std::span(&record, 1));
    ASSERT_TRUE(compact.has_value());
    EXPECT_NE(compact->find("\"operationId\":\"a\\tb\\nc\\u0001/\xC3\xA9\x7F\\\"\\\\\""), std::string::npos) << *compact;
}

TEST(HistoryCodec, TextThatIsNotUtf8IsWrittenWithReplacementCharacters) {
    // An unpaired surrogate as a path may hold it.
    auto record = large_file_record("id-\xED\xA0\x80-end");
    auto read = read_document(written(HistoryDocument{3, {record}}));
    ASSERT_TRUE(read.has_value()) << read.error();
    // The three bytes ED A0 80 encode a surrogate, which UTF-8 does not allow. Each byte is
    // replaced on its own, so three U+FFFD characters come back. Writing succeeds, but the text
    // read differs from the text given.
    EXPECT_EQ(read->records[0].operation_id, "id-\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD-end");
}

TEST(HistoryCodec, AbsentOptionalValuesAreWrittenAsNull) {
    // A default payload has neither part, so both members must be written as null. The other
    // records supply the remaining optional members.
    auto deep = deep_cleanup_record();
    deep.details = DeepCleanupOperationDetails{};
    deep.released_bytes.reset();
    const std::vector<OperationRecord> records{deep, startup_record(), system_optimization_record(),
                                               uninstall_record()};
    auto compact = write_records_compact(records);
    ASSERT_TRUE(compact.has_value());
    // Each text includes the neighbouring comma, brace or member, which ties the null to its place
    // in the object and not only to its name.
    for (const char* member :
         {R"("payload":{"cleanup":null,"applicationLeftovers":null})", R"("releasedBytes":null,)",
          R"("planId":null,"items")", R"("failureReason":null})", R"("desiredOptimized":null})",
          R"("applicationPublisher":null,)", R"("installerKind":null,)", R"("reason":null,)"})
        EXPECT_NE(compact->find(member), std::string::npos) << member;
}

// Forms the writers never produce but the reader accepts, each against the record it must give.
TEST(HistoryCodec, ReaderAcceptsTheOtherForms) {
    const auto large = large_file_record();
    const auto deep = deep_cleanup_record();
    struct Case {
        const char* name;
        std::string text;
        OperationRecord expected;
    };
    // A missing `runningProcesses` reads as an empty list, and a missing `releasedBytes` as no
    // value. The expected records are the samples with just those fields cleared.
    auto without_running_processes = deep;
    without_running_processes.details.get_if<DeepCleanupOperationDetails>()->cleanup->actions[0].running_processes = {};
    auto no_released = large;
    no_released.released_bytes.reset();
    const std::vector<Case> cases = {
        {"members in another order, unknown members skipped",
         changed_document(large,
                          [](Json& d) {
                              // Puts an unknown member first and then the known ones in reverse,
                              // so the reader can rely neither on the order nor on knowing each
                              // name.
                              Json scrambled = Json::object();
                              scrambled["future"] = {{"anything", {1, 2}}};
                              auto& r = first_record(d);
                              std::vector<std::string> keys;
                              for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
                              for (auto key = keys.rbegin(); key != keys.rend(); ++key) scrambled[*key] = r[*key];
                              r = scrambled;
                          }),
         large},
        {"payload before type",
         changed_document(large,
                          [](Json& d) {
                              // With the payload first, its type is still unknown when the reader
                              // meets it. The new object is complete before it replaces the old
                              // one from which it copies.
                              auto& details = first_record(d)["details"];
                              details = Json{{"extra", true}, {"payload", details["payload"]}, {"type", details["type"]}};
                          }),
         large},
        {"records and the envelope as arrays",
         changed_document(large,
                          [](Json& d) {
                              // Replaces the object with an array of its values in written order,
                              // so position alone tells what each value is.
                              auto& r = first_record(d);
                              Json array = Json::array();
                              for (auto it = r.begin(); it != r.end(); ++it) array.push_back(it.value());
                              // Index 13 is the last of the record's 14 values. The type and
                              // payload inside it become a two-element array, and the first file
                              // item likewise becomes its path and status.
                              array[13] = Json::array({"largeFileCleanup", array[13]["payload"]});
                              array[13][1]["items"][0] = Json::array({R"(C:\Users\alice\big.iso)", "failed"});
                              r = array;
                          }),
         large},
        {"an enumeration as a single-member object",
         changed_document(large, [](Json& d) { first_record(d)["outcome"] = {{"completedWithWarnings", nullptr}}; }),
         large},
        {"an enumeration name with a unicode escape", "", large},
        {"missing releasedBytes", changed_document(large, [](Json& d) { first_record(d).erase("releasedBytes"); }),
         no_released},
        {"missing runningProcesses",
         changed_document(deep, [](Json& d) { payload(d)["cleanup"]["actions"][0].erase("runningProcesses"); }),
         without_running_processes},
        {"a trailing line feed", written(HistoryDocument{3, {large}}) + "\n", large},
    };
    for (const auto& c : cases) {
        std::string text = c.text;
        // An empty text marks the row that cannot be made by editing the tree, because dumping it
        // would write the letter plainly. The escape is put into the finished text here.
        if (text.empty()) {
            text = written(HistoryDocument{3, {large}});
            const auto at = text.find("\"completedWithWarnings\"");
            text.replace(at, 23, "\"completedWith\\u0057arnings\"");
        }
        auto read = read_document(text);
        ASSERT_TRUE(read.has_value()) << c.name << ": " << read.error();
        // Stops before the element access if the list does not hold exactly one record.
        ASSERT_EQ(read->records.size(), 1u) << c.name;
        EXPECT_EQ(read->records[0], c.expected) << c.name;
    }
}

// A clean-up step keeps the names of the user's rules it ran; a step that names none, and every
// step written before names were kept, has the form it always had.
TEST(HistoryCodec, CustomRuleNamesTravelWithTheCleanupStep) {
    auto named = deep_cleanup_record();
    auto& cleanup = *named.details.get_if<DeepCleanupOperationDetails>()->cleanup;
    // The rule goes into the selection as well as into the list of names, so the name belongs to a
    // rule the step ran.
    cleanup.selected_rule_ids.push_back("custom.3c5d461f-2d8a-4178-9b1e-5f0a6c2d7e90");
    cleanup.rule_names = {{"custom.3c5d461f-2d8a-4178-9b1e-5f0a6c2d7e90", "Old setup leftovers"}};
    const std::string compact = read_back_compact(named);
    ASSERT_FALSE(compact.empty());
    // The searched text runs from the end of the last action to the next member of the payload,
    // which fixes `ruleNames` as the last member of the clean-up part.
    EXPECT_NE(compact.find(R"("failedItemCount":1,"runningProcesses":[]}],"ruleNames":[{"ruleId":"custom.3c5d461f-2d8a-4178-9b1e-5f0a6c2d7e90","name":"Old setup leftovers"}]},"applicationLeftovers")"),
              std::string::npos)
        << compact;

    const auto unnamed = deep_cleanup_record();
    const auto unnamed_compact = write_records_compact(std::span(&unnamed, 1));
    ASSERT_TRUE(unnamed_compact.has_value());
    // The sample names no rules, so the member must be missing altogether and not written as an
    // empty array.
    EXPECT_EQ(unnamed_compact->find("ruleNames"), std::string::npos) << *unnamed_compact;

    // Erasing the member from a record that had names shows that the reader takes its absence as
    // an empty list and not as an error.
    auto earlier = read_document(changed_document(named, [](Json& d) { payload(d)["cleanup"].erase("ruleNames"); }));
    ASSERT_TRUE(earlier.has_value()) << earlier.error();
    EXPECT_TRUE(earlier->records.at(0).details.get_if<DeepCleanupOperationDetails>()->cleanup->rule_names.empty());
}

// A rule's result names what its cleaner removed, at most 200 names with the rest counted; a result
// that names nothing, and every result written before names were kept, has the form it always had.
TEST(HistoryCodec, RemovedItemNamesTravelWithTheRuleResult) {
    auto named = deep_cleanup_record();
    auto& action = named.details.get_if<DeepCleanupOperationDetails>()->cleanup->actions.back();
    // Adds names 0 to 202. The first 200 are kept, ending with `nightly-199`, and the last three
    // only raise the omitted count.
    for (int at = 0; at < 203; ++at) note_removed_item(action, "nightly-" + std::to_string(at));
    ASSERT_EQ(action.removed_items.size(), max_removed_item_names);
    EXPECT_EQ(action.removed_items.back(), "nightly-199");
    EXPECT_EQ(action.omitted_removed_item_count, 3u);

    const std::string compact = read_back_compact(named);
    ASSERT_FALSE(compact.empty());
    // The two searches fix both ends: the names follow `runningProcesses`, and the omitted count
    // closes the action.
    EXPECT_NE(compact.find(R"("runningProcesses":[],"removedItems":["nightly-0","nightly-1",)"), std::string::npos) << compact;
    EXPECT_NE(compact.find(R"("nightly-199"],"omittedRemovedItemCount":3})"), std::string::npos) << compact;

    const auto unnamed = deep_cleanup_record();
    const auto unnamed_compact = write_records_compact(std::span(&unnamed, 1));
    ASSERT_TRUE(unnamed_compact.has_value());
    // Both members are left out when nothing was named, the count included, so it is not written
    // as 0.
    EXPECT_EQ(unnamed_compact->find("removedItems"), std::string::npos) << *unnamed_compact;
    EXPECT_EQ(unnamed_compact->find("omittedRemovedItemCount"), std::string::npos) << *unnamed_compact;

    auto earlier = read_document(changed_document(named, [](Json& d) {
        // The sample has two actions, so index 1 is the same one that back() gave above. With both
        // members erased the record must equal the untouched sample.
        auto& result = payload(d)["cleanup"]["actions"][1];
        result.erase("removedItems");
        result.erase("omittedRemovedItemCount");
    }));
    ASSERT_TRUE(earlier.has_value()) << earlier.error();
    EXPECT_EQ(earlier->records.at(0), unnamed);
    // Leaving the list out is accepted but null in its place is not, so the two are not
    // interchangeable here.
    EXPECT_FALSE(read_document(changed_document(named, [](Json& d) { payload(d)["cleanup"]["actions"][1]["removedItems"] = nullptr; })));
}

// A file item that went back under another name says so; every other item, and every item written
// before such names were kept, has the form it always had.
TEST(HistoryCodec, APutBackNameTravelsWithItsFileItem) {
    auto settled = large_file_record();
    // Gives the first item a result that goes with the extra member: it was not deleted and came
    // back under another name.
    settled.outcome = OperationOutcome::Interrupted;
    auto& item = settled.details.get_if<FileCleanupOperationDetails>()->items.front();
    item.status = FileCleanupItemStatus::NotDeleted;
    item.restored_as = R"(C:\Users\alice\big (2).iso)";

    const std::string compact = read_back_compact(settled);
    ASSERT_FALSE(compact.empty());
    // The closing brace, comma and opening brace show that `restoredAs` ends the first item and
    // that another item follows. Backslashes are doubled because JSON escapes them.
    EXPECT_NE(compact.find(R"("status":"notDeleted","restoredAs":"C:\\Users\\alice\\big (2).iso"},{)"), std::string::npos) << compact;
    // The second search begins one character past the first hit. Finding nothing more proves that
    // the other item does not carry the member, not even as null.
    EXPECT_EQ(compact.find("restoredAs", compact.find("restoredAs") + 1), std::string::npos) << compact;

    auto earlier = read_document(changed_document(settled, [](Json& d) { payload(d)["items"][0].erase("restoredAs"); }));
    ASSERT_TRUE(earlier.has_value()) << earlier.error();
    // The absent member reads as no value, not as an empty name.
    EXPECT_EQ(earlier->records.at(0).details.get_if<FileCleanupOperationDetails>()->items.front().restored_as, std::nullopt);
}

TEST(HistoryCodec, LegacyReasonNamesAreReadAndWrittenBackCurrent) {
    const auto text = changed_document(uninstall_record(), [](Json& d) {
        // Puts another accepted name in place of the reason of the second action. Reading must
        // still give the unchanged sample, so both names stand for one value in memory.
        payload(d)["applications"][0]["actions"][1]["reason"] = "moveToTrashFailed";
    });
    auto read = read_document(text);
    ASSERT_TRUE(read.has_value()) << read.error();
    EXPECT_EQ(*read, (HistoryDocument{3, {uninstall_record()}}));
    // Writing what was read gives only the current name, so a document that is read and saved
    // changes its text but not its meaning.
    EXPECT_EQ(written(*read).find("moveToTrashFailed"), std::string::npos);

    // Leftover actions sit in another payload with their own list of reasons, so the same name is
    // tested there separately.
    const auto leftover = changed_document(deep_cleanup_record(), [](Json& d) {
        payload(d)["applicationLeftovers"]["actions"][1]["reason"] = "moveToTrashFailed";
    });
    auto leftover_read = read_document(leftover);
    ASSERT_TRUE(leftover_read.has_value()) << leftover_read.error();
    EXPECT_EQ(leftover_read->records[0], deep_cleanup_record());
}

TEST(HistoryCodec, ReaderRefusals) {
    const auto large = large_file_record();
    const auto deep = deep_cleanup_record();
    // Written once and then edited as text by the rows that need a form the tree cannot hold.
    const std::string valid = written(HistoryDocument{3, {large}});
    // The record's category and the type of its details accept the same six names, so both rows
    // expect this list.
    const std::string six_categories =
        "expected one of `deepCleanup`, `largeFileCleanup`, `duplicateFileCleanup`, `applicationUninstall`, "
        "`startupManagement`, `systemOptimization`";
    // Serves for repeated members, `1e3` and numbers beyond 64 bits, which a parsed tree would
    // merge or rewrite. The expectation names a text that is not found before replace() throws on
    // the invalid position.
    auto with_record_text = [&](std::string_view from, std::string_view to) {
        std::string text = valid;
        const auto at = text.find(from);
        EXPECT_NE(at, std::string::npos) << from;
        return text.replace(at, from.size(), to);
    };
    // Pairs a text with a part of the message it must cause. Names must match exactly, so neither
    // `Completed` nor ` completed` passes. Number limits are tested just past the edge: 4294967296
    // is 2 to the power 32, too large for a u32, and 18446744073709551616 is one above the largest
    // u64 and is treated as floating point.
    const std::pair<std::string, std::string> cases[] = {
        {changed_document(large, [](Json& d) { d["extra"] = 1; }),
         "unknown field `extra`, expected `schemaVersion` or `records`"},
        // Buffered before its type or not, an enumeration written as an object takes null only.
        {changed_document(large,
                          [](Json& d) {
                              // Here the payload comes before its type, so the bad status is met
                              // while the payload's kind is still unknown. A later row has the
                              // same status in the usual order and expects the same message.
                              auto& details = first_record(d)["details"];
                              Json items = details["payload"]["items"];
                              items[1]["status"] = {{"deleted", Json::object()}};
                              details = Json{{"payload", {{"items", items}, {"omittedItemCount", 3}}},
                                             {"type", "largeFileCleanup"}};
                          }),
         "invalid type: map, expected unit"},
        {with_record_text(R"("operationId": "large-1",)", R"("operationId": "large-1", "operationId": "large-1",)"),
         "duplicate field `operationId`"},
        {with_record_text(R"("type": "largeFileCleanup",)", R"("type": "largeFileCleanup", "type": "largeFileCleanup",)"),
         "duplicate field `type`"},
        {changed_document(large, [](Json& d) { first_record(d).erase("operationId"); }), "missing field `operationId`"},
        {changed_document(large,
                          [](Json& d) {
                              // Two members are missing, and the message must name
                              // `schemaVersion`, which comes before `details` in the record.
                              first_record(d).erase("details");
                              first_record(d).erase("schemaVersion");
                          }),
         "missing field `schemaVersion`"},
        {changed_document(large, [](Json& d) { first_record(d)["outcome"] = "Completed"; }),
         "unknown variant `Completed`, expected one of `completed`, `completedWithWarnings`, `cancelled`, `running`, "
         "`interrupted`"},
        {changed_document(large, [](Json& d) { first_record(d)["outcome"] = " completed"; }), "unknown variant ` completed`"},
        {changed_document(large, [](Json& d) { payload(d)["items"][1]["status"] = "Deleted"; }),
         "unknown variant `Deleted`, expected one of `deleted`, `failed`, `pending`"},
        {changed_document(large, [](Json& d) { payload(d)["items"][1]["status"] = {{"deleted", Json::object()}}; }),
         "invalid type: map, expected unit"},
        {changed_document(large, [](Json& d) { first_record(d)["outcome"] = {{"completed", 0}}; }),
         "invalid type: integer `0`, expected unit"},
        {changed_document(large, [](Json& d) { first_record(d)["outcome"] = {{"completed", nullptr}, {"cancelled", nullptr}}; }),
         "expected value"},
        {changed_document(large, [](Json& d) { first_record(d)["outcome"] = 0; }), "expected value"},
        {changed_document(large, [](Json& d) { first_record(d)["details"]["type"] = "DeepCleanup"; }),
         "unknown variant `DeepCleanup`, " + six_categories},
        {changed_document(large, [](Json& d) { first_record(d)["category"] = "cleanup"; }),
         "unknown variant `cleanup`, " + six_categories},
        {changed_document(deep,
                          [](Json& d) {
                              // Differs from the accepted `candidateChanged` only in one capital
                              // letter.
                              payload(d)["applicationLeftovers"]["actions"][0]["reason"] = "candidatechanged";
                          }),
         "unknown variant `candidatechanged`, expected one of `candidateChanged`, `ownerReappeared`, "
         "`applicationRunning`, `moveToTrashFailed`, `permanentDeleteFailed`"},
        {"\xEF\xBB\xBF" + valid, "expected value"},
        {"", "parse error"},
        {valid.substr(0, valid.size() / 2), "parse error"},
        {valid + "x", "parse error"},
        {changed_document(large, [](Json& d) { first_record(d)["startedAtMs"] = -1; }),
         "invalid value: integer `-1`, expected u64"},
        {changed_document(large, [](Json& d) { first_record(d)["startedAtMs"] = 1.5; }),
         "invalid type: floating point `1.5`, expected u64"},
        {with_record_text(R"("startedAtMs": 1700000000000)", R"("startedAtMs": 1e3)"), "invalid type: floating point"},
        {changed_document(large, [](Json& d) { first_record(d)["schemaVersion"] = 4294967296ull; }),
         "invalid value: integer `4294967296`, expected u32"},
        {with_record_text(R"("expectedBytes": 18446744073709551615)", R"("expectedBytes": 18446744073709551616)"),
         "invalid type: floating point"},
        {changed_document(large, [](Json& d) { first_record(d)["details"]["payload"] = nullptr; }),
         "invalid type: unit value, expected struct FileCleanupOperationDetails"},
        {changed_document(large, [](Json& d) { first_record(d)["details"] = {{"type", "deepCleanup"}}; }),
         "missing field `payload`"},
        {changed_document(large, [](Json& d) { first_record(d)["details"] = {{"payload", Json::object()}}; }),
         "missing field `type`"},
        {changed_document(large, [](Json& d) { first_record(d)["details"] = Json::object(); }), "missing field `type`"},
        {changed_document(large, [](Json& d) { first_record(d)["details"] = Json::array({"startupManagement"}); }),
         "invalid length 1, expected adjacently tagged enum OperationDetails"},
        {changed_document(deep, [](Json& d) { first_record(d)["details"]["type"] = "largeFileCleanup"; }),
         "missing field `items`"},
        {changed_document(deep, [](Json& d) { payload(d)["cleanup"]["actions"][0]["runningProcesses"] = nullptr; }),
         "invalid type: unit value, expected a sequence"},
        {changed_document(deep,
                          [](Json& d) {
                              // Moves the value to another name. The new member is unknown and
                              // skipped, so what gets reported is the required one that is now
                              // missing.
                              auto& action = payload(d)["cleanup"]["actions"][0];
                              action["expectedBytes"] = action["bytesExpected"];
                              action.erase("bytesExpected");
                          }),
         "missing field `bytesExpected`"},
        {changed_document(system_optimization_record(), [](Json& d) { payload(d)["planId"] = nullptr; }),
         "invalid type: unit value, expected a string"},
        {changed_document(system_optimization_record(),
                          [](Json& d) { payload(d)["items"][0]["desiredOptimized"] = "true"; }),
         "expected a boolean"},
        {changed_document(system_optimization_record(),
                          [](Json& d) { payload(d)["items"][1]["failureReason"] = "itemChanged"; }),
         "unknown variant `itemChanged`"},
        {changed_document(startup_record(), [](Json& d) { payload(d)["items"][1]["failureReason"] = 5; }),
         "invalid type: integer `5`, expected a string"},
        {changed_document(large, [](Json& d) { payload(d)["items"][0] = Json::object(); }), "missing field `path`"},
        {changed_document(large, [](Json& d) { first_record(d) = Json::array({2}); }),
         "invalid length 1, expected struct OperationRecord with 14 elements"},
        {std::string(200, '[') + std::string(200, ']'), "recursion limit exceeded"},
    };
    for (const auto& [text, message] : cases) {
        auto read = read_document(text);
        // Stops the test if the text was accepted, because the next line asks for an error that
        // would not exist.
        ASSERT_FALSE(read.has_value()) << message;
        // Looks for the expected text anywhere in the error, so the reader may add further details
        // around it. Both texts are printed when it is not found.
        EXPECT_NE(read.error().find(message), std::string::npos) << "expected: " << message << "\nfound: " << read.error();
    }
}

}  // namespace codec_test
