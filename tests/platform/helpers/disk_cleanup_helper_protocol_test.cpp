// The disk clean-up helper's wire: the response's encoding and its strict reading, the command
// line, the token and the event name derived from it, the size limit on a real loopback
// connection, and the emulated named events the cancellation travels through.
#include "core/shared/secret_token.hpp"
#include "platform/helpers/disk_cleanup_helper/application_side.hpp"
#include "platform/helpers/disk_cleanup_helper/helper_process.hpp"
#include "platform/helpers/disk_cleanup_helper/protocol.hpp"
#include "platform/win32/loopback_sockets.hpp"
#include "platform/win32/named_events.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <thread>

namespace disk_cleanup_helper_protocol_test {

namespace {

using namespace quillfern::platform::disk_cleanup_helper;
using quillfern::core::cleanup::DiskCleanupAvailability;
using quillfern::core::cleanup::DiskCleanupExecutionStatus;
using quillfern::core::shared::PlatformErrorKind;
namespace win32 = quillfern::platform::win32;

// Both tokens have the required 64 characters; they differ in letter case because the protocol
// carries a token without changing it.
const std::string lower_token(64, 'a');
const std::string upper_token = "0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF0123456789ABCDEF";

// Whole strings are compared, so a moved key, an added space or a rounded number fails.
// 18446744073709551615 is the largest 64-bit unsigned value; a double cannot hold it exactly, so
// it shows that counts are written as integers.
TEST(DiskCleanupHelperWire, EncodesCompactlyInTheFixedKeyOrder) {
    EXPECT_EQ(encode_response({std::string(protocol_value), upper_token,
                               EstimatePayload{DiskCleanupAvailability::ElevationRequired, 18446744073709551615u, 2, 3}}),
              R"({"protocol":"quillfern-disk-cleanup-helper-v2","token":")" + upper_token +
                  R"(","payload":{"kind":"estimate","availability":"elevationRequired","bytes":18446744073709551615,"item_count":2,"elapsed_ms":3}})");
    // The four counts all differ, so two fields written in each other's place would show.
    EXPECT_EQ(encode_response({std::string(protocol_value), lower_token,
                               ExecutionPayload{DiskCleanupExecutionStatus::VerificationFailed, 1, 2, 3, 4}}),
              R"({"protocol":"quillfern-disk-cleanup-helper-v2","token":")" + lower_token +
                  R"(","payload":{"kind":"execution","status":"verificationFailed","bytes_expected":1,"released_bytes":2,"affected_item_count":3,"failed_item_count":4}})");
    EXPECT_EQ(encode_response({std::string(protocol_value), lower_token, ErrorPayload{HelperErrorCode::InvalidData}}),
              R"({"protocol":"quillfern-disk-cleanup-helper-v2","token":")" + lower_token + R"(","payload":{"kind":"error","code":"invalidData"}})");
}

// A response is accepted only with exactly the expected keys, each once, and with values of the
// right type and spelling. Key order and white space between tokens are free.
TEST(DiskCleanupHelperWire, DecodesStrictly) {
    // The outer object is left open here; each case supplies the payload and the closing brace.
    const std::string head = R"({"protocol":"quillfern-disk-cleanup-helper-v2","token":"t","payload":)";
    struct Case {
        std::string text;
        bool valid;
    };
    // The refused numbers each break one rule: a fraction, a string, an exponent, a sign, one more
    // than the 64-bit maximum, and a leading zero. 1.0 and 1e2 are refused although their values
    // are whole. The short token "t" and the protocol "x" pass, because decoding checks only the
    // form.
    const std::vector<Case> cases{
        {head + R"({"kind":"error","code":"operationFailed"}})", true},
        {head + R"({"code":"operationFailed","kind":"error"}})", true},  // kind last
        {" \n" + head + R"( { "kind" : "estimate", "availability":"ready","bytes":0,"item_count":18446744073709551615,"elapsed_ms":1 } } )" "\r\n\t", true},
        {R"({"payload":{"kind":"error","code":"invalidData"},"token":"t","protocol":"x"})", true},  // correlation is the reader's business
        {head + R"({"kind":"error","code":"operationFailed"}}x)", false},
        {head + R"({"kind":"error","code":"operationFailed","bytes":1}})", false},
        {head + R"({"kind":"error","code":"operationFailed"},"extra":1})", false},
        {head + R"({"kind":"error","code":"operationFailed","code":"invalidData"}})", false},
        {R"({"protocol":"a","protocol":"a","token":"t","payload":{"kind":"error","code":"invalidData"}})", false},
        {head + R"({"kind":"Error","code":"operationFailed"}})", false},
        {head + R"({"kind":"error","code":"OperationFailed"}})", false},
        {head + R"({"kind":"estimate","availability":"Ready","bytes":0,"item_count":0,"elapsed_ms":0}})", false},
        {head + R"({"kind":"estimate","availability":"ready","bytes":1.0,"item_count":0,"elapsed_ms":0}})", false},
        {head + R"({"kind":"estimate","availability":"ready","bytes":"1","item_count":0,"elapsed_ms":0}})", false},
        {head + R"({"kind":"estimate","availability":"ready","bytes":1e2,"item_count":0,"elapsed_ms":0}})", false},
        {head + R"({"kind":"estimate","availability":"ready","bytes":-1,"item_count":0,"elapsed_ms":0}})", false},
        {head + R"({"kind":"estimate","availability":"ready","bytes":18446744073709551616,"item_count":0,"elapsed_ms":0}})", false},
        {head + R"({"kind":"estimate","availability":"ready","bytes":01,"item_count":0,"elapsed_ms":0}})", false},
        {head + R"({"kind":"estimate","availability":"ready","bytes":1,"item_count":0}})", false},
        {head + R"(null})", false},
        {head + R"({"kind":"execution","status":"cancelled","bytes_expected":1,"released_bytes":2,"affected_item_count":3,"failed_item_count":null}})", false},
        {R"({"protocol":"quillfern-disk-cleanup-helper-v2","token":"t"})", false},
        {R"({"protocol":1,"token":"t","payload":{"kind":"error","code":"invalidData"}})", false},
        {"", false},
    };
    for (const auto& c : cases) EXPECT_EQ(decode_response(c.text).has_value(), c.valid) << c.text;

    // The keys stand in the reverse of the encoder's order and the counts differ, so this shows
    // that values are assigned by name and not by position.
    auto decoded = decode_response(head + R"({"failed_item_count":4,"affected_item_count":3,"released_bytes":2,"bytes_expected":1,"status":"partial","kind":"execution"}})");
    ASSERT_TRUE(decoded) << decoded.error();
    EXPECT_EQ(decoded->payload, HelperPayload(ExecutionPayload{DiskCleanupExecutionStatus::Partial, 1, 2, 3, 4}));
    // What the encoder writes, the reader reads back unchanged.
    const HelperResponse response{std::string(protocol_value), upper_token, EstimatePayload{DiskCleanupAvailability::Limited, 5, 6, 7}};
    EXPECT_EQ(decode_response(encode_response(response)), response);
}

// A progress message has the response's form, with its own payload kind, read as strictly.
TEST(DiskCleanupHelperWire, ProgressMessagesTakeTheResponsesForm) {
    // The apostrophes only group digits in the source; the wire carries 2380000.
    const HelperResponse told{std::string(protocol_value), lower_token, ProgressPayload{2'380'000, 1'200'000, 0, 0}};
    const auto encoded = encode_response(told);
    EXPECT_EQ(encoded, R"({"protocol":"quillfern-disk-cleanup-helper-v2","token":")" + lower_token +
                           R"(","payload":{"kind":"progress","bytes_expected":2380000,"released_bytes":1200000,"affected_item_count":0,"failed_item_count":0}})");
    EXPECT_EQ(decode_response(encoded), told);
    const std::string head = R"({"protocol":"quillfern-disk-cleanup-helper-v2","token":"t","payload":)";
    // One payload lacks failed_item_count, one borrows the execution payload's status, and one has
    // the wrong case in its kind.
    for (const std::string refused : {R"({"kind":"progress","bytes_expected":1,"released_bytes":1,"affected_item_count":0}})",
                                      R"({"kind":"progress","status":"partial","bytes_expected":1,"released_bytes":1,"affected_item_count":0,"failed_item_count":0}})",
                                      R"({"kind":"Progress","bytes_expected":1,"released_bytes":1,"affected_item_count":0,"failed_item_count":0}})"})
        EXPECT_FALSE(decode_response(head + refused)) << refused;
}

// The failure message names the first argument that is wrong, so each refused line has a single
// fault and must give that fault's own message.
TEST(DiskCleanupHelperWire, CommandLineChecksInOrder) {
    const std::string token(64, 'F');
    // Puts the program path and the helper switch in front, so a complete line has six arguments:
    // these two, then action, port, token and parent process identifier.
    auto line = [&](std::vector<std::string> rest) {
        std::vector<std::string> arguments{R"(C:\Program Files\Quillfern\quillfern.exe)", std::string(helper_switch)};
        arguments.insert(arguments.end(), rest.begin(), rest.end());
        return arguments;
    };
    struct Case {
        std::vector<std::string> arguments;
        const char* failure;  // null: valid
    };
    // Ports run from 1 to 65535 and process identifiers from 1 to 4294967295, and both limits are
    // tried from each side. A leading plus sign is accepted, a leading space or minus sign is not.
    // The token ending in \xc3\xa9 is 62 + 2 = 64 bytes long, so its length is right and only the
    // check for hexadecimal digits can refuse it.
    const std::vector<Case> cases{
        {line({"estimate", "+5000", token, "1"}), nullptr},
        {line({"execute", "65535", lower_token, "4294967295"}), nullptr},
        {line({"estimate", "5000", token}), "disk cleanup helper argument count is invalid"},
        {line({"estimate", "5000", token, "1", "extra"}), "disk cleanup helper argument count is invalid"},
        {line({"Estimate", "5000", token, "1"}), "disk cleanup helper action is invalid"},
        {line({"estimate", "0", token, "1"}), "disk cleanup helper response port is invalid"},
        {line({"estimate", "-5", token, "1"}), "disk cleanup helper response port is invalid"},
        {line({"estimate", "65536", token, "1"}), "disk cleanup helper response port is invalid"},
        {line({"estimate", "", token, "1"}), "disk cleanup helper response port is invalid"},
        {line({"estimate", " 5000", token, "1"}), "disk cleanup helper response port is invalid"},
        {line({"estimate", "5000", token + "0", "1"}), "disk cleanup helper response token is invalid"},
        {line({"estimate", "5000", std::string(63, 'a') + "g", "1"}), "disk cleanup helper response token is invalid"},
        {line({"estimate", "5000", std::string(62, 'a') + "\xc3\xa9", "1"}), "disk cleanup helper response token is invalid"},
        {line({"estimate", "5000", token, "0"}), "disk cleanup helper parent process identifier is invalid"},
        {line({"estimate", "5000", token, "4294967296"}), "disk cleanup helper parent process identifier is invalid"},
        {line({"estimate", "5000", token, "1\xff"}), "disk cleanup helper parent process identifier is invalid"},
    };
    for (const auto& c : cases) {
        auto parsed = parse_arguments(c.arguments);
        if (!c.failure) {
            // Argument 3 is the port, which tells the two valid lines apart in a failure report.
            EXPECT_TRUE(parsed) << c.arguments[3];
            continue;
        }
        ASSERT_FALSE(parsed) << c.failure;
        EXPECT_EQ(parsed.error().message, c.failure);
        EXPECT_EQ(parsed.error().kind, PlatformErrorKind::InvalidData);
    }
    // The parsed values must be the plain numbers, with the plus sign gone, and the token must
    // keep its upper case.
    auto parsed = parse_arguments(line({"execute", "+5000", token, "+42"}));
    ASSERT_TRUE(parsed);
    EXPECT_EQ(parsed->action, HelperAction::Execute);
    EXPECT_EQ(parsed->response_port, 5000);
    EXPECT_EQ(parsed->response_token, token);
    EXPECT_EQ(parsed->parent_process_id, 42u);
}

// A generated token is 64 lowercase hexadecimal digits, and two calls in a row must not give the
// same one.
TEST(DiskCleanupHelperWire, TokensAndTheEventNamesDerivedFromThem) {
    auto token = quillfern::core::shared::generate_secret_token();
    ASSERT_TRUE(token);
    EXPECT_EQ(token->size(), 64u);
    EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(*quillfern::core::shared::generate_secret_token(), *token);
    // Golden vectors: b3sum --derive-key "quillfern disk-cleanup-helper event v2" of the token text.
    EXPECT_EQ(event_name("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"),
              "Local\\Quillfern-DiskCleanup-9115c06fdd3a7897496ded640fc1f38b8eef178336ca5799a06f8ccdd45b6a37");
    // This token is the uppercase form of the one above and gives a different name: the name is
    // derived from the token's text, not from the bytes that its digits denote.
    EXPECT_EQ(event_name(upper_token), "Local\\Quillfern-DiskCleanup-1e20fae2d6fa2eb012710ab1a5b3c183be718e269b3d58b551a672aa9ce84fb8");
    // The fixed prefix has 28 characters and the derived part 64, which makes 92.
    EXPECT_EQ(event_name(*token).size(), 92u);
    // The name carries only the derived value and must not contain the token itself.
    EXPECT_EQ(event_name(*token).find(*token), std::string::npos);
}

// The mapping loses detail: eight kinds become two codes, so AccessDenied sent through the wire
// comes back as OperationFailed. Only InvalidData and OperationFailed survive the round trip.
TEST(DiskCleanupHelperWire, ErrorCodesBothWays) {
    for (auto kind : {PlatformErrorKind::InvalidData, PlatformErrorKind::InvalidPath})
        EXPECT_EQ(error_code_of(kind), HelperErrorCode::InvalidData);
    for (auto kind : {PlatformErrorKind::AccessDenied, PlatformErrorKind::UserCancelled, PlatformErrorKind::ItemChanged, PlatformErrorKind::Io,
                      PlatformErrorKind::OperationFailed, PlatformErrorKind::Unsupported})
        EXPECT_EQ(error_code_of(kind), HelperErrorCode::OperationFailed);
    EXPECT_EQ(error_kind_of(HelperErrorCode::InvalidData), PlatformErrorKind::InvalidData);
    EXPECT_EQ(error_kind_of(HelperErrorCode::OperationFailed), PlatformErrorKind::OperationFailed);
}

// Sends `bytes` over a fresh connection to a fresh listener and reads them as the parent does.
quillfern::core::shared::PlatformResult<HelperResponse> over_loopback(const std::string& bytes, std::string_view token,
                                                                      std::chrono::milliseconds pause = {}) {
    auto listener = win32::bind_loopback_listener();
    EXPECT_TRUE(listener);
    // The listener is bound without naming a port, so the port has to be asked for before the
    // client can connect.
    const auto port = *listener->local_port();
    // The client needs a thread of its own because accepting and reading happen on this one. It
    // captures locals by reference, so it has to be joined before this function returns.
    std::thread client([&] {
        auto connection = win32::connect_loopback(port, std::chrono::seconds(5));
        ASSERT_TRUE(connection);
        // The result of the single send is dropped: the tests judge what the reader answers, and a
        // reader that refuses an oversized response may close the connection before everything is
        // sent.
        if (pause.count() == 0) {
            (void)connection->send_all(std::as_bytes(std::span(bytes)));
            return;
        }
        for (const char c : bytes) {  // a trickle: one byte per pause
            // A failed send means that the reader has closed the connection, and it ends the
            // trickle early.
            if (!connection->send_all(std::as_bytes(std::span(&c, 1)))) return;
            std::this_thread::sleep_for(pause);
        }
    });
    auto accepted = listener->accept();
    EXPECT_TRUE(accepted && *accepted);
    // A trickle is cut off after 0.4 s; a whole answer has the protocol's 5 s.
    auto read = read_response(**accepted, token, pause.count() == 0 ? std::chrono::milliseconds(5'000) : std::chrono::milliseconds(400));
    // The connection is closed before the join. In the other order, the join would wait until a
    // trickling client had sent its whole text, long after the reader had given up.
    accepted->reset();
    client.join();
    return read;
}

// The limit counts the bytes on the connection and includes its last value: 16384 bytes pass and
// 16385 do not. Each way of failing has its own message, so the tests can tell size, form,
// correlation and time apart.
TEST(DiskCleanupHelperWire, ResponseSizeLimitAndCorrelationOnTheConnection) {
    const HelperResponse response{std::string(protocol_value), lower_token, ErrorPayload{HelperErrorCode::OperationFailed}};
    const std::string encoded = encode_response(response);
    // Padding with spaces reaches the exact limit without changing the meaning, since white space
    // after the object is allowed.
    const std::string exact = encoded + std::string(response_limit - encoded.size(), ' ');
    ASSERT_EQ(exact.size(), 16'384u);
    auto fits = over_loopback(exact, lower_token);
    ASSERT_TRUE(fits) << fits.error().message;
    EXPECT_EQ(*fits, response);
    auto too_large = over_loopback(exact + " ", lower_token);
    ASSERT_FALSE(too_large);
    EXPECT_EQ(too_large.error().message, "disk cleanup helper response is too large");
    EXPECT_EQ(too_large.error().kind, PlatformErrorKind::InvalidData);
    // The sender refuses what the reader would.
    HelperResponse oversized = response;
    // The token alone fills the limit, so the keys around it push the response over. No listener
    // is set up for port 1, so the size message also shows that the size is judged before any
    // connection is made.
    oversized.token = std::string(response_limit, 'a');
    EXPECT_EQ(send_response(1, oversized).error().message, "disk cleanup helper response is too large");

    // Tokens compare byte for byte: the parent's lowercase token does not match an uppercase echo.
    HelperResponse upper = response;
    // Same letters and length as lower_token, only in the other case.
    upper.token = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    EXPECT_EQ(over_loopback(encode_response(upper), lower_token).error().message, "disk cleanup helper response correlation failed");
    HelperResponse other_protocol = response;
    // The form is still right, so decoding succeeds and the protocol name is refused at the
    // correlation step.
    other_protocol.protocol = "quillfern-disk-cleanup-helper-v1";
    EXPECT_EQ(over_loopback(encode_response(other_protocol), lower_token).error().message, "disk cleanup helper response correlation failed");
    EXPECT_EQ(over_loopback("garbage", lower_token).error().message, "disk cleanup helper response is invalid");
    // One deadline for the whole response: a trickling client is cut off when it passes.
    auto trickle = over_loopback(encoded, lower_token, std::chrono::milliseconds(40));
    ASSERT_FALSE(trickle);
    EXPECT_EQ(trickle.error().message, "read disk cleanup helper response: TimedOut");
}

// The error numbers are the Windows codes: 183 for a name that already exists, 2 for one that is
// not found and 5 for access denied.
TEST(EmulatedNamedEvents, CreateOnceOpenSetWait) {
    quillfern::tests::SandboxMachine machine;
    auto events = win32::named_events();
    auto created = events->create_event("Local\\Test-1");
    ASSERT_TRUE(created);
    EXPECT_EQ(events->create_event("Local\\Test-1").error().windows_code, 183u);
    EXPECT_EQ(events->open_event("Local\\Test-2", win32::event_access::synchronize).error().windows_code, 2u);
    auto opened = events->open_event("Local\\Test-1", win32::event_access::synchronize);
    ASSERT_TRUE(opened);
    // A wait of 0 only polls; an event that is not set answers false, which is a result and not an
    // error.
    EXPECT_EQ((*opened)->wait(0), false);
    EXPECT_EQ((*opened)->set().error().windows_code, 5u);  // synchronise access only
    ASSERT_TRUE((*created)->set());
    // Set through one handle and seen through the other, so both refer to the same object. The
    // wait does not use up the signal: the waits that follow must still succeed.
    EXPECT_EQ((*opened)->wait(0), true);
    EXPECT_EQ((*created)->wait(1000), true);
    // The creator's handle gone, the name is free again while the opened handle still sees the object.
    created->reset();
    EXPECT_EQ((*opened)->wait(0), true);
    // Creating succeeds where it gave 183 before, although the opened handle still holds the old
    // object.
    EXPECT_TRUE(events->create_event("Local\\Test-1"));
    // No name text reaches the disk.
    for (const auto& entry : std::filesystem::directory_iterator(machine.document_path().string() + ".events"))
        EXPECT_EQ(entry.path().filename().string().find("Test"), std::string::npos);
}

// The refusal has to arrive as an ordinary error response that carries the token, so that the
// parent can correlate it. The uppercase token would show any change of case on the way.
TEST(DiskCleanupHelperProcess, AnUnelevatedHelperAnswersOperationFailedWithTheTokenUnchanged) {
    quillfern::tests::SandboxMachine machine;
    // The event is created under the name derived from the token that the helper is given, and it
    // is held until the test ends.
    auto event = win32::named_events()->create_event(event_name(upper_token));
    ASSERT_TRUE(event);
    // This process passes its own identifier as the parent, so the parent is certain to be
    // running.
    auto response = run_helper(HelperAction::Estimate, upper_token, static_cast<std::uint32_t>(::getpid()));
    EXPECT_EQ(response, (HelperResponse{std::string(protocol_value), upper_token, ErrorPayload{HelperErrorCode::OperationFailed}}));
}

}  // namespace

}  // namespace disk_cleanup_helper_protocol_test
