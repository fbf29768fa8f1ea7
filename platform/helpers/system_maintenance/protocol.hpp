#pragma once
// The maintenance helper's wire: the measurements of one privileged process run
// (PrivilegedProcessDiagnostics) and where a failed run broke off (PrivilegedProcessStage); the
// requests the application sends (ping, execute) and the events the helper answers with (ready,
// pong, progress, completed, failed), written as compact JSON objects with `type` first, framed as
// one line of at most 65,535 bytes plus a line feed, and read strictly: unknown, missing or
// repeated keys refuse a message (inside `diagnostics` unknown keys are ignored).
#include "core/maintenance/records.hpp"
#include "core/shared/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>

namespace quillfern::platform::system_maintenance_helper {

using core::maintenance::SystemMaintenanceProgress;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::shared::PlatformResult;

inline constexpr std::string_view protocol_name = "quillfern-system-maintenance-helper-v1";
inline constexpr std::string_view helper_switch = "--quillfern-system-maintenance-helper-v1";
inline constexpr std::size_t max_message_bytes = 65'535;      // encoded JSON, without its line feed
inline constexpr std::size_t max_line_read_bytes = 65'537;    // a read of this many bytes is too large
inline constexpr std::size_t reader_buffer_bytes = 8'192;
inline constexpr std::size_t max_nesting_depth = 128;

// ---- the diagnostics of a privileged process run ----------------------------------------------

enum class PrivilegedProcessStage : std::uint8_t { Preparation, Launch, Wait, ExitCodeRead, ProcessExit };

std::string_view stage_wire(PrivilegedProcessStage stage);  // "preparation", "launch", ...
std::string_view stage_log(PrivilegedProcessStage stage);   // "Preparation", "Launch", ...
std::optional<PrivilegedProcessStage> parse_stage(std::string_view wire);

inline constexpr std::uint32_t wait_failed_status = 0xFFFF'FFFFu;
inline constexpr std::uint32_t unread_exit_code = 0xFFFF'FFFFu;

struct PrivilegedProcessDiagnostics {
    std::uint32_t wait_status = 0;
    std::optional<std::uint32_t> wait_error_code;
    bool exit_code_read_succeeded = false;
    std::uint32_t exit_code = unread_exit_code;
    bool progress_channel_enabled = false;
    bool progress_channel_authenticated = false;
    bool progress_channel_failed = false;
    std::optional<std::int32_t> progress_channel_error_code;
    bool progress_channel_setup_failed = false;
    std::optional<std::int32_t> progress_channel_setup_error_code;
    std::uint32_t progress_rejected_connection_count = 0;
    std::uint32_t progress_event_count = 0;
    std::uint64_t elapsed_ms = 0;
    friend bool operator==(const PrivilegedProcessDiagnostics&, const PrivilegedProcessDiagnostics&) = default;
};

// All thirteen keys in order, absent values as null.
std::string diagnostics_json(const PrivilegedProcessDiagnostics& diagnostics);
// Reads one diagnostics object (unknown keys ignored, optional keys null or missing, the other
// ten required, no key twice); none when the text is refused.
std::optional<PrivilegedProcessDiagnostics> parse_diagnostics(std::string_view text);

// ---- messages -------------------------------------------------------------------------------------

enum class RequestType : std::uint8_t { Ping, Execute };

struct HelperRequest {
    RequestType type = RequestType::Ping;
    std::string protocol;
    std::string token;
    std::uint64_t request_id = 0;
    std::string task_id;  // Execute only
    friend bool operator==(const HelperRequest&, const HelperRequest&) = default;
};

struct ReadyEvent {
    std::string protocol;
    std::string token;
    friend bool operator==(const ReadyEvent&, const ReadyEvent&) = default;
};
struct PongEvent {
    std::string protocol;
    std::uint64_t request_id = 0;
    friend bool operator==(const PongEvent&, const PongEvent&) = default;
};
struct ProgressEvent {
    std::string protocol;
    std::uint64_t request_id = 0;
    SystemMaintenanceProgress progress;
    friend bool operator==(const ProgressEvent&, const ProgressEvent&) = default;
};
struct CompletedEvent {
    std::string protocol;
    std::uint64_t request_id = 0;
    bool requires_restart = false;
    PrivilegedProcessDiagnostics diagnostics;
    friend bool operator==(const CompletedEvent&, const CompletedEvent&) = default;
};
struct FailedEvent {
    std::string protocol;
    std::uint64_t request_id = 0;
    PlatformErrorKind error_code = PlatformErrorKind::OperationFailed;
    bool mutation_possible = false;
    std::string diagnostic_digest;
    PrivilegedProcessStage failure_stage = PrivilegedProcessStage::Preparation;
    std::optional<std::int32_t> native_error_code;
    std::optional<PrivilegedProcessDiagnostics> diagnostics;
    friend bool operator==(const FailedEvent&, const FailedEvent&) = default;
};

using HelperEvent = std::variant<ReadyEvent, PongEvent, ProgressEvent, CompletedEvent, FailedEvent>;

// Compact JSON, `type` first, every key of the variant (absent values as null).
std::string encode(const HelperRequest& request);
std::string encode(const HelperEvent& event);

// One received line, already trimmed: the message, or none when it is not a valid one.
std::optional<HelperRequest> parse_request(std::string_view text);
std::optional<HelperEvent> parse_event(std::string_view text);

// ---- framing ----------------------------------------------------------------------------------------

// Something bytes are written to in one piece; the error is the system's.
class MessageWriter {
public:
    virtual ~MessageWriter() = default;
    virtual std::expected<void, core::shared::IoError> write_all(std::span<const std::byte> bytes) = 0;
};

// Something bytes are read from: the count read (0 at the end of the stream) or the system's error.
class ByteSource {
public:
    virtual ~ByteSource() = default;
    virtual std::expected<std::size_t, core::shared::IoError> read_some(std::span<std::byte> buffer) = 0;
};

// The encoded message, checked against the size limit, then its line feed, in one write.
PlatformResult<void> send_text(MessageWriter& writer, std::string encoded);
PlatformResult<void> write_request(MessageWriter& writer, const HelperRequest& request);
PlatformResult<void> write_event(MessageWriter& writer, const HelperEvent& event);

// Reads lines through an 8,192-byte buffer. A line is everything up to and including the next
// line feed, at most 65,537 bytes.
class LineReader {
public:
    explicit LineReader(ByteSource& source) : source_(&source) {}

    // What one read gives: a line (trimmed at its end of all white space, the line feed included),
    // the end of the stream before any byte of a line, or a failure.
    enum class Status : std::uint8_t { Line, Closed, TooLarge, InvalidUtf8, ReadFailed, EndedEarly };
    struct Result {
        Status status = Status::Closed;
        std::string line;
        core::shared::IoError error{};
    };
    Result read_line();

private:
    ByteSource* source_;
    std::string buffer_;
    std::size_t start_ = 0;
};

// A received line as one side reads it (context "read system maintenance helper message" at the
// application, "... request" in the helper): the parsed message, or the failure. `closed` is set
// (and no error returned) when the stream ended before a line.
struct ReceivedRequest {
    bool closed = false;
    bool ended_by_peer = false;  // reset, aborted, broken or ended inside a line
    std::optional<HelperRequest> request;
};
PlatformResult<ReceivedRequest> receive_request(LineReader& reader);
// "system maintenance helper channel closed" (kind io) when the stream ends before a line.
PlatformResult<HelperEvent> read_event(LineReader& reader);

// The 64 lower-case hex digits of the BLAKE3 digest of a text.
std::string text_digest(std::string_view text);

}  // namespace quillfern::platform::system_maintenance_helper
