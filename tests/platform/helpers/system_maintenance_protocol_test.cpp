/*
 * Checks the text protocol spoken with the maintenance helper: diagnostics and messages are
 * encoded to JSON, compared with literal text, read back, and refused when malformed. Many
 * malformed inputs are made by replacing one piece of a good message, so a single change decides
 * the result. The framing tests work one layer lower, where a message is one line of at most
 * 65,535 bytes followed by a newline. There the channel is held in memory: the writer collects
 * bytes in a string, and the source hands out a string in pieces until it returns zero bytes for
 * the end. No socket or process takes part.
 */
#include "platform/helpers/system_maintenance/protocol.hpp"

#include <gtest/gtest.h>

#include <cstring>

namespace system_maintenance_protocol_test {

using namespace quillfern::platform::system_maintenance_helper;
using quillfern::core::maintenance::SystemMaintenancePhase;
using quillfern::core::maintenance::SystemMaintenanceProgress;
using quillfern::core::shared::IoError;
using quillfern::core::shared::PlatformErrorKind;

namespace {

// The exact text diagnostics_json writes for ended_normally(900). It serves as expected output, as
// input, and as the base that replaced() edits, so a change to a key or its order here must be
// carried into those edits too.
const std::string diagnostics_900 =
    R"({"waitStatus":0,"waitErrorCode":null,"exitCodeReadSucceeded":true,"exitCode":0,"progressChannelEnabled":false,)"
    R"("progressChannelAuthenticated":false,"progressChannelFailed":false,"progressChannelErrorCode":null,)"
    R"("progressChannelSetupFailed":false,"progressChannelSetupErrorCode":null,"progressRejectedConnectionCount":0,)"
    R"("progressEventCount":0,"elapsedMs":900})";

// Sets only what a normal end needs and leaves the other fields at their defaults. The literal
// text above therefore also pins those defaults: zero, false or null.
PrivilegedProcessDiagnostics ended_normally(std::uint64_t elapsed) {
    PrivilegedProcessDiagnostics d;
    d.exit_code_read_succeeded = true;
    d.exit_code = 0;
    d.elapsed_ms = elapsed;
    return d;
}

// Changes the first match only. A piece that is not found fails the test, because an edit that did
// nothing would let a check for an accepted variation pass on the unedited text.
std::string replaced(std::string text, std::string_view from, std::string_view to) {
    auto at = text.find(from);
    EXPECT_NE(at, std::string::npos) << from;
    if (at != std::string::npos) text.replace(at, from.size(), to);
    return text;
}

class MemoryWriter final : public MessageWriter {
public:
    std::string written;
    // Counts calls and not bytes, so a test can show that a message goes out in one write, or that
    // a refused one never reached the channel.
    int writes = 0;
    std::expected<void, IoError> write_all(std::span<const std::byte> bytes) override {
        ++writes;
        written.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
        return {};
    }
};

// Hands out its bytes in pieces of at most `piece` bytes, then the end of the stream.
class MemorySource final : public ByteSource {
public:
    explicit MemorySource(std::string bytes, std::size_t piece = 8192) : bytes_(std::move(bytes)), piece_(piece) {}
    // Copies the smallest of the buffer's room, the piece size and what is left. Ten bytes with a
    // piece size of 7 come out as 7, then 3, then 0, given a buffer of at least 7. The zero is the
    // end of the stream, not an error.
    std::expected<std::size_t, IoError> read_some(std::span<std::byte> buffer) override {
        const std::size_t n = std::min({buffer.size(), piece_, bytes_.size() - at_});
        std::memcpy(buffer.data(), bytes_.data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::string bytes_;
    std::size_t piece_;
    // Never passes bytes_.size(), because each read adds at most what is left. The unsigned
    // subtraction in read_some therefore cannot wrap around.
    std::size_t at_ = 0;
};

const std::string token(64, 'a');

}  // namespace

// Writing is exact and reading is lenient in two ways: an unknown key is ignored, and a nullable
// key that is missing reads as null. Types, ranges, repeated keys and required keys stay strict.
TEST(MaintenanceHelperDiagnostics, WrittenWithEveryKeyInOrderAndReadLeniently) {
    EXPECT_EQ(diagnostics_json(ended_normally(900)), diagnostics_900);
    EXPECT_EQ(parse_diagnostics(diagnostics_900), ended_normally(900));

    // The object is flat, so the first brace is the outer one and the extra key becomes its first
    // member.
    auto with_note = replaced(diagnostics_900, "{", R"({"note":"x",)");
    EXPECT_EQ(parse_diagnostics(with_note), ended_normally(900));
    EXPECT_EQ(parse_diagnostics(replaced(diagnostics_900, R"("progressChannelErrorCode":null,)", "")), ended_normally(900));

    // This error code may be negative, while waitErrorCode refuses -2 in the table below. The two
    // fields have different ranges and cannot share one reading rule.
    auto negative = parse_diagnostics(replaced(diagnostics_900, R"("progressChannelErrorCode":null)", R"("progressChannelErrorCode":-1)"));
    ASSERT_TRUE(negative);
    EXPECT_EQ(negative->progress_channel_error_code, -1);

    // Each pair turns the good text into one that must fail. 4294967296 is one above the largest
    // unsigned 32-bit number and 2147483648 one above the largest signed one. 1e2 is refused
    // although it equals 100, since only plain integers count.
    const std::vector<std::pair<std::string, std::string>> refused = {
        {R"(,"elapsedMs":900)", ""},
        {R"("exitCode":0)", R"("exitCode":-1)"},
        {R"("elapsedMs":900)", R"("elapsedMs":1.5)"},
        {R"("exitCode":0)", R"("exitCode":4294967296)"},
        {R"("waitStatus":0)", R"("waitStatus":1e2)"},
        {R"("exitCodeReadSucceeded":true)", R"("exitCodeReadSucceeded":1)"},
        {R"("waitStatus":0,)", R"("waitStatus":0,"waitStatus":0,)"},
        {R"("waitErrorCode":null)", R"("waitErrorCode":-2)"},
        {R"("progressChannelErrorCode":null)", R"("progressChannelErrorCode":2147483648)"},
    };
    for (const auto& [from, to] : refused) EXPECT_FALSE(parse_diagnostics(replaced(diagnostics_900, from, to))) << to;
    // Diagnostics must be an object; the array form is not read.
    EXPECT_FALSE(parse_diagnostics("[]"));
}

// A stage has two spellings, "launch" on the wire and "Launch" in the log. The parser takes only
// the wire form, so log text cannot be fed back as a message.
TEST(MaintenanceHelperDiagnostics, StagesAreReadByTheirWireTextOnly) {
    EXPECT_EQ(parse_stage("launch"), PrivilegedProcessStage::Launch);
    EXPECT_EQ(parse_stage("exitCodeRead"), PrivilegedProcessStage::ExitCodeRead);
    EXPECT_FALSE(parse_stage("Launch"));
    EXPECT_EQ(stage_log(PrivilegedProcessStage::ProcessExit), "ProcessExit");
}

// Literal texts pin the key order for each kind of message. encode gives the bare JSON, and
// write_event adds the newline that ends the line.
TEST(MaintenanceHelperProtocol, EventsAreWrittenCompactWithTypeFirst) {
    MemoryWriter writer;
    ASSERT_TRUE(write_event(writer, ProgressEvent{std::string(protocol_name), 2,
                                                  SystemMaintenanceProgress{SystemMaintenancePhase::CheckingSystemFiles, 2, 2, 40}}));
    EXPECT_EQ(writer.written,
              R"({"type":"progress","protocol":"quillfern-system-maintenance-helper-v1","requestId":2,"phase":"checkingSystemFiles","currentStep":2,"totalSteps":2,"percent":40})"
              "\n");
    // The JSON and its newline leave in one call, so the line is not split over two writes.
    EXPECT_EQ(writer.writes, 1);

    // Steps and percent that are not known are written as null, so a progress event has the same
    // keys every time.
    EXPECT_EQ(encode(ProgressEvent{"p", 3, SystemMaintenanceProgress{SystemMaintenancePhase::Verifying, {}, {}, {}}}),
              R"({"type":"progress","protocol":"p","requestId":3,"phase":"verifying","currentStep":null,"totalSteps":null,"percent":null})");
    EXPECT_EQ(encode(FailedEvent{"p", 4, PlatformErrorKind::OperationFailed, false, std::string(64, 'c'), PrivilegedProcessStage::Launch, 740,
                                 std::nullopt}),
              R"({"type":"failed","protocol":"p","requestId":4,"errorCode":"operationFailed","mutationPossible":false,"diagnosticDigest":")" +
                  std::string(64, 'c') + R"(","failureStage":"launch","nativeErrorCode":740,"diagnostics":null})");
    EXPECT_EQ(encode(HelperRequest{RequestType::Execute, "p", token, 5, "windows.maintenance.time-sync"}),
              R"({"type":"execute","protocol":"p","token":")" + token + R"(","requestId":5,"taskId":"windows.maintenance.time-sync"})");
    // The quotation mark in the token comes out escaped; unescaped it would end the JSON string
    // early.
    EXPECT_EQ(encode(ReadyEvent{"p", "t\"x"}), R"({"type":"ready","protocol":"p","token":"t\"x"})");
}

TEST(MaintenanceHelperProtocol, EveryMessageReadsBackAsWritten) {
    // The optional codes get values here because a missing nullable key reads as null. With the
    // defaults, a writer that dropped one of these keys would still pass the round trip.
    PrivilegedProcessDiagnostics failed_run = ended_normally(12);
    failed_run.exit_code = 1;
    failed_run.wait_error_code = 6;
    failed_run.progress_channel_setup_failed = true;
    failed_run.progress_channel_setup_error_code = 10048;
    const std::vector<HelperEvent> events = {
        ReadyEvent{std::string(protocol_name), token},
        PongEvent{std::string(protocol_name), 7},
        ProgressEvent{std::string(protocol_name), 8, SystemMaintenanceProgress{SystemMaintenancePhase::RepairingComponentImage, 1, 2, {}}},
        CompletedEvent{std::string(protocol_name), 9, true, ended_normally(900)},
        FailedEvent{std::string(protocol_name), 10, PlatformErrorKind::AccessDenied, true, std::string(64, 'd'),
                    PrivilegedProcessStage::ProcessExit, std::nullopt, failed_run},
    };
    for (const auto& event : events) EXPECT_EQ(parse_event(encode(event)), event) << encode(event);
    const HelperRequest ping{RequestType::Ping, std::string(protocol_name), token, 1, {}};
    EXPECT_EQ(parse_request(encode(ping)), ping);
}

// Message level and diagnostics level follow different rules. An unknown key in a message is
// refused, while one inside its nested diagnostics is ignored. Key order and JSON white space
// around the document do not matter.
TEST(MaintenanceHelperProtocol, MessagesAreReadStrictly) {
    const std::string ping = R"({"type":"ping","protocol":"p","token":"t","requestId":1})";
    const std::string completed =
        R"({"type":"completed","protocol":"p","requestId":1,"requiresRestart":false,"diagnostics":)" + diagnostics_900 + "}";
    const std::string failed =
        R"({"type":"failed","protocol":"p","requestId":1,"errorCode":"io","mutationPossible":false,"diagnosticDigest":"d","failureStage":"wait","nativeErrorCode":null,"diagnostics":null})";
    // Accepted variations.
    EXPECT_TRUE(parse_request(R"({"requestId":1,"token":"t","protocol":"p","type":"ping"})"));
    EXPECT_TRUE(parse_request(" \t" + ping + "\r\n "));
    EXPECT_TRUE(parse_event(replaced(completed, R"("progressEventCount":0,)", R"("progressEventCount":0,"extra":1,)")));
    // Only the phase is given, and the result equals a default progress value. The absent numbers
    // read as empty, and "preparing" is the phase a default value has.
    auto short_progress = parse_event(R"({"type":"progress","protocol":"p","requestId":2,"phase":"preparing"})");
    ASSERT_TRUE(short_progress);
    EXPECT_EQ(std::get<ProgressEvent>(*short_progress).progress, SystemMaintenanceProgress{});
    // Both nullable keys of a failed event may be missing. Its other keys are required, as the
    // refused list shows for the stage and the digest.
    auto short_failed = parse_event(replaced(replaced(failed, R"(,"nativeErrorCode":null)", ""), R"(,"diagnostics":null)", ""));
    ASSERT_TRUE(short_failed);
    EXPECT_FALSE(std::get<FailedEvent>(*short_failed).diagnostics);

    // 18446744073709551616 is two to the power of 64, one more than an unsigned 64-bit id can
    // hold, and 1.0 is refused for not being written as an integer. The bytes C2 A0 are a no-break
    // space, which is not JSON white space. An execute request without a task id is incomplete,
    // and the last text is 129 arrays deep.
    const std::vector<std::string> refused_requests = {
        replaced(ping, R"("requestId":1)", R"("requestId":1,"extra":1)"),
        replaced(ping, R"("requestId":1)", R"("requestId":-1)"),
        replaced(ping, R"("requestId":1)", R"("requestId":1.0)"),
        replaced(ping, R"("requestId":1)", R"("requestId":18446744073709551616)"),
        replaced(ping, R"("token":"t",)", R"("token":"t","token":"t",)"),
        replaced(ping, R"("token":"t",)", ""),
        replaced(ping, "ping", "shutdown"),
        replaced(ping, R"("type":"ping",)", ""),
        ping + " x",
        ping + ping,
        "\xC2\xA0" + ping,
        std::string(R"({"type":"execute","protocol":"p","token":"t","requestId":1})"),
        std::string(R"({"type":"ping","protocol":"p","token":1,"requestId":1})"),
        std::string(129, '[') + std::string(129, ']'),
    };
    for (const auto& text : refused_requests) EXPECT_FALSE(parse_request(text)) << text;

    // A completed event needs real diagnostics: leaving them out, null and a missing elapsedMs all
    // fail, although a failed event may do without them. A percent of 256 is one more than eight
    // bits hold.
    const std::vector<std::string> refused_events = {
        replaced(completed, R"(,"diagnostics":)" + diagnostics_900, ""),
        replaced(completed, diagnostics_900, "null"),
        replaced(completed, R"(,"elapsedMs":900)", ""),
        replaced(failed, R"(,"failureStage":"wait")", ""),
        replaced(failed, R"(,"diagnosticDigest":"d")", ""),
        replaced(failed, R"("errorCode":"io")", R"("errorCode":"Io")"),
        replaced(failed, R"("nativeErrorCode":null)", R"("nativeErrorCode":2147483648)"),
        std::string(R"({"type":"progress","protocol":"p","requestId":2,"phase":"preparing","percent":256})"),
        std::string(R"({"type":"progress","protocol":"p","requestId":2,"phase":"Preparing"})"),
        std::string(R"({"type":"pong","protocol":"p","requestId":2,"token":"t"})"),
    };
    for (const auto& text : refused_events) EXPECT_FALSE(parse_event(text)) << text;
}

// The limit counts the newline. A text of 65,535 bytes goes out as 65,536, and one byte more is
// refused before anything is written, so the channel is not left with half a line.
TEST(MaintenanceHelperFraming, SendingChecksTheSizeBeforeWriting) {
    for (const std::size_t size : {std::size_t{65'535}, std::size_t{65'536}}) {
        MemoryWriter writer;
        auto sent = send_text(writer, std::string(size, 'x'));
        if (size == 65'535) {
            ASSERT_TRUE(sent);
            EXPECT_EQ(writer.written.size(), 65'536u);
            EXPECT_EQ(writer.written.back(), '\n');
        } else {
            ASSERT_FALSE(sent);
            EXPECT_EQ(sent.error().message, "system maintenance helper message is too large");
            EXPECT_EQ(sent.error().kind, PlatformErrorKind::InvalidData);
            EXPECT_EQ(writer.writes, 0);
        }
    }
}

// The byte 0xFF makes the task id invalid UTF-8, which cannot be put into JSON text. The failure
// comes back as an error, and the writer is not called at all.
TEST(MaintenanceHelperFraming, AMessageThatCannotBeEncodedIsNotSent) {
    MemoryWriter writer;
    auto sent = write_request(writer, HelperRequest{RequestType::Execute, "p", token, 1, "task\xFF"});
    ASSERT_FALSE(sent);
    EXPECT_EQ(sent.error().message, "serialize system maintenance helper message failed");
    EXPECT_EQ(sent.error().kind, PlatformErrorKind::InvalidData);
    EXPECT_EQ(writer.writes, 0);
}

TEST(MaintenanceHelperFraming, ReceivingFramesTrimsAndRefuses) {
    const std::string pong = R"({"type":"pong","protocol":"p","requestId":1})";
    // Lines split across reads, trailing white space (a no-break space too), then the end.
    MemorySource source(pong + "\r\n" + pong + " \xC2\xA0\t\n", 7);
    // The first line takes 46 bytes with its line end. In reads of 7 bytes the seventh holds its
    // last 4 bytes and the first 3 of the next line, which the reader has to keep for the next
    // call.
    LineReader reader(source);
    EXPECT_TRUE(read_event(reader));
    EXPECT_TRUE(read_event(reader));
    // For read_event a closed channel is an Io error, because its caller is waiting for an answer.
    // receive_request treats the same end as a normal result, as the last check shows.
    auto closed = read_event(reader);
    ASSERT_FALSE(closed);
    EXPECT_EQ(closed.error().message, "system maintenance helper channel closed");
    EXPECT_EQ(closed.error().kind, PlatformErrorKind::Io);

    struct Case {
        std::size_t json_bytes;
        bool too_large;
    };
    // The limit matches the sending side: 65,535 bytes before the newline are read, 65,536 are
    // not. A second good line follows each one, so the reader has to find the line end and cannot
    // rely on the end of the stream.
    for (const Case c : {Case{65'535, false}, Case{65'536, true}, Case{65'537, true}}) {
        // A valid event padded with spaces inside the object to the wanted size.
        std::string line = pong;
        // Position 1 is just after the opening brace, where white space is legal JSON and is not
        // trimmed with the line end. For 65,535 bytes this adds 65,491 spaces to the 44 of the
        // event.
        line.insert(1, std::string(c.json_bytes - pong.size(), ' '));
        MemorySource big(line + "\n" + pong + "\n");
        LineReader big_reader(big);
        auto read = read_event(big_reader);
        EXPECT_EQ(!read, c.too_large) << c.json_bytes;
        if (!read) {
            EXPECT_EQ(read.error().message, "system maintenance helper message is too large");
        }
    }

    // Bytes that are not UTF-8 are reported as a failed read, before the question of whether the
    // message is valid arises. The next case is proper JSON with keys missing and gets the other
    // message.
    MemorySource bad_utf8("{\"type\":\"pong\xFF\"}\n");
    LineReader bad_reader(bad_utf8);
    auto bad = read_event(bad_reader);
    ASSERT_FALSE(bad);
    EXPECT_EQ(bad.error().message, "read system maintenance helper message: InvalidData");
    EXPECT_EQ(bad.error().kind, PlatformErrorKind::InvalidData);

    MemorySource invalid("{\"type\":\"pong\"}\n");
    LineReader invalid_reader(invalid);
    EXPECT_EQ(read_event(invalid_reader).error().message, "system maintenance helper message is invalid");

    // In the helper, the end of the stream (inside a line too) ends the conversation.
    MemorySource partial(pong.substr(0, 10));
    LineReader partial_reader(partial);
    // Ten bytes without a newline are no request. The call still succeeds, with closed set, so a
    // helper can end its loop without treating the parent's departure as a failure.
    auto ended = receive_request(partial_reader);
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->closed);
}

}  // namespace system_maintenance_protocol_test
