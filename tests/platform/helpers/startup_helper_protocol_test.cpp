// The startup helper's protocol: the two envelopes and their strict reading, the mapping of
// response items, the message names, the nonce, argument quoting and the size cap of a message.
#include "platform/helpers/startup_helper/protocol.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <set>
#include <string>

namespace startup_helper_protocol_test {

namespace {

using namespace quillfern::platform::windows::startup_helper;
namespace fs = quillfern::core::filesystem;
using quillfern::core::shared::PlatformErrorKind;
using quillfern::core::startup::StartupConfiguredState;
using quillfern::tests::SandboxMachine;

// Fixed rather than made by make_nonce, so the envelope text and the message file names expected
// below can be written out in full.
const std::string nonce = "0123456789abcdef0123456789abcdef";
// The envelope tests only carry this value through writing and reading; they never compare it with
// the digest of any content.
const std::string digest(64, 'a');

// Each envelope is compared with literal text and then read back. The round trip alone would still
// pass if writer and reader changed a key name together, and the literal text alone would not show
// that the reader takes what the writer makes.
TEST(StartupHelperProtocol, EnvelopesAreWrittenCompactInKeyOrderAndReadBack) {
    HelperRequest request{std::string(protocol_name), nonce,
                          {{"windows.registry.run", "HKLM\\Run\\Tool", digest, WireState::Disabled},
                           {"windows.services", "svc", digest, WireState::Removed}}};
    auto text = encode_request(request);
    ASSERT_TRUE(text.has_value());
    // The comparison stops inside the first item, so this covers the top-level key order and the
    // first item key. The search that follows covers the next two keys.
    EXPECT_TRUE(text->starts_with(
        R"({"protocol":"quillfern-startup-helper-v2","nonce":"0123456789abcdef0123456789abcdef","items":[{"sourceId":"windows.registry.run",)"))
        << *text;
    // In this raw string both backslashes are real characters. The item id holds single ones, so a
    // match shows that the writer escapes them as JSON requires.
    EXPECT_NE(text->find(R"("providerItemId":"HKLM\\Run\\Tool","expectedArtifactDigest":")"), std::string::npos);
    EXPECT_EQ(parse_request(*text), request);

    // One item has only an outcome and the other only an error code. The expected text shows that
    // the half without a value is written as null and not left out.
    HelperResponse response{std::string(protocol_name), nonce,
                            {{WireOutcome{WireState::Enabled, WireState::Disabled, true}, std::nullopt},
                             {std::nullopt, HelperErrorCode::ItemChanged}}};
    auto written = encode_response(response);
    ASSERT_TRUE(written.has_value());
    EXPECT_EQ(*written, R"({"protocol":"quillfern-startup-helper-v2","nonce":"0123456789abcdef0123456789abcdef","items":[)"
                        R"({"outcome":{"previousState":"enabled","configuredState":"disabled","verified":true},"errorCode":null},)"
                        R"({"outcome":null,"errorCode":"itemChanged"}]})");
    EXPECT_EQ(parse_response(*written), response);
}

// The table fixes how far the reader bends. An item may leave out either key, and a record may
// come as an array of its values in order, but unknown, repeated or missing top-level keys, other
// letter case and anything except white space after the document are refused.
TEST(StartupHelperProtocol, ReadersRefuseEverythingOutsideTheRules) {
    // The items array and the outer object are left open here, so every case built on this has to
    // close them itself with "]}". The one-letter nonce is accepted in the valid cases, which
    // shows that parse_response does not check its length.
    const std::string head = R"({"protocol":"quillfern-startup-helper-v2","nonce":"n","items":[)";
    struct Case {
        const char* name;
        std::string text;
        bool valid;
    };
    // The array form is stricter than the object form. An item written as an object may hold only
    // "outcome", but as an array it needs both places, so [null] is refused while [[...],null] is
    // read.
    const std::vector<Case> cases{
        {"an item without both keys", head + "{}]}", true},
        {"an item without errorCode", head + R"({"outcome":null}]})", true},
        {"whitespace after the document", head + "]}\r\n\t ", true},
        {"records as arrays", R"(["quillfern-startup-helper-v2","n",[[["removed","unknown",false],null]]])", true},
        {"an unknown key in an item", head + R"({"outcome":null,"errorCode":null,"desiredState":"enabled"}]})", false},
        {"an unknown key at the top", head + R"(],"extra":1})", false},
        {"a repeated key", R"({"protocol":"x","protocol":"x","nonce":"n","items":[]})", false},
        {"a missing key", R"({"protocol":"x","items":[]})", false},
        {"a state in another case", head + R"({"outcome":{"previousState":"Enabled","configuredState":"disabled","verified":true}}]})", false},
        {"an error code in another case", head + R"({"errorCode":"ItemChanged"}]})", false},
        {"verified as text", head + R"({"outcome":{"previousState":"enabled","configuredState":"disabled","verified":"true"}}]})", false},
        {"a short array", R"(["quillfern-startup-helper-v2","n",[[null]]])", false},
        {"text after the document", head + "]}x", false},
        {"two documents", head + "]}{}", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(parse_response(c.text).has_value(), c.valid) << c.text;
    }
    // The request reader keeps "unknown" desired states for the helper to refuse.
    auto unknown = parse_request(R"({"protocol":"p","nonce":"n","items":[{"sourceId":"s","providerItemId":"i","expectedArtifactDigest":"d","desiredState":"unknown"}]})");
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(unknown->items.at(0).desired_state, WireState::Unknown);
    // The text differs from the accepted one above only in the state, so the capital D alone
    // causes the refusal.
    EXPECT_FALSE(parse_request(R"({"protocol":"p","nonce":"n","items":[{"sourceId":"s","providerItemId":"i","expectedArtifactDigest":"d","desiredState":"Disabled"}]})"));
}

// Results keep the order of the items, which is how a caller matches them to its requested
// changes. The four items cover the combinations that matter: outcome only, outcome with error,
// neither, and error only.
TEST(StartupHelperProtocol, ResponseItemsMapToPerChangeResults) {
    auto results = map_response_items({
        {WireOutcome{WireState::Removed, WireState::Enabled, true}, std::nullopt},
        {WireOutcome{WireState::Enabled, WireState::Disabled, true}, HelperErrorCode::ItemChanged},
        {std::nullopt, std::nullopt},
        {std::nullopt, HelperErrorCode::AccessDenied},
    });
    ASSERT_EQ(results.size(), 4u);
    ASSERT_TRUE(results[0].has_value());
    // The wire state "removed" has no configured state of its own on the application's side and
    // arrives as NotApplicable.
    EXPECT_EQ(results[0]->previous_state, StartupConfiguredState::NotApplicable);
    EXPECT_EQ(results[0]->configured_state, StartupConfiguredState::Enabled);
    EXPECT_TRUE(results[0]->verified);
    // This item has a verified outcome as well as an error code. The error wins, so a rejected
    // change is never reported as done.
    ASSERT_FALSE(results[1].has_value());
    EXPECT_EQ(results[1].error().message, "startup helper rejected the requested change");
    EXPECT_EQ(results[1].error().kind, PlatformErrorKind::ItemChanged);
    // With neither an outcome nor an error there is nothing to report, so the item becomes an
    // InvalidData error and not a silent success.
    ASSERT_FALSE(results[2].has_value());
    EXPECT_EQ(results[2].error().message, "startup helper returned no change outcome");
    EXPECT_EQ(results[2].error().kind, PlatformErrorKind::InvalidData);
    EXPECT_EQ(results[3].error().kind, PlatformErrorKind::AccessDenied);
    // Starts at 1 because result 0 holds a value and has no error to read.
    for (std::size_t i = 1; i < 4; ++i) EXPECT_TRUE(results[i].error().mutation_possible) << "a launched helper may have changed it";
}

TEST(StartupHelperProtocol, NamesNoncesQuotingAndDigests) {
    // The directory ends with a backslash, and the expected paths show that no second one is added
    // before the file name.
    auto paths = message_paths(nonce, fs::WindowsPath(R"(C:\Users\alice\AppData\Local\Temp\)"));
    ASSERT_TRUE(paths.has_value());
    EXPECT_EQ(paths->request.text(), R"(C:\Users\alice\AppData\Local\Temp\quillfern-startup-0123456789abcdef0123456789abcdef.request.json)");
    EXPECT_EQ(paths->response.text(), R"(C:\Users\alice\AppData\Local\Temp\quillfern-startup-0123456789abcdef0123456789abcdef.response.json)");
    // A relative directory is refused because the two processes could resolve it against different
    // working directories.
    auto relative = message_paths(nonce, fs::WindowsPath(R"(Temp\)"));
    ASSERT_FALSE(relative.has_value());
    EXPECT_EQ(relative.error().message, "startup helper temporary directory is not absolute");
    EXPECT_EQ(relative.error().kind, PlatformErrorKind::InvalidPath);

    // A set drops duplicates, so three entries at the end mean that the three nonces all differ.
    std::set<std::string> nonces;
    for (int i = 0; i < 3; ++i) {
        auto made = make_nonce();
        EXPECT_EQ(made.size(), nonce_length);
        EXPECT_EQ(made.find_first_not_of("0123456789abcdef"), std::string::npos);
        nonces.insert(made);
    }
    EXPECT_EQ(nonces.size(), 3u);

    // The space is what makes the quotes necessary: without them the path would split into two
    // arguments. The backslashes inside stay single.
    EXPECT_EQ(quote_path_argument(R"(C:\Temp\a b.json)").value(), R"("C:\Temp\a b.json")");
    // A quotation mark inside the path would end the quoted argument early. Line breaks are
    // refused with the same message.
    for (std::string bad : {"C:\\a\"b.json", "C:\\a\nb.json", "C:\\a\rb.json"}) {
        auto quoted = quote_path_argument(bad);
        ASSERT_FALSE(quoted.has_value());
        EXPECT_EQ(quoted.error().message, "startup helper message path contains unsupported characters");
    }
    // The byte 0xFF never occurs in UTF-8, so this path fails before its characters are judged,
    // with a message of its own.
    EXPECT_EQ(quote_path_argument("C:\\\xff.json").error().message, "startup helper message path is not valid UTF-8");

    // b3sum of "abc"
    const std::string abc = "abc";
    // A literal value ties the digest to one algorithm and one text form. Comparing two calls with
    // each other would miss a change to either.
    EXPECT_EQ(request_digest(std::as_bytes(std::span(abc))), "6437b3ac38465133ffb63b75273a8db548c558465d79db03fd359c6cd5bd9d85");
    // Empty input still has a digest of the normal shape. The two checks after it refuse upper
    // case at the right length and lower case one character short.
    EXPECT_TRUE(is_request_digest(request_digest({})));
    EXPECT_FALSE(is_request_digest(std::string(64, 'A')));
    EXPECT_FALSE(is_request_digest(std::string(63, 'a')));
}

// The limit is inclusive: a file of exactly message_limit bytes is read, and one byte more is an
// InvalidData error. The content is only spaces, which is no valid envelope, so this also shows
// that read_message leaves parsing to its caller.
TEST(StartupHelperProtocol, AMessageIsReadUpToItsLimit) {
    SandboxMachine machine;
    const char* path = R"(C:\Temp\quillfern-startup-x.response.json)";
    machine.write_file(path, std::string(message_limit, ' '));
    auto exact = read_message(fs::WindowsPath(path));
    ASSERT_TRUE(exact.has_value());
    EXPECT_EQ(exact->size(), message_limit);

    // Replaces the file at the same path, so the size is the only thing that differs from the
    // accepted read.
    machine.write_file(path, std::string(message_limit + 1, ' '));
    auto over = read_message(fs::WindowsPath(path));
    ASSERT_FALSE(over.has_value());
    EXPECT_EQ(over.error().message, "startup helper message exceeds its size limit");
    EXPECT_EQ(over.error().kind, PlatformErrorKind::InvalidData);

    // A file that cannot be opened gives Io, while one that is too large gives InvalidData, so a
    // caller can tell the two apart by kind.
    auto missing = read_message(fs::WindowsPath(R"(C:\Temp\none.json)"));
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().message, "open startup helper message: NotFound");
    EXPECT_EQ(missing.error().kind, PlatformErrorKind::Io);
}

}  // namespace

}  // namespace startup_helper_protocol_test
