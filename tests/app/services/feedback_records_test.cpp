/*
 * Checks the three record conversions of feedback submission: validating a request, writing it as
 * the JSON payload, and decoding the server's reply. Validation and decoding are driven by tables
 * whose rows state the input and whether it must pass. The payload is compared byte for byte with
 * a document stored in the test data. No network or draft storage is involved.
 */
#include "app/services/feedback_records.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace feedback_records_test {

namespace {

namespace feedback = quillfern::app::services::feedback;

// The baseline passes validation, and each table row changes one field of it, so a refusal can be
// traced to that field.
feedback::SubmitFeedbackRequest valid_request() {
    return {"0b1e8b5c-3f7a-4c2e-9d41-7a6f0e2b9c11", "issue", "The scan screen could say more.", std::nullopt, "en-US",
            true, {}};
}

// Repeats a piece of several bytes, which the filling constructor of std::string cannot do.
std::string repeat(std::string_view piece, std::size_t count) {
    std::string out;
    for (std::size_t i = 0; i < count; ++i) out += piece;
    return out;
}

TEST(FeedbackValidation, Rules) {
    const std::string astral = "\xf0\x9f\x98\x80";  // two UTF-16 units
    struct Case {
        const char* what;
        // A plain function pointer accepts only lambdas without captures, which is why the longer
        // test strings are static.
        void (*change)(feedback::SubmitFeedbackRequest&);
        bool accepted;
    };
    // The first has 13 characters but only 9 once trimmed, so its refusal shows that the minimum
    // of 10 applies after trimming.
    static const std::string nine = "  abcdefghi  ", ten = "abcdefghij";
    static std::string long_ok, long_bad, astral_ok, astral_bad, locale_33, email_255;
    // 5002 characters before trimming and exactly 5000 after, which is the upper limit.
    long_ok = " " + std::string(5000, 'a') + "\n";
    long_bad = std::string(5001, 'a');
    // Length is counted in UTF-16 units: 2500 * 2 = 5000 is accepted, while 2501 * 2 = 5002 is
    // refused. Counting scalars would let both through.
    astral_ok = repeat(astral, 2500);
    astral_bad = repeat(astral, 2501);
    locale_33 = std::string(33, 'a');
    // 64 + 1 + 185 + 5 = 255 bytes, the length being tested. The assertion after the table guards
    // this sum.
    email_255 = std::string(64, 'a') + "@" + std::string(185, 'b') + ".test";
    const Case cases[] = {
        {"valid", [](auto&) {}, true},
        {"nine letters", [](auto& r) { r.content = nine; }, false},
        {"ten letters", [](auto& r) { r.content = ten; }, true},
        {"5000 letters in spaces", [](auto& r) { r.content = long_ok; }, true},
        {"5001 letters", [](auto& r) { r.content = long_bad; }, false},
        {"2500 astral", [](auto& r) { r.content = astral_ok; }, true},
        {"2501 astral", [](auto& r) { r.content = astral_bad; }, false},
        {"category case", [](auto& r) { r.category = "Issue"; }, false},
        {"category space", [](auto& r) { r.category = " issue"; }, false},
        {"category other", [](auto& r) { r.category = "other"; }, true},
        {"id upper", [](auto& r) { r.request_id = "0B1E8B5C-3F7A-4C2E-9D41-7A6F0E2B9C11"; }, true},
        {"id braces", [](auto& r) { r.request_id = "{0b1e8b5c-3f7a-4c2e-9d41-7a6f0e2b9c11}"; }, true},
        {"id urn", [](auto& r) { r.request_id = "urn:uuid:0b1e8b5c-3f7a-4c2e-9d41-7a6f0e2b9c11"; }, true},
        {"id bare", [](auto& r) { r.request_id = "0b1e8b5c3f7a4c2e9d417a6f0e2b9c11"; }, true},
        {"id space", [](auto& r) { r.request_id = " 0b1e8b5c-3f7a-4c2e-9d41-7a6f0e2b9c1"; }, false},
        {"id 35", [](auto& r) { r.request_id = "0b1e8b5c-3f7a-4c2e-9d41-7a6f0e2b9c1"; }, false},
        {"locale spaces", [](auto& r) { r.locale = "   "; }, false},
        {"locale 33", [](auto& r) { r.locale = locale_33; }, false},
        {"locale padded", [](auto& r) { r.locale = "  en-US  "; }, true},
        {"email spaces", [](auto& r) { r.email = "   "; }, true},
        {"email padded", [](auto& r) { r.email = " a@b.test "; }, true},
        {"email plus", [](auto& r) { r.email = "a+tag@b.test"; }, true},
        {"email non-ascii", [](auto& r) { r.email = "j\xc3\xbcrgen@b-c.test"; }, true},
        {"email no at", [](auto& r) { r.email = "ab.test"; }, false},
        {"email two at", [](auto& r) { r.email = "a@b@c.test"; }, false},
        {"email empty local", [](auto& r) { r.email = "@b.test"; }, false},
        {"email no dot", [](auto& r) { r.email = "a@test"; }, false},
        {"email leading dot", [](auto& r) { r.email = "a@.b.test"; }, false},
        {"email double dot", [](auto& r) { r.email = "a@b..test"; }, false},
        {"email trailing dot", [](auto& r) { r.email = "a@b.test."; }, false},
        {"email dash label", [](auto& r) { r.email = "a@-b.test"; }, false},
        {"email label dash end", [](auto& r) { r.email = "a@b-.test"; }, false},
        {"email inner space", [](auto& r) { r.email = "a b@c.test"; }, false},
        {"email no-break space", [](auto& r) { r.email = "a\xc2\xa0" "b@c.test"; }, false},
        {"email 255 bytes", [](auto& r) { r.email = email_255; }, false},
    };
    ASSERT_EQ(email_255.size(), 255u);
    for (const auto& c : cases) {
        // A fresh copy for each row keeps one change from leaking into the next.
        auto request = valid_request();
        c.change(request);
        EXPECT_EQ(feedback::validate_submission(request).has_value(), c.accepted) << c.what;
    }
}

TEST(FeedbackPayload, MatchesTheGoldenDocument) {
    auto request = valid_request();
    // The padding mixes an ideographic space, plain spaces and a newline, and the inner quotes
    // force JSON escaping. The request goes to payload_json without passing through
    // validate_submission first.
    request.content = "\u3000 The scan screen could say more about \"what\" it found.\n ";
    request.email = "  someone@example.test ";
    request.locale = "  zh-TW  ";
    request.category = "suggestion";
    std::ifstream golden(QUILLFERN_TEST_DATA_DIR "/feedback/payload.json", std::ios::binary);
    ASSERT_TRUE(golden.good());
    // Newlines at the end of the stored document are stripped below, so a final line break in that
    // file does not break the comparison.
    std::string expected(std::istreambuf_iterator<char>(golden), {});
    while (!expected.empty() && expected.back() == '\n') expected.pop_back();
    EXPECT_EQ(feedback::payload_json(request, "1.0.8", "10.0.22631"), expected);

    // A blank email must be written as null, not as an empty string.
    request.email = " ";
    const auto unknown = feedback::payload_json(request, "1.0.8", "Unknown");
    EXPECT_NE(unknown.find(R"("email":null,)"), std::string::npos);
    EXPECT_NE(unknown.find(R"("osVersion":"Unknown",)"), std::string::npos);
}

TEST(FeedbackReply, DecodesStrictly) {
    // Records may arrive as objects or as arrays in field order. Unknown fields are ignored, and
    // absent or null data in an object decodes to none. Repeated keys, wrong types, a missing
    // field or text after the document refuse the whole reply. The array form is stricter: [true]
    // fails although {"success":true} passes.
    struct Case {
        const char* body;
        bool decodes;
        bool has_data;
    } cases[] = {
        {R"({"success":true,"data":{"id":"fb-1","createdAt":"2026-01-02T03:04:05Z","extra":1},"more":[]})", true, true},
        {" \r\n\t{\"success\":true,\"data\":[\"fb-1\",\"t\"]} \n", true, true},
        {R"([true,{"id":"fb-1","createdAt":"t"}])", true, true},
        {R"({"success":true})", true, false},
        {R"({"success":true,"data":null})", true, false},
        {R"({"success":false,"data":null})", true, false},
        {R"({"data":{"id":"fb-1","createdAt":"t"}})", false, false},
        {R"({"success":true,"success":true})", false, false},
        {R"({"success":true,"data":{"id":"a","id":"b","createdAt":"t"}})", false, false},
        {R"({"success":true,"data":{"id":5,"createdAt":"t"}})", false, false},
        {R"({"success":true,"data":{"id":"a"}})", false, false},
        {R"({"success":"yes"})", false, false},
        {R"({"success":true} x)", false, false},
        {R"([true])", false, false},
        {"<html>Bad gateway</html>", false, false},
        {"", false, false},
    };
    for (const auto& c : cases) {
        auto reply = feedback::decode_api_response(c.body);
        EXPECT_EQ(reply.has_value(), c.decodes) << c.body;
        // Data can be examined only when decoding succeeded; a refused row ends with the check
        // above.
        if (reply) {
            EXPECT_EQ(reply->data.has_value(), c.has_data) << c.body;
        }
    }
    // "then" is not a date, yet it comes through unchanged: createdAt is carried as text and not
    // parsed.
    auto reply = feedback::decode_api_response(R"({"success":true,"data":{"id":"fb-1","createdAt":"then"}})");
    ASSERT_TRUE(reply.has_value());
    EXPECT_EQ(feedback::result_json({reply->data->id, reply->data->created_at, 2}),
              R"({"id":"fb-1","createdAt":"then","submittedLogCount":2})");
}

}  // namespace

}  // namespace feedback_records_test
