// The settings helper's message encoding and its strict reading, the parent's reading of the
// response items, nonces and quoted path arguments.
#include "platform/windows/system_settings/helper_protocol.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/setting_value_print.hpp"

#include <gtest/gtest.h>

namespace quillfern::platform::windows::system_settings_helper::helper_protocol_test {
namespace {

using core::settings::PlatformSystemSettingChangeResult;
using core::settings::PlatformSystemSettingSnapshot;
using core::shared::PlatformErrorKind;
using V = core::settings::PlatformSystemSettingValue;

// A round trip alone would still pass if writer and reader shared a mistake, so the test also pins
// the exact leading bytes, the absence of blanks and the form of an absent outcome.
TEST(SettingsHelperProtocol, WritesCompactMessagesThatReadBack) {
    const HelperRequest request{std::string(protocol_name), "0123456789abcdef0123456789abcdef",
                                {{"windows.a.b", V::integer(1), V::missing()},
                                 {"windows.c.d", V::snapshot(PlatformSystemSettingSnapshot::text("x=1;")), V::text("q\"")}}};
    const std::string text = write_request(request);
    EXPECT_TRUE(text.starts_with(R"({"protocol":"quillfern-system-settings-helper-v2","nonce":"0123456789abcdef0123456789abcdef","items":[{"settingId":"windows.a.b","expectedValue":)"))
        << text;
    // The whole text can be searched because no id or value in this request contains a space or
    // newline. Adding such a value to the request would trip this check even with a compact
    // writer.
    EXPECT_EQ(text.find_first_of(" \n"), std::string::npos);
    // The value q" has to be escaped on writing and restored on reading for this comparison to
    // hold. It also fails if the read returns an error.
    EXPECT_EQ(read_request(text), request);

    // The three items cover a result, an error with no change made and an error after a possible
    // change. The six-character nonce reads back as it is, so reading a response does not demand
    // the 32-digit form that nonce_well_formed checks.
    const HelperResponse response{std::string(protocol_name), "ABCDEF", {{PlatformSystemSettingChangeResult{V::integer(0), true, true}, std::nullopt, false},
                                                                          {std::nullopt, PlatformErrorKind::ItemChanged, false},
                                                                          {std::nullopt, PlatformErrorKind::Io, true}}};
    const std::string answer = write_response(response);
    // An absent outcome is written as an explicit null, although the reader also accepts the key
    // being left out.
    EXPECT_NE(answer.find(R"({"outcome":null,"errorCode":"itemChanged","mutationPossible":false})"), std::string::npos) << answer;
    EXPECT_EQ(read_response(answer), response);
}

TEST(SettingsHelperProtocol, ResponseReadingRules) {
    const std::string result = R"({"value":{"type":"integer","value":0},"changed":true,"verified":true})";
    // Wraps the items in a valid envelope so that a case can vary one thing. The tail lands after
    // the closing brace, where only whitespace is accepted. The envelope's "p" and "n" are
    // accepted too, so read_response judges the shape and leaves comparing protocol and nonce to
    // its caller.
    const auto document = [](const std::string& items, const std::string& tail = "") {
        return R"({"protocol":"p","nonce":"n","items":[)" + items + "]}" + tail;
    };
    struct Case {
        const char* name;
        std::string text;
        bool accepted;
    };
    // In object form outcome and errorCode may be left out, while mutationPossible and the
    // envelope keys are required. Unknown keys are refused at each of the three levels. The array
    // form is positional and needs its full length: [null,"unsupported",false] reads, [null,"io"]
    // does not.
    const std::vector<Case> cases{
        {"plain", document(R"({"outcome":null,"errorCode":"io","mutationPossible":true})"), true},
        {"trailing whitespace", document("", " \t\r\n"), true},
        {"omitted outcome and errorCode", document(R"({"mutationPossible":true})"), true},
        {"array forms", R"(["p","n",[[null,"unsupported",false]]])", true},
        {"result in array form", document(R"({"outcome":[{"type":"missing"},false,true],"mutationPossible":false})"), true},
        {"unknown envelope key", R"({"protocol":"p","nonce":"n","items":[],"extra":1})", false},
        {"unknown item key", document(R"({"mutationPossible":true,"message":"x"})"), false},
        {"unknown key in the result", document(R"({"outcome":{"value":{"type":"missing"},"changed":true,"verified":true,"x":1},"mutationPossible":false})"), false},
        {"repeated key", R"({"protocol":"p","protocol":"p","nonce":"n","items":[]})", false},
        {"missing nonce", R"({"protocol":"p","items":[]})", false},
        {"missing mutationPossible", document(R"({"outcome":null,"errorCode":"io"})"), false},
        {"text after the document", document("", " x"), false},
        {"second document", document("", "{}"), false},
        {"error code in another case", document(R"({"errorCode":"ItemChanged","mutationPossible":false})"), false},
        {"unknown error code", document(R"({"errorCode":"timeout","mutationPossible":false})"), false},
        {"short item array", document(R"([null,"io"])"), false},
        {"short envelope array", R"(["p","n"])", false},
        {"items not an array", R"({"protocol":"p","nonce":"n","items":{}})", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto read = read_response(c.text);
        EXPECT_EQ(read.has_value(), c.accepted) << (read ? "accepted" : read.error());
    }
    // Completes the table with a result in object form beside an explicit null errorCode.
    EXPECT_TRUE(read_response(document(R"({"outcome":)" + result + R"(,"errorCode":null,"mutationPossible":false})")));
}

// An item is valid only with a result and a false mutation flag, or with an error code alone.
// Other combinations become InvalidData with mutation_possible set to true, whatever the item
// said: "both" carries false and still maps to true, so a malformed answer never passes as proof
// that nothing changed.
TEST(SettingsHelperProtocol, ResponseItemsBecomePerItemResults) {
    const PlatformSystemSettingChangeResult result{V::integer(0), true, true};
    struct Case {
        const char* name;
        HelperResponseItem item;
        // Holds the expected message, error kind and mutation flag, in that order.
        std::optional<std::tuple<std::string, PlatformErrorKind, bool>> failure;  // none: the result
    };
    const std::string rejected = "system settings helper rejected the requested change";
    const std::string invalid = "system settings helper returned an invalid item";
    const std::vector<Case> cases{
        {"result", {result, std::nullopt, false}, std::nullopt},
        {"rejected, not attempted", {std::nullopt, PlatformErrorKind::ItemChanged, false}, std::tuple{rejected, PlatformErrorKind::ItemChanged, false}},
        {"rejected, may have changed", {std::nullopt, PlatformErrorKind::AccessDenied, true}, std::tuple{rejected, PlatformErrorKind::AccessDenied, true}},
        {"neither", {std::nullopt, std::nullopt, true}, std::tuple{invalid, PlatformErrorKind::InvalidData, true}},
        {"result flagged as mutation", {result, std::nullopt, true}, std::tuple{invalid, PlatformErrorKind::InvalidData, true}},
        {"both", {result, PlatformErrorKind::Io, false}, std::tuple{invalid, PlatformErrorKind::InvalidData, true}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Mapping one item per call keeps the cases apart; the size check guards the index below.
        const auto mapped = map_response_items({c.item});
        ASSERT_EQ(mapped.size(), 1U);
        if (!c.failure) {
            ASSERT_TRUE(mapped[0].has_value());
            EXPECT_EQ(*mapped[0], result);
            continue;
        }
        ASSERT_FALSE(mapped[0].has_value());
        EXPECT_EQ(mapped[0].error().message, std::get<0>(*c.failure));
        EXPECT_EQ(mapped[0].error().kind, std::get<1>(*c.failure));
        EXPECT_EQ(mapped[0].error().mutation_possible, std::get<2>(*c.failure));
    }
}

TEST(SettingsHelperProtocol, NoncesPathsAndQuotedArguments) {
    quillfern::tests::SandboxMachine machine;
    const std::string first = next_nonce();
    const std::string second = next_nonce();
    EXPECT_NE(first, second);
    EXPECT_EQ(first.size(), 32U);
    EXPECT_EQ(first.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_TRUE(nonce_well_formed(first));
    // Upper-case digits are accepted here although next_nonce writes lower case.
    EXPECT_TRUE(nonce_well_formed("0123456789ABCDEF0123456789abcdef"));
    // This one has 31 digits; the next has the right length but ends in g, which is not a hex
    // digit.
    EXPECT_FALSE(nonce_well_formed("0123456789abcdef0123456789abcde"));
    EXPECT_FALSE(nonce_well_formed("0123456789abcdef0123456789abcdeg"));

    // The pair holds the request path first and the response path second. Both names carry the
    // nonce, so two exchanges with different nonces do not share files.
    const auto paths = message_paths(first);
    ASSERT_TRUE(paths.has_value());
    EXPECT_TRUE(paths->first.text().ends_with("\\quillfern-system-settings-" + first + ".request.json")) << paths->first.text();
    EXPECT_TRUE(paths->second.text().ends_with("\\quillfern-system-settings-" + first + ".response.json"));
    EXPECT_EQ(paths->first.parent()->text(), paths->second.parent()->text());

    // A fixed answer for a fixed input: changing the algorithm, or what goes into it, shows up
    // here.
    EXPECT_EQ(request_digest("abc"), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    // Quoting only adds the surrounding quotes. Backslashes are not doubled, and the multi-byte ë
    // passes through unchanged.
    EXPECT_EQ(*quote_path_argument(R"(C:\Users\Zoë\AppData\Local\Temp\x.json)"), R"("C:\Users\Zoë\AppData\Local\Temp\x.json")");
    // A quote inside the path would end the quoted argument early. Such paths, and those with line
    // breaks, are refused rather than escaped.
    for (std::string_view bad : {"C:\\a\"b.json", "C:\\a\nb.json", "C:\\a\rb.json"}) {
        const auto quoted = quote_path_argument(bad);
        ASSERT_FALSE(quoted.has_value());
        EXPECT_EQ(quoted.error().message, "system settings helper path contains unsupported characters");
        EXPECT_EQ(quoted.error().kind, PlatformErrorKind::InvalidPath);
    }
    // The byte 0xFF cannot occur in UTF-8, and this failure has its own message, distinct from the
    // one for forbidden characters.
    EXPECT_EQ(quote_path_argument("C:\\\xff.json").error().message, "system settings helper path is not valid UTF-8");
}

}  // namespace
}  // namespace quillfern::platform::windows::system_settings_helper::helper_protocol_test
