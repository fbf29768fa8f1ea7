/*
 * Pins how JSON turns into typed command arguments, at two levels. The Decode tests pass JSON text
 * straight to decode::read through the helpers outcome and decoded, and compare the resulting
 * value or the exact message. The Reader tests start one step earlier: they parse a request body,
 * wrap it in an Invocation and take single arguments out by key with ArgumentReader, which holds
 * on to a failure until finish turns it into an answer. Messages are compared as complete strings,
 * so a change of wording in the decoder shows up here as well as a change of rule.
 */
#include "app/commands/applications.hpp"
#include "app/commands/arguments.hpp"
#include "app/commands/cleanup.hpp"
#include "app/commands/duplicate_files.hpp"
#include "app/commands/feedback.hpp"
#include "app/commands/file_icons.hpp"
#include "app/commands/startup.hpp"
#include "app/commands/system_maintenance.hpp"
#include "app/commands/system_settings.hpp"

#include <gtest/gtest.h>

namespace decode_test {

namespace {

namespace commands = quillfern::app::commands;
namespace decode = commands::decode;
using namespace commands;

// "ok" or the reader's message.
template <typename T>
std::string outcome(std::string_view json) {
    // Only decode::Error becomes text. An exception of another type leaves the helper and fails
    // the calling test, so a typing slip in a JSON literal does not pass for a decoder message.
    try {
        (void)decode::read<T>(nlohmann::json::parse(json));
        return "ok";
    } catch (const decode::Error& failure) {
        return failure.what();
    }
}

// For input that has to decode: a decode::Error is not caught here, so it ends the test instead of
// giving a value to compare.
template <typename T>
T decoded(std::string_view json) {
    return decode::read<T>(nlohmann::json::parse(json));
}

TEST(Decode, StrictRecordsRefuseUndeclaredKeys) {
    using startup::StartupChangeSelection;
    using system_maintenance::SystemMaintenanceExecutionRequest;
    using system_settings::SystemSettingsChangeSelection;
    // The outcomes are computed while the table is being built, before the first comparison. The
    // third case puts the extra key inside an element of `items`, and the message lists the
    // element's own two fields, not those of the outer record. Two fields are joined with "or";
    // three or more are introduced with "one of".
    const std::pair<std::string, std::string> cases[] = {
        {outcome<StartupChangeSelection>(R"({"scanId":"s","itemIds":["a"],"desiredState":"removed","extra":1})"),
         "unknown field `extra`, expected one of `scanId`, `itemIds`, `desiredState`"},
        {outcome<SystemSettingsChangeSelection>(R"({"scanId":"s","items":[],"x":null})"),
         "unknown field `x`, expected `scanId` or `items`"},
        {outcome<SystemSettingsChangeSelection>(R"({"scanId":"s","items":[{"settingId":"a","target":"default","y":1}]})"),
         "unknown field `y`, expected `settingId` or `target`"},
        {outcome<SystemMaintenanceExecutionRequest>(R"({"scanId":"s","taskId":"t","authorizationPrompt":"p","z":0})"),
         "unknown field `z`, expected one of `scanId`, `taskId`, `authorizationPrompt`"},
        {outcome<cleanup::CleanupApplicationCloseRequest>(R"({"ruleIds":[],"mode":"force","extra":true})"),
         "unknown field `extra`, expected `ruleIds` or `mode`"},
        {outcome<applications::ApplicationLeftoverPlanItem>(
             R"({"candidateId":"c","expectedBytes":1,"expectedFileCount":1,"expectedSnapshotFingerprint":"f","x":1})"),
         "unknown field `x`, expected one of `candidateId`, `expectedBytes`, `expectedFileCount`, "
         "`expectedSnapshotFingerprint`"},
        // Lax records skip them.
        {outcome<feedback::SubmitFeedbackRequest>(
             R"({"requestId":"r","category":"issue","content":"c","locale":"en-US","includeLogs":true,"attachmentTokens":[],"x":1})"),
         "ok"},
        {outcome<file_icons::FileIconRequest>(R"({"path":"p","kind":"file","mode":"generic","x":1})"), "ok"},
        {outcome<cleanup::CleanupRequest>(R"({"ruleIds":["a"],"dryRun":false,"x":1})"), "ok"},
        {outcome<duplicate_files::PermanentDeleteCandidate>(R"({"path":"p","expectedBytes":1,"x":1})"), "ok"},
    };
    // EXPECT, not ASSERT, so one run reports each row that differs.
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Decode, RecordsAcceptObjectOrArrayInFieldOrder) {
    // The object gives its keys in reverse of the array's positions, scanId, itemIds,
    // desiredState, and both must produce the same selection. Reordering the fields of the record
    // would therefore change what the array form means while leaving the object form alone.
    auto object = decoded<startup::StartupChangeSelection>(R"({"desiredState":"disabled","itemIds":["a","b"],"scanId":"s"})");
    auto array = decoded<startup::StartupChangeSelection>(R"(["s",["a","b"],"disabled"])");
    for (const auto& selection : {object, array}) {
        EXPECT_EQ(selection.scan_id, "s");
        EXPECT_EQ(selection.item_ids, (std::vector<std::string>{"a", "b"}));
        EXPECT_EQ(selection.desired_state, startup::StartupDesiredState::Disabled);
    }

    // The null sits in the fourth position, which belongs to the email. An optional field still
    // takes up its place in the array, otherwise "en-US" would slide into it.
    auto request = decoded<feedback::SubmitFeedbackRequest>(R"(["id","issue","text",null,"en-US",true,["t1"]])");
    EXPECT_EQ(request.request_id, "id");
    EXPECT_FALSE(request.email.has_value());
    EXPECT_TRUE(request.include_logs);
    EXPECT_EQ(request.attachment_tokens, std::vector<std::string>{"t1"});

    // Both directions of a wrong length fail, with different texts. With six elements the last
    // field, the attachment tokens, has nothing to read and no default. With eight, the seven
    // fields are filled and the element left over is the error, reported with the full length of
    // 8.
    EXPECT_EQ(outcome<feedback::SubmitFeedbackRequest>(R"(["id","issue","text",null,"en-US",true])"),
              "invalid length 6, expected struct SubmitFeedbackRequest with 7 elements");
    EXPECT_EQ(outcome<feedback::SubmitFeedbackRequest>(R"(["id","issue","text",null,"en-US",true,[],8])"),
              "invalid length 8, expected fewer elements in array");
    EXPECT_EQ(outcome<feedback::SubmitFeedbackRequest>(R"("request")"),
              "invalid type: string \"request\", expected struct SubmitFeedbackRequest with 7 elements");
    // A trailing defaulted field may be left out of the array form.
    auto cleanup_request = decoded<cleanup::CleanupRequest>(R"([["a"],true])");
    // Two of the four elements are present: the rule ids and the dry-run flag. The project roots
    // fall back to an empty list.
    EXPECT_EQ(cleanup_request.rule_ids, std::vector<std::string>{"a"});
    EXPECT_TRUE(cleanup_request.project_roots.empty());
    // With one element the reader runs out at the dry-run flag, which has no default. The text
    // still says 4 elements, because the count includes the fields that may be left out.
    EXPECT_EQ(outcome<cleanup::CleanupRequest>(R"([["a"]])"), "invalid length 1, expected struct CleanupRequest with 4 elements");
}

TEST(Decode, FieldPresenceAndNull) {
    // Three kinds of field behave differently here. A required one such as expectedBytes fails
    // both when absent and when null, with separate messages. An optional one such as
    // expectedModifiedAtMs takes null. A defaulted one such as sourceSelections may be absent but
    // refuses null, so a caller must leave the key out to get the default. Variant names are
    // matched with their case, which is why `Include` is unknown.
    const std::pair<std::string, std::string> cases[] = {
        {outcome<duplicate_files::PermanentDeleteCandidate>(R"({"path":"p"})"), "missing field `expectedBytes`"},
        {outcome<duplicate_files::PermanentDeleteCandidate>(R"({"path":"p","expectedBytes":null})"),
         "invalid type: null, expected u64"},
        {outcome<duplicate_files::PermanentDeleteCandidate>(R"({"path":"p","expectedBytes":1,"expectedModifiedAtMs":null})"),
         "ok"},
        {outcome<feedback::SubmitFeedbackRequest>(
             R"({"requestId":"r","category":"c","content":"c","locale":"l","attachmentTokens":[]})"),
         "missing field `includeLogs`"},
        {outcome<cleanup::CleanupRequest>(R"({"ruleIds":["a"],"dryRun":true,"sourceSelections":null})"),
         "invalid type: null, expected a sequence"},
        {outcome<cleanup::CleanupRequest>(R"({"ruleIds":["a"]})"), "missing field `dryRun`"},
        {outcome<cleanup::CleanupSourceSelection>(R"({"ruleId":"a","mode":"Include","paths":[]})"),
         "unknown variant `Include`, expected `include` or `exclude`"},
        {outcome<cleanup::CleanupSourceSelection>(R"({"ruleId":"a","mode":"include"})"), "missing field `paths`"},
        {outcome<std::vector<file_icons::FileIconRequest>>(R"({"path":"p","kind":"file","mode":"path"})"),
         "invalid type: map, expected a sequence"},
        {outcome<system_settings::MacOsPrivacyDestination>(R"("camera")"),
         "unknown variant `camera`, expected one of `applicationData`, `filesAndFolders`, `fullDiskAccess`"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    // The optional field accepted as null above must also keep a value that is given.
    auto candidate = decoded<duplicate_files::PermanentDeleteCandidate>(R"({"path":"p","expectedBytes":5,"expectedModifiedAtMs":7})");
    EXPECT_EQ(candidate.expected_modified_at_ms, 7u);
}

TEST(Decode, IntegersAreExactAndInRange) {
    // The message depends on how the JSON parser stores the number. 18446744073709551615 is 2^64 -
    // 1 and fits; one more no longer fits an unsigned 64-bit integer, so the parser makes it a
    // double and the complaint is about the type. -1 stays an integer and is refused for its
    // value. 1e3 is a whole number but is written as floating point, so it is refused too.
    // 4294967295 is 2^32 - 1, the last value a u32 takes.
    const std::pair<std::string, std::string> cases[] = {
        {outcome<std::uint64_t>("18446744073709551615"), "ok"},
        {outcome<std::uint64_t>("18446744073709551616"),
         "invalid type: floating point `1.8446744073709552e+19`, expected u64"},
        {outcome<std::uint64_t>("-1"), "invalid value: integer `-1`, expected u64"},
        {outcome<std::uint64_t>("2.5"), "invalid type: floating point `2.5`, expected u64"},
        {outcome<std::uint64_t>("1e3"), "invalid type: floating point `1000.0`, expected u64"},
        {outcome<std::uint64_t>("\"1\""), "invalid type: string \"1\", expected u64"},
        {outcome<std::uint32_t>("4294967295"), "ok"},
        {outcome<std::uint32_t>("4294967296"), "invalid value: integer `4294967296`, expected u32"},
        {outcome<bool>("1"), "invalid type: integer `1`, expected a boolean"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
    EXPECT_EQ(decoded<std::uint64_t>("18446744073709551615"), 18446744073709551615u);
    // 9007199254740993 is 2^53 + 1, which a double cannot hold: a detour through floating point
    // would give 9007199254740992.
    EXPECT_EQ(decoded<std::uint64_t>("9007199254740993"), 9007199254740993u);
}

TEST(Decode, CleanupScanScope) {
    using cleanup::CleanupScanScope;
    // The standard scope skips other keys without looking at their types: `rules` is a number here
    // and still passes. The selectedVolumes scope refuses a stray `rules` key in the table below.
    EXPECT_TRUE(std::holds_alternative<cleanup::StandardScope>(
        decoded<CleanupScanScope>(R"({"mode":"standard","volumeMountPoints":["C:\\"],"rules":1})")));
    auto volumes = decoded<CleanupScanScope>(R"({"mode":"selectedVolumes","volumeMountPoints":[]})");
    ASSERT_TRUE(std::holds_alternative<cleanup::SelectedVolumesScope>(volumes));
    auto custom = decoded<CleanupScanScope>(R"({"mode":"custom","rules":[]})");
    ASSERT_TRUE(std::holds_alternative<cleanup::CustomScope>(custom));
    // Leaving out includeStandardRules means false and leaving out scanId means no value; an
    // explicit null for includeStandardRules is refused below.
    EXPECT_FALSE(std::get<cleanup::CustomScope>(custom).include_standard_rules);
    EXPECT_FALSE(std::get<cleanup::CustomScope>(custom).scan_id.has_value());

    // The last two cases of the table edit this text by position: index 17 is the digit after
    // "schemaVersion": and index 1 is just past the opening brace. Changing the start of the
    // literal means changing those offsets.
    const char* rule =
        R"({"schemaVersion":1,"id":"r","name":"n","roots":["C:\\t"],"namePatterns":["*.log"],)"
        R"("modifiedTime":{"mode":"olderThan","days":30},"recursive":true})";
    // The doubled braces are fmt's escape for literal ones; the single pair takes the rule. The
    // scan id is the largest u64, so a signed or floating-point step on the way would alter it.
    auto with_rule = decoded<CleanupScanScope>(
        fmt::format(R"({{"mode":"custom","rules":[{}],"includeStandardRules":true,"scanId":18446744073709551615}})", rule));
    const auto& scope = std::get<cleanup::CustomScope>(with_rule);
    EXPECT_TRUE(scope.include_standard_rules);
    EXPECT_EQ(scope.scan_id, 18446744073709551615u);
    ASSERT_EQ(scope.rules.size(), 1u);
    // The comparison covers both the chosen alternative and its 30 days.
    EXPECT_EQ(scope.rules[0].modified_time, cleanup::CustomCleanupModifiedTime(cleanup::OlderThan{30}));
    EXPECT_FALSE(scope.rules[0].minimum_bytes.has_value());

    // Mode names match exactly, so neither `Standard` nor the snake_case spelling is accepted.
    // Unlike the plain records, a scope has no array form, because its mode has to be read from a
    // key. In the modified time, `any` ignores a `days` it has no use for, while `olderThan`
    // cannot do without it.
    const std::pair<std::string, std::string> cases[] = {
        {outcome<CleanupScanScope>(R"({"mode":"selectedVolumes","volumeMountPoints":[],"rules":[]})"),
         "unknown field `rules`, expected `volumeMountPoints`"},
        {outcome<CleanupScanScope>(R"({"mode":"selectedVolumes"})"), "missing field `volumeMountPoints`"},
        {outcome<CleanupScanScope>(R"({"mode":"custom","rules":[],"includeStandardRules":null})"),
         "invalid type: null, expected a boolean"},
        {outcome<CleanupScanScope>(R"({"mode":"custom","rules":[],"scanId":-1})"),
         "invalid value: integer `-1`, expected u64"},
        {outcome<CleanupScanScope>(R"({"mode":"Standard"})"),
         "unknown variant `Standard`, expected one of `standard`, `selectedVolumes`, `custom`"},
        {outcome<CleanupScanScope>(R"({"mode":"selected_volumes"})"),
         "unknown variant `selected_volumes`, expected one of `standard`, `selectedVolumes`, `custom`"},
        {outcome<CleanupScanScope>(R"({"volumeMountPoints":[]})"), "missing field `mode`"},
        {outcome<CleanupScanScope>(R"(["standard"])"),
         "invalid type: sequence, expected internally tagged enum CleanupScanScope"},
        {outcome<cleanup::CustomCleanupModifiedTime>(R"({"mode":"any","days":3})"), "ok"},
        {outcome<cleanup::CustomCleanupModifiedTime>(R"({"mode":"olderThan"})"), "missing field `days`"},
        {outcome<cleanup::CustomCleanupRule>(std::string(rule).replace(17, 1, "4294967296")),
         "invalid value: integer `4294967296`, expected u32"},
        {outcome<cleanup::CustomCleanupRule>(std::string(rule).insert(1, R"("extra":0,)")),
         "unknown field `extra`, expected one of `schemaVersion`, `id`, `name`, `roots`, `namePatterns`, "
         "`minimumBytes`, `maximumBytes`, `modifiedTime`, `recursive`"},
    };
    for (const auto& [got, want] : cases) EXPECT_EQ(got, want);
}

TEST(Decode, UninstallBatchPlanIsReadWholeAndStrictly) {
    // Objects and arrays are mixed on purpose of the format: the component inside `items` is in
    // array form, within plans in object form. The batch expects 18446744073709551615 bytes and
    // its single plan 5, and this still decodes, so reading does not compare totals.
    const char* plan =
        R"({"schemaVersion":1,"batchId":"application-uninstall-batch-0123456789abcdef","batchHash":"h",)"
        R"("createdAtMs":1700000000000,"catalogRevision":"rev","expectedBytes":18446744073709551615,)"
        R"("plans":[{"schemaVersion":2,"planId":"p","planHash":"ph","createdAtMs":1,"applicationId":"a",)"
        R"("catalogRevision":"rev","items":[["component-1","nativeInstaller",5,1,"ff"]],"expectedBytes":5}]})";
    auto batch = decoded<applications::ApplicationUninstallBatchPlan>(plan);
    EXPECT_EQ(batch.expected_bytes, 18446744073709551615u);
    ASSERT_EQ(batch.plans.size(), 1u);
    ASSERT_EQ(batch.plans[0].items.size(), 1u);
    EXPECT_EQ(batch.plans[0].items[0].kind, applications::ApplicationUninstallComponentKind::NativeInstaller);
    std::string nested_extra(plan);
    // find stops at the first "planId", which lies inside the nested plan since the batch itself
    // has a batchId. The extra key therefore lands one level down, and the expected message lists
    // the plan's fields.
    nested_extra.insert(nested_extra.find(R"("planId")"), R"("x":1,)");
    EXPECT_EQ(outcome<applications::ApplicationUninstallBatchPlan>(nested_extra),
              "unknown field `x`, expected one of `schemaVersion`, `planId`, `planHash`, `createdAtMs`, "
              "`applicationId`, `catalogRevision`, `items`, `expectedBytes`");
}

// ---- taking arguments out of a request --------------------------------------------------------

struct Reader : ::testing::Test {
    // Filled by the callback of each invocation made below, in the order the answers arrive.
    std::vector<quillfern::app::bridge::BridgeResponse> answers;

    // The callback captures the fixture by pointer, so an invocation must not outlive the test
    // that made it. The arguments are moved into shared ownership, and several readers can be
    // built over one request.
    Invocation invocation(std::string command, std::string_view body) {
        auto arguments = Arguments::parse_json(body);
        EXPECT_TRUE(arguments.has_value());
        return Invocation(std::move(command), std::make_shared<const Arguments>(std::move(*arguments)),
                          std::make_shared<const CommandContext>(),
                          [this](quillfern::app::bridge::BridgeResponse response) { answers.push_back(std::move(response)); });
    }
};

TEST_F(Reader, RepeatedKeysAreRefusedWhereverTheyAreRead) {
    auto request = invocation("cmd", R"({"a":{"k":1,"list":[{"x":1,"x":2}]},"b":2,"b":3,"c":{"y":1,"y":1}})");
    // A reader keeps its first failure, so each check gets a fresh one over the same request.
    // Parsing the body succeeds in spite of the repeated keys; they surface once the argument
    // holding them is read.
    ArgumentReader args(request);
    (void)args.optional<std::string>("c");  // refused before its type is looked at
    EXPECT_EQ(args.rejection(), "invalid args `c` for command `cmd`: duplicate field `y`");

    ArgumentReader nested(request);
    (void)nested.required<std::uint64_t>("a");
    // The repeat is two levels down, in an object inside a list, and the message names the inner
    // key `x` but the argument `a`.
    EXPECT_EQ(nested.rejection(), "invalid args `a` for command `cmd`: duplicate field `x`");

    ArgumentReader top(request);
    (void)top.required<std::uint64_t>("b");
    // Here the argument's own key is repeated at the top level, so it appears both as argument and
    // as field.
    EXPECT_EQ(top.rejection(), "invalid args `b` for command `cmd`: duplicate field `b`");
    // No reader here calls finish, so the test answers the request itself.
    request.succeed("null");
}

TEST_F(Reader, TheFirstFailureEndsTheRequest) {
    auto request = invocation("cmd", R"({"second":"x"})");
    ArgumentReader args(request);
    // A failed required read returns a default value instead of throwing, which lets a command
    // read its arguments in a row and check once, through finish.
    auto first = args.required<std::string>("first");
    auto second = args.required<std::uint64_t>("second");  // skipped after the first failure
    EXPECT_TRUE(first.empty());
    EXPECT_EQ(second, 0u);
    // finish sends the rejection itself, so a caller that gets false must return without answering
    // again. The stored message is about `first`, although `second` holds a string where a number
    // is asked for.
    EXPECT_FALSE(args.finish(request));
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].kind, quillfern::app::bridge::BridgeResponse::Kind::Rejected);
    EXPECT_EQ(answers[0].body, "invalid args `first` for command `cmd`: command cmd missing required key first");
}

TEST_F(Reader, OptionalArgumentsTakeAbsentOrNullAsNone) {
    auto request = invocation("cmd", R"({"b":null,"c":"x"})");
    ArgumentReader args(request);
    // The key `a` is absent and `b` is null; neither counts as a failure, so finish accepts the
    // request afterwards.
    EXPECT_FALSE(args.optional<std::string>("a").has_value());
    EXPECT_FALSE(args.optional<std::string>("b").has_value());
    EXPECT_EQ(args.optional<std::string>("c"), "x");
    EXPECT_TRUE(args.finish(request));
    request.succeed("null");
}

TEST_F(Reader, ABodyThatIsNotAnObjectHasNoKeys) {
    // An array is accepted as a body; the failure comes when a key is asked for, and it reads as a
    // missing key, not as a wrong type.
    auto request = invocation("cmd", R"([1,2])");
    ArgumentReader args(request);
    (void)args.required<std::uint64_t>("a");
    EXPECT_EQ(args.rejection(), "invalid args `a` for command `cmd`: command cmd missing required key a");
    request.succeed("null");
}

}  // namespace

}  // namespace decode_test
