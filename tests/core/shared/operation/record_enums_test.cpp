/*
 * Pins the JSON spelling of the enumerations kept in operation records, and how that spelling is
 * read back and refused. Writing is checked first, through lists of names. Reading then goes two
 * ways: straight from text through a JsonCursor, and from a value that is already parsed, where
 * some refusals are worded differently. The RecordFields tests build JSON objects with the
 * serialize helpers and compare the dumped text, so key order and explicit nulls count as much as
 * the values. The expected strings act as the stored format: changing one means that records
 * already written may no longer read the same.
 */
#include "core/shared/operation/record_enums.hpp"

#include "core/shared/operation/record_json.hpp"

#include <gtest/gtest.h>

#include <variant>

namespace record_enums_test {

using namespace quillfern::core::shared;
using namespace quillfern::core::shared::operation;

namespace {

// Collects the written name of each value in the order wire_values gives them. A name that is
// accepted on reading but never written does not show up in this result.
template <typename E>
std::vector<std::string> names_of() {
    std::vector<std::string> out;
    for (auto value : wire_values<E>()) out.emplace_back(wire_name(value));
    return out;
}

// Whole vectors are compared, so a new value, a changed spelling or a different order fails here.
// Extend the matching list when an enumeration grows.
TEST(RecordEnums, WireNamesInDeclarationOrder) {
    using V = std::vector<std::string>;
    EXPECT_EQ(names_of<OperationOutcome>(), (V{"completed", "completedWithWarnings", "cancelled", "running", "interrupted"}));
    EXPECT_EQ(names_of<FileCleanupItemStatus>(), (V{"deleted", "failed", "pending", "notDeleted"}));
    EXPECT_EQ(names_of<HistoryItemStatus>(), (V{"changed", "unchanged", "failed", "pending"}));
    EXPECT_EQ(names_of<StartupHistoryState>(), (V{"enabled", "disabled", "removed", "unknown"}));
    EXPECT_EQ(names_of<CleanupActionKind>(), (V{"delete", "command", "optimize"}));
    EXPECT_EQ(names_of<ApplicationSourceKind>(), (V{"macosBundle", "windowsRegistry"}));
    EXPECT_EQ(names_of<ApplicationLeftoverActionStatus>(), (V{"previewed", "completed", "cancelled", "failed"}));
    // Four names are written, although reading takes a fifth, `moveToTrashFailed`, which the later
    // tests on refusals and on the legacy reason cover.
    EXPECT_EQ(names_of<ApplicationLeftoverActionReason>(),
              (V{"candidateChanged", "ownerReappeared", "applicationRunning", "permanentDeleteFailed"}));
    EXPECT_EQ(names_of<PlatformSystemSettingSnapshotType>(), (V{"text", "integerMap"}));
    EXPECT_EQ(names_of<OperationCategory>(), (V{"deepCleanup", "largeFileCleanup", "duplicateFileCleanup",
                                                "applicationUninstall", "startupManagement", "systemOptimization"}));
    EXPECT_EQ(names_of<CleanupActionStatus>(), (V{"blocked", "previewed", "completed", "partial", "failed"}));
    EXPECT_EQ(names_of<CleanupReasonCode>(),
              (V{"cancelled", "runningProcesses", "itemsSkipped", "requiredToolUnavailable", "preflightFailed",
                 "executionFailed", "verificationFailed", "cleanerUnavailable"}));
    EXPECT_EQ(names_of<ApplicationUninstallInstallerKind>(),
              (V{"windowsMsi", "windowsAppx", "windowsScoop", "windowsChocolatey", "windowsRegistered"}));
    EXPECT_EQ(names_of<ApplicationUninstallComponentKind>(),
              (V{"applicationBinary", "nativeInstaller", "cache", "applicationSupport", "preferences", "logs",
                 "savedState", "sandboxContainer", "webData"}));
    EXPECT_EQ(names_of<ApplicationUninstallActionStatus>(), (V{"previewed", "completed", "cancelled", "failed"}));
    // Uses accepted_wire_names where the other checks use names_of. It therefore pins what a
    // reader takes and what a refusal would list, not which of these names are written. The
    // elements are string views, hence the different vector type.
    EXPECT_EQ(accepted_wire_names<ApplicationUninstallFailureReason>(),
              (std::vector<std::string_view>{
                  "applicationUnavailable", "applicationRunning", "processStateUnavailable", "catalogChanged",
                  "componentUnavailable", "componentChanged", "unsupportedExecutor", "executionAborted",
                  "externalUninstallerContinuing", "moveToTrashFailed", "permanentDeleteFailed", "recoveryRequired",
                  "nativeInstallerFailed", "verificationFailed"}));
    EXPECT_EQ(names_of<SystemSettingFailureReason>(),
              (V{"settingChanged", "permissionDenied", "unsupported", "verificationFailed", "platformFailure",
                 "userCancelled"}));
}

// One read from JSON text: the value read, or the refusal's message (without its position).
template <typename E>
std::variant<E, std::string> read_text(std::string_view text) {
    // Reads one value from the start of the text and does not look at what follows it, so trailing
    // text would go unnoticed by this helper.
    JsonCursor cursor(text);
    auto value = read_enum<E>(cursor);
    // The position is dropped to keep the expected strings short.
    // ErrorsCarryTheirPositionAndNestingIsLimited checks it separately through text().
    if (!value) return value.error().message;
    return *value;
}

// A value may be a plain string or an object with the name as its single key and null as its
// value. Both forms must lead to the same enumerator.
TEST(RecordEnums, ReadingFromTextAcceptsBothFormsAndRefusesEverythingElse) {
    using Outcome = std::variant<OperationOutcome, std::string>;
    // Shared by two cases, because a wrong name gets the same refusal as a string and as an object
    // key. Names are matched with regard to case.
    const std::string unknown_completed =
        "unknown variant `Completed`, expected one of `completed`, `completedWithWarnings`, `cancelled`, `running`, `interrupted`";
    const std::pair<const char*, Outcome> cases[] = {
        {R"("completed")", OperationOutcome::Completed},
        {" \t\r\n\"cancelled\"", OperationOutcome::Cancelled},
        {R"("c\u006fmpletedWithWarnings")", OperationOutcome::CompletedWithWarnings},
        {R"({"completed":null})", OperationOutcome::Completed},
        {R"( { "cancelled" : null } )", OperationOutcome::Cancelled},
        {R"("Completed")", unknown_completed},
        {R"({"Completed":null})", unknown_completed},
        {R"("failed")",
         "unknown variant `failed`, expected one of `completed`, `completedWithWarnings`, `cancelled`, `running`, `interrupted`"},
        {R"(" completed")",
         "unknown variant ` completed`, expected one of `completed`, `completedWithWarnings`, `cancelled`, `running`, `interrupted`"},
        {"", "EOF while parsing a value"},
        {"   ", "EOF while parsing a value"},
        {"0", "expected value"},
        {"1", "expected value"},
        {"[]", "expected value"},
        {"null", "expected value"},
        {"{}", "expected value"},
        {R"({1:null})", "key must be a string"},
        {R"({"completed" null})", "expected `:`"},
        {R"({"completed":0})", "invalid type: integer `0`, expected unit"},
        {R"({"completed":{}})", "invalid type: map, expected unit"},
        {R"({"completed":nul})", "expected ident"},
        {R"({"completed":null,"cancelled":null})", "expected value"},
        {R"({"completed":null)", "EOF while parsing an object"},
        {R"({"completed")", "EOF while parsing an object"},
        {R"({)", "EOF while parsing an object"},
        {R"({"completed":)", "EOF while parsing a value"},
        {R"("completed)", "EOF while parsing a string"},
    };
    // The variant comparison also checks which alternative is held, so a refusal can't pass for a
    // value. The input is printed on failure to identify the row.
    for (const auto& [text, expected] : cases) EXPECT_EQ(read_text<OperationOutcome>(text), expected) << text;
}

TEST(RecordEnums, RefusalsNameTheAcceptedNames) {
    // The list in the message follows the enumeration being read, here the four cleanup statuses.
    EXPECT_EQ((read_text<FileCleanupItemStatus>(R"("Deleted")")),
              (std::variant<FileCleanupItemStatus, std::string>("unknown variant `Deleted`, expected one of `deleted`, `failed`, `pending`, `notDeleted`")));
    EXPECT_EQ((read_text<FileCleanupItemStatus>(R"({"deleted":null})")),
              (std::variant<FileCleanupItemStatus, std::string>(FileCleanupItemStatus::Deleted)));
    // Five names are listed here against the four that names_of returns: `moveToTrashFailed` is
    // still accepted, and it stands in its own place before `permanentDeleteFailed` instead of at
    // the end.
    EXPECT_EQ((read_text<ApplicationLeftoverActionReason>(R"("trash")")),
              (std::variant<ApplicationLeftoverActionReason, std::string>(
                  "unknown variant `trash`, expected one of `candidateChanged`, `ownerReappeared`, "
                  "`applicationRunning`, `moveToTrashFailed`, `permanentDeleteFailed`")));
    // `unknown` is an ordinary value of this enumeration. Reading it succeeds and must not be
    // confused with the refusal of an unknown variant.
    EXPECT_EQ((read_text<StartupHistoryState>(R"("unknown")")),
              (std::variant<StartupHistoryState, std::string>(StartupHistoryState::Unknown)));
}

// Two names lead to one enumerator, so reading a record and writing it again changes the text from
// `moveToTrashFailed` to `permanentDeleteFailed`. The old spelling can't be recovered after
// reading.
TEST(RecordEnums, TheLegacyReasonIsReadButNeverWritten) {
    EXPECT_EQ((read_text<ApplicationLeftoverActionReason>(R"("moveToTrashFailed")")),
              (std::variant<ApplicationLeftoverActionReason, std::string>(
                  ApplicationLeftoverActionReason::PermanentDeleteFailed)));
    nlohmann::ordered_json object = nlohmann::ordered_json::object();
    // The lookup result is dereferenced without a check, which holds because this name is among
    // the accepted ones. A name from real input needs the check first.
    serialize_enum_field(object, "reason", *from_wire_name<ApplicationLeftoverActionReason>("moveToTrashFailed"));
    EXPECT_EQ(object.dump(), R"({"reason":"permanentDeleteFailed"})");
}

TEST(RecordEnums, OptionalValuesReadNullAsNothing) {
    // The leading space shows that whitespace is skipped before the reader decides between null
    // and a name.
    JsonCursor null_text(" null");
    // The result has two layers. The outer one tells whether reading succeeded, the inner one
    // whether there was a value, so null is a success that holds nothing.
    auto nothing = read_optional_enum<ApplicationLeftoverActionReason>(null_text);
    ASSERT_TRUE(nothing.has_value());
    EXPECT_FALSE(nothing->has_value());

    JsonCursor value_text(R"("ownerReappeared")");
    auto value = read_optional_enum<ApplicationLeftoverActionReason>(value_text);
    ASSERT_TRUE(value.has_value());
    // Compares the inner optional with the enumerator. An empty optional would be unequal, so no
    // separate check for presence is needed.
    EXPECT_EQ(*value, ApplicationLeftoverActionReason::OwnerReappeared);

    // The first letter `n` commits the reader to null, so `nil` fails as a misspelt literal with
    // `expected ident` and is not reported as a missing value.
    JsonCursor broken("nil");
    auto refused = read_optional_enum<ApplicationLeftoverActionReason>(broken);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().message, "expected ident");
}

TEST(RecordEnums, ErrorsCarryTheirPositionAndNestingIsLimited) {
    JsonCursor cursor("\n  \"nope\"");
    auto refused = read_enum<HistoryItemStatus>(cursor);
    ASSERT_FALSE(refused.has_value());
    EXPECT_EQ(refused.error().text(),
              "unknown variant `nope`, expected one of `changed`, `unchanged`, `failed`, `pending` at line 2 column 8");

    // The second argument is the nesting still allowed. With 0, even the single object of the map
    // form is too deep, although its content is valid.
    JsonCursor shallow(R"({"changed":null})", 0);
    auto too_deep = read_enum<HistoryItemStatus>(shallow);
    ASSERT_FALSE(too_deep.has_value());
    EXPECT_EQ(too_deep.error().message, "recursion limit exceeded");

    // Reading must stop right behind the closing brace and leave the rest untouched. The space is
    // skipped by hand and the comma is next, which lets a caller go on with the following member.
    JsonCursor after(R"({"changed":null} , "next")");
    ASSERT_TRUE(read_enum<HistoryItemStatus>(after).has_value());
    after.skip_whitespace();
    EXPECT_EQ(after.peek(), ',');
}

// Here the JSON has already been parsed, so syntax errors can't reach the enumeration reader.
// Refusals describe the kind of value found: `1` gives `invalid type: integer`, where reading from
// text says `expected value`.
TEST(RecordEnums, BufferedValuesTakeOnlyNullAsUnit) {
    using Read = std::expected<FileCleanupItemStatus, std::string>;
    auto parse = [](const char* text) { return nlohmann::ordered_json::parse(text); };
    // An empty object and one with two keys get the same refusal, since both break the rule of a
    // single key. With one key the name is looked up and its value must be null: neither `0` nor
    // an empty object stands in for it.
    const std::pair<const char*, Read> cases[] = {
        {R"("deleted")", FileCleanupItemStatus::Deleted},
        {R"({"failed":null})", FileCleanupItemStatus::Failed},
        {R"({"failed":{}})", std::unexpected(std::string("invalid type: map, expected unit"))},
        {R"("Deleted")", std::unexpected(std::string("unknown variant `Deleted`, expected one of `deleted`, `failed`, `pending`, `notDeleted`"))},
        {R"({"failed":0})", std::unexpected(std::string("invalid type: integer `0`, expected unit"))},
        {R"({"failed":{"x":1}})", std::unexpected(std::string("invalid type: map, expected unit"))},
        {R"({})", std::unexpected(std::string("invalid value: map, expected map with a single key"))},
        {R"({"deleted":null,"failed":null})",
         std::unexpected(std::string("invalid value: map, expected map with a single key"))},
        {R"(1)", std::unexpected(std::string("invalid type: integer `1`, expected string or map"))},
        {R"(null)", std::unexpected(std::string("invalid type: unit value, expected string or map"))},
        {R"(["deleted"])", std::unexpected(std::string("invalid type: sequence, expected string or map"))},
    };
    // A fresh value is parsed for each row, and both sides are compared as std::expected, so
    // success and refusal go through the same check.
    for (const auto& [text, expected] : cases) EXPECT_EQ(enum_from_value<FileCleanupItemStatus>(parse(text)), expected) << text;

    // The nullptr argument becomes a JSON null. As with the text reader, that is a successful read
    // of nothing.
    auto absent = optional_enum_from_value<FileCleanupItemStatus>(nullptr);
    ASSERT_TRUE(absent.has_value());
    EXPECT_FALSE(absent->has_value());
}

// A record keeps its keys even when there is nothing to store: a missing value becomes null and an
// empty list becomes `[]`.
TEST(RecordFields, OptionalMembersAreWrittenAsNullAndArraysAsBrackets) {
    // A small local type is enough, because the field helpers leave the content of the details to
    // the function passed in.
    struct Details {
        std::uint64_t expected_bytes;
    };
    // Returns the finished object, and the helper places it under the key it was given. The same
    // function serves a single optional value and the elements of a list.
    auto write_details = [](const Details& details) {
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        object["expectedBytes"] = details.expected_bytes;
        return object;
    };
    nlohmann::ordered_json deep = nlohmann::ordered_json::object();
    // With no value there are no details to hand to write_details, yet the key is still written,
    // with null.
    serialize_optional_details_field(deep, "cleanup", std::optional<Details>{}, write_details);
    serialize_optional_details_field(deep, "applicationLeftovers", std::optional<Details>{}, write_details);
    EXPECT_EQ(deep.dump(), R"({"cleanup":null,"applicationLeftovers":null})");

    nlohmann::ordered_json present = nlohmann::ordered_json::object();
    serialize_optional_details_field(present, "cleanup", std::optional<Details>{Details{12}}, write_details);
    // An empty list has to come out as `[]` and not as null, so a reader that expects a sequence
    // can take it.
    std::vector<Details> none;
    serialize_items_field(present, "items", std::span<const Details>(none), write_details);
    EXPECT_EQ(present.dump(), R"({"cleanup":{"expectedBytes":12},"items":[]})");

    nlohmann::ordered_json item = nlohmann::ordered_json::object();
    item["settingId"] = "s";
    // Three states stay distinct: no value is written as null, while false in the next call is
    // written as false. Leaving the key out would lose that difference.
    serialize_optional_bool_field(item, "desiredOptimized", std::nullopt);
    serialize_optional_bool_field(item, "other", false);
    EXPECT_EQ(item.dump(), R"({"settingId":"s","desiredOptimized":null,"other":false})");

    // The ordered object keeps keys as they are added, so the sequence of the calls below is the
    // sequence in the expected text.
    nlohmann::ordered_json states = nlohmann::ordered_json::object();
    // The value Unknown is written by name, as `unknown`. It is not turned into null the way an
    // absent optional is.
    serialize_startup_state_field(states, "previousState", StartupHistoryState::Unknown);
    serialize_startup_state_field(states, "desiredState", StartupHistoryState::Removed);
    serialize_file_cleanup_status_field(states, "status", FileCleanupItemStatus::Failed);
    serialize_application_source_kind(states, "platform", ApplicationSourceKind::WindowsRegistry);
    serialize_progress_stage_field(states, "currentStage", progress::OperationStage::CheckingProcesses);
    EXPECT_EQ(states.dump(),
              R"({"previousState":"unknown","desiredState":"removed","status":"failed",)"
              R"("platform":"windowsRegistry","currentStage":"checkingProcesses"})");
}

// Covers the two shapes of a result: one without a reason and one that failed with a reason.
TEST(RecordFields, LeftoverActionResultsAreWrittenInline) {
    // The first row has no reason, which becomes null. The second has empty identifier and name,
    // which stay empty strings: the two kinds of emptiness are not merged. Values are given by
    // position, so the member order of the struct matters here.
    std::vector<ApplicationLeftoverActionResult> results{
        {"candidate-1", "com.example", "Example", ApplicationLeftoverActionStatus::Previewed, std::nullopt, 10, 0},
        {"candidate-2", "", "", ApplicationLeftoverActionStatus::Failed,
         ApplicationLeftoverActionReason::CandidateChanged, 20, 0},
    };
    nlohmann::ordered_json details = nlohmann::ordered_json::object();
    // Adds the list under the given key to an object the caller owns, so other members could stand
    // beside it.
    serialize_leftover_history_details(details, "actions", results);
    EXPECT_EQ(details.dump(),
              R"({"actions":[{"candidateId":"candidate-1","applicationIdentifier":"com.example",)"
              R"("applicationName":"Example","status":"previewed","reason":null,"expectedBytes":10,"releasedBytes":0},)"
              R"({"candidateId":"candidate-2","applicationIdentifier":"","applicationName":"","status":"failed",)"
              R"("reason":"candidateChanged","expectedBytes":20,"releasedBytes":0}]})");

    nlohmann::ordered_json empty = nlohmann::ordered_json::object();
    // The empty braces stand for a list without results. The key must still appear, with `[]`.
    serialize_leftover_history_details(empty, "actions", {});
    EXPECT_EQ(empty.dump(), R"({"actions":[]})");
}

}  // namespace

}  // namespace record_enums_test
