/*
 * Fixes the JSON form of setting values, change requests, change results and state lists, together
 * with the equality of values. Most writer cases are also read back, so a change to one side has
 * to be matched on the other. Value readers tolerate reordered and unknown fields, while the
 * change request reader refuses unknown ones. Readers report failure as text, and the tests look
 * for a fragment of it, so the rest of the wording may change freely.
 */
#include "core/settings/setting_value.hpp"
#include "tests/support/setting_value_print.hpp"

#include <gtest/gtest.h>

namespace quillfern::core::settings::setting_value_test {
namespace {

using V = PlatformSystemSettingValue;
using Snap = PlatformSystemSettingSnapshot;

TEST(SettingValueJson, CompactFormsOfEveryVariant) {
    // Each pair is checked in both directions. The map is given as `b`, `a` and written as `a`,
    // `b`, so the output does not depend on insertion order, and an entry without a value becomes
    // `null`. Control characters are escaped, while `é` is written as it stands.
    const std::vector<std::pair<V, std::string>> cases = {
        {V::missing(), R"({"type":"missing"})"},
        {V::boolean(true), R"({"type":"boolean","value":true})"},
        {V::integer(-1), R"({"type":"integer","value":-1})"},
        {V::integer(4294967295), R"({"type":"integer","value":4294967295})"},
        {V::text("a\"\\\n\x01é"), "{\"type\":\"text\",\"value\":\"a\\\"\\\\\\n\\u0001é\"}"},
        {V::snapshot(Snap::text("x=1;")), R"({"type":"snapshot","value":{"type":"text","value":"x=1;"}})"},
        {V::snapshot(Snap::integer_map({{"b", 1}, {"a", std::nullopt}})),
         R"({"type":"snapshot","value":{"type":"integerMap","value":{"a":null,"b":1}}})"},
        {V::snapshot(Snap::integer_map({})), R"({"type":"snapshot","value":{"type":"integerMap","value":{}}})"},
    };
    for (const auto& [value, text] : cases) {
        EXPECT_EQ(to_json_text(value), text);
        const auto read = read_setting_value(text);
        // Has to stop the test on failure, because the next line dereferences the result.
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
        EXPECT_EQ(*read, value) << text;
    }
}

TEST(SettingValueJson, PrettyLayoutHasTwoSpaceIndentAndNoFinalNewline) {
    const PlatformSystemSettingChangeRequest request{
        "windows.x.y", V::missing(), V::snapshot(Snap::integer_map({{"chevron", 0}, {"icon:z", std::nullopt}}))};
    EXPECT_EQ(to_json_text(request, JsonLayout::Pretty),
              "{\n"
              "  \"settingId\": \"windows.x.y\",\n"
              "  \"expectedValue\": {\n"
              "    \"type\": \"missing\"\n"
              "  },\n"
              "  \"desiredValue\": {\n"
              "    \"type\": \"snapshot\",\n"
              "    \"value\": {\n"
              "      \"type\": \"integerMap\",\n"
              "      \"value\": {\n"
              "        \"chevron\": 0,\n"
              "        \"icon:z\": null\n"
              "      }\n"
              "    }\n"
              "  }\n"
              "}");
    // An empty map stays `{}` on one line even in the pretty layout.
    EXPECT_EQ(to_json_text(V::snapshot(Snap::integer_map({})), JsonLayout::Pretty),
              "{\n  \"type\": \"snapshot\",\n  \"value\": {\n    \"type\": \"integerMap\",\n    \"value\": {}\n  }\n}");
    // The indented text must read back to the same request, so layout carries no meaning.
    const auto read = read_change_request(to_json_text(request, JsonLayout::Pretty));
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(*read, request);
}

TEST(SettingValueJson, ReaderAcceptsTheLenientForms) {
    // Fields may come in either order, so a value seen before its type has to be held until the
    // type is known. Unknown fields are skipped even when nested, and a two-element array stands
    // for type and value. A key repeated inside a map is allowed and the last one wins, giving `x`
    // = 2. Both ends of the signed 64-bit range are accepted.
    const std::vector<std::pair<std::string, V>> cases = {
        {R"({"type":"missing","value":null})", V::missing()},
        {R"(  {"type":"missing"})", V::missing()},
        {R"({"value":5,"type":"integer"})", V::integer(5)},
        {R"({"type":"integer","value":5,"note":1})", V::integer(5)},
        {R"({"note":[1,{"a":2}],"type":{"integer":null},"value":5})", V::integer(5)},
        {R"(["integer",5])", V::integer(5)},
        {R"(["missing",null])", V::missing()},
        {R"({"type":"integer","value":9223372036854775807})", V::integer(9223372036854775807)},
        {R"({"type":"integer","value":-9223372036854775808})", V::integer(INT64_MIN)},
        {R"({"value":{"value":{"x":1,"x":2},"type":"integerMap"},"type":"snapshot"})",
         V::snapshot(Snap::integer_map({{"x", 2}}))},
        {R"(["snapshot",["text","t"]])", V::snapshot(Snap::text("t"))},
    };
    for (const auto& [text, value] : cases) {
        const auto read = read_setting_value(text);
        ASSERT_TRUE(read.has_value()) << text << ": " << read.error();
        EXPECT_EQ(*read, value) << text;
    }
}

TEST(SettingValueJson, ReaderRefusals) {
    // The tolerance has limits. `missing` takes a null value but not 0, a repeated `type` or
    // `value` is refused unlike a repeated map key, and variant names are case-sensitive.
    // 9223372036854775808 is one above the signed 64-bit maximum, and `1.0` and `1e3` are refused
    // as floating point although they are whole numbers. Anything but spacing after the closing
    // brace is an error.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {R"({"type":"missing","value":0})", "Missing"},
        {R"({"type":"integer"})", "missing field `value`"},
        {R"({"value":1})", "missing field `type`"},
        {R"({"type":"Integer","value":5})", "unknown variant `Integer`"},
        {R"({"type":"integer","type":"integer","value":5})", "duplicate field `type`"},
        {R"({"type":"integer","value":5,"value":6})", "duplicate field `value`"},
        {R"({"type":"integer","value":9223372036854775808})", "integer"},
        {R"({"type":"integer","value":1.0})", "floating point"},
        {R"({"type":"integer","value":1e3})", "floating point"},
        {R"({"type":"boolean","value":1})", "boolean"},
        {R"({"type":"text","value":1})", "string"},
        {R"({"type":"snapshot","value":{"type":"integerMap","value":{"a":"1"}}})", "i64"},
        {R"({"type":"snapshot","value":{"type":"missing"}})", "unknown variant"},
        {R"({"type":5,"value":5})", "variant identifier"},
        {R"(["integer"])", "invalid length 1"},
        {R"(["integer",5,6])", "trailing"},
        {R"(5)", "adjacently tagged enum PlatformSystemSettingValue"},
        {R"("integer")", "adjacently tagged enum PlatformSystemSettingValue"},
        {"", "EOF"},
        {R"({"type":"integer","value":5} x)", "trailing"},
    };
    for (const auto& [text, fragment] : cases) {
        const auto read = read_setting_value(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_NE(read.error().find(fragment), std::string::npos) << text << ": " << read.error();
    }
    // The snapshot reader names its own type in the message, so an error tells which level was
    // refused.
    const auto snapshot = read_setting_snapshot("null");
    ASSERT_FALSE(snapshot.has_value());
    EXPECT_NE(snapshot.error().find("adjacently tagged enum PlatformSystemSettingSnapshot"), std::string::npos);
}

TEST(SettingValueJson, RecordReadersAreStrict) {
    const std::string good = R"({"settingId":"a","expectedValue":{"type":"missing"},"desiredValue":{"type":"integer","value":1}})";
    // Strictness concerns the fields, not the shape: the object form and the three-element array
    // form are both accepted.
    ASSERT_TRUE(read_change_request(good).has_value());
    ASSERT_TRUE(read_change_request(R"(["a",{"type":"missing"},{"type":"text","value":""}])").has_value());
    // Here the extra field `x` is an error that lists the permitted names, whereas a value object
    // ignores an extra `note`. The array form needs all three elements.
    const std::vector<std::pair<std::string, std::string>> request_cases = {
        {R"({"settingId":"a","expectedValue":{"type":"missing"}})", "missing field `desiredValue`"},
        {R"({"settingId":"a","settingId":"b","expectedValue":{"type":"missing"},"desiredValue":{"type":"missing"}})",
         "duplicate field `settingId`"},
        {R"({"settingId":"a","expectedValue":{"type":"missing"},"desiredValue":{"type":"missing"},"x":1})",
         "unknown field `x`, expected `settingId`, `expectedValue` or `desiredValue`"},
        {R"(["a",{"type":"missing"}])", "struct PlatformSystemSettingChangeRequest with 3 elements"},
        {R"("a")", "expected struct PlatformSystemSettingChangeRequest"},
    };
    for (const auto& [text, fragment] : request_cases) {
        const auto read = read_change_request(text);
        ASSERT_FALSE(read.has_value()) << text;
        EXPECT_NE(read.error().find(fragment), std::string::npos) << text << ": " << read.error();
    }
    // The two flags differ so that swapping them in the writer or the reader would show.
    const PlatformSystemSettingChangeResult result{V::text("x"), true, false};
    EXPECT_EQ(to_json_text(result), R"({"value":{"type":"text","value":"x"},"changed":true,"verified":false})");
    ASSERT_EQ(read_change_result(to_json_text(result)).value(), result);
    const auto short_result = read_change_result(R"([{"type":"missing"},true])");
    ASSERT_FALSE(short_result.has_value());
    EXPECT_NE(short_result.error().find("struct PlatformSystemSettingChangeResult with 3 elements"), std::string::npos);
}

TEST(SettingValueEquality, VariantsAndPayloads) {
    // Values are equal only when both variant and payload agree: text `1` is not a snapshot of
    // text `1`, and integer 1 is not boolean true.
    EXPECT_TRUE(V::eq(V::missing(), V::missing()));
    EXPECT_FALSE(V::eq(V::snapshot(Snap::text("1")), V::text("1")));
    EXPECT_FALSE(V::eq(V::integer(1), V::boolean(true)));
    // A map entry without a value is distinct from one that holds 0.
    EXPECT_FALSE(V::eq(V::snapshot(Snap::integer_map({{"a", std::nullopt}})), V::snapshot(Snap::integer_map({{"a", 0}}))));
    EXPECT_TRUE(V::eq(V::snapshot(Snap::integer_map({})), V::snapshot(Snap::integer_map({}))));
    // Both payloads are empty, yet the snapshot kinds differ, so the values do too.
    EXPECT_FALSE(V::eq(V::snapshot(Snap::text("")), V::snapshot(Snap::integer_map({}))));
    EXPECT_FALSE(V::eq(V::text("A"), V::text("a")));
}

TEST(SettingStateList, CompactTriplesInOrder) {
    // Each entry becomes an array of id, value and diagnostic, with `null` when there is no
    // diagnostic. The list keeps the order it was given: `windows…` stays ahead of `id`, so it is
    // not sorted.
    const std::vector<SettingStateEntry> states = {
        {"windows.explorer.show-file-extensions", V::integer(0), std::nullopt},
        {"id", V::missing(), SystemSettingDiagnostic::StateUnavailable},
    };
    EXPECT_EQ(serialize_setting_states(states),
              R"([["windows.explorer.show-file-extensions",{"type":"integer","value":0},null],)"
              R"(["id",{"type":"missing"},"stateUnavailable"]])");
    EXPECT_EQ(serialize_setting_states({}), "[]");
}

}  // namespace
}  // namespace quillfern::core::settings::setting_value_test
