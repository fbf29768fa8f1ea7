/*
 * Turns maintenance requests and events into single lines of JSON and back. Going out, a message
 * is encoded, then send_text checks its size, adds the line feed and writes it in one call. Coming
 * in, LineReader cuts a line from the byte stream, StrictBuilder parses it, and Fields and
 * diagnostics_of test keys, types and ranges before a message is built. Writers and readers share
 * key names and enum texts, so both must change in step. LineReader keeps leftover bytes between
 * calls, so a connection needs the same reader throughout.
 */
#include "platform/helpers/system_maintenance/protocol.hpp"

#include "core/shared/digest.hpp"
#include "core/shared/unicode.hpp"
#include "core/shared/wire_enum.hpp"

#include <nlohmann/json.hpp>

#include <array>
#include <limits>
#include <vector>

namespace quillfern::platform::system_maintenance_helper {

namespace {

using nlohmann::json;
using core::maintenance::SystemMaintenancePhase;

// Indexed by the stage's numeric value, so the order must follow the enum and the two tables must
// line up. parse_stage maps a position back: "wait" at index 2 gives the stage with value 2.
constexpr std::array<std::string_view, 5> stage_wires{"preparation", "launch", "wait", "exitCodeRead", "processExit"};
constexpr std::array<std::string_view, 5> stage_logs{"Preparation", "Launch", "Wait", "ExitCodeRead", "ProcessExit"};

// ---- strict reading ---------------------------------------------------------------------------

// Builds the value like the DOM parser, but refuses a key given twice in one object and nesting
// deeper than the limit (a refusal stops the parse).
class StrictBuilder final : public nlohmann::json_sax<json> {
public:
    // Holds a partial tree when the parse was refused, so parse_strict hands it out only after
    // both of its checks.
    json root;
    bool refused = false;

    bool null() override { return put(json(nullptr)); }
    bool boolean(bool value) override { return put(json(value)); }
    bool number_integer(number_integer_t value) override { return put(json(value)); }
    bool number_unsigned(number_unsigned_t value) override { return put(json(value)); }
    // A number with a fraction or exponent arrives here, and so does an integer too large for 64
    // bits. It is stored as a float and turned down later by unsigned_of and signed32_of wherever
    // an integer is expected.
    bool number_float(number_float_t value, const string_t&) override { return put(json(value)); }
    bool string(string_t& value) override { return put(json(std::move(value))); }
    bool binary(binary_t&) override { return refuse(); }
    bool start_object(std::size_t) override { return open(json::object()); }
    bool end_object() override { return close(); }
    bool start_array(std::size_t) override { return open(json::array()); }
    bool end_array() override { return close(); }
    bool key(string_t& value) override {
        json& object = *stack_.back();
        // In {"a":1,"a":2} the first value is already stored when the second key arrives, so
        // contains finds it. Without this test the later value would silently replace the earlier
        // one in place().
        if (object.contains(value)) return refuse();
        pending_key_ = std::move(value);
        return true;
    }
    bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override { return refuse(); }

private:
    // The open containers from the root to the innermost. The pointers stay valid because only the
    // innermost container grows: a parent gets its next element after the child has been closed
    // and popped, so no reallocation can move an open child.
    std::vector<json*> stack_;
    std::string pending_key_;

    bool refuse() {
        refused = true;
        return false;
    }
    // Stores the value as the root, at the end of the open array, or under the pending key. The
    // key is used up as soon as a nested object opens, so inner keys may overwrite it: in
    // {"a":{"b":1}} the inner object is already stored under "a" when "b" is read.
    json* place(json value) {
        if (stack_.empty()) {
            root = std::move(value);
            return &root;
        }
        json& parent = *stack_.back();
        if (parent.is_array()) {
            parent.push_back(std::move(value));
            return &parent.back();
        }
        auto& slot = parent[pending_key_];
        slot = std::move(value);
        return &slot;
    }
    bool put(json value) {
        place(std::move(value));
        return true;
    }
    bool open(json value) {
        // Counts the containers already open, so max_nesting_depth of them may be open at once,
        // and the next one is refused before it is stored.
        if (stack_.size() >= max_nesting_depth) return refuse();
        stack_.push_back(place(std::move(value)));
        return true;
    }
    bool close() {
        stack_.pop_back();
        return true;
    }
};

std::optional<json> parse_strict(std::string_view text) {
    StrictBuilder builder;
    // The last two arguments make the parse fail on anything but white space after the value, and
    // on comments.
    const bool ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, true, false);
    if (!ok || builder.refused) return std::nullopt;
    return std::move(builder.root);
}

// The parser holds an integer without a minus sign as unsigned, so -1, 1.0 and "5" all fail the
// first test. For an 8-bit target 255 passes, while 256 gives none instead of wrapping to 0.
template <typename T>
std::optional<T> unsigned_of(const json& value) {
    if (!value.is_number_unsigned()) return std::nullopt;
    const auto number = value.get<std::uint64_t>();
    if (number > std::numeric_limits<T>::max()) return std::nullopt;
    return static_cast<T>(number);
}

// The unsigned case must come first, because is_number_integer is true for both kinds and
// 18446744073709551615 read as a signed value would come out as -1 and pass. With this order
// 2147483647 and -2147483648 pass, and 2147483648 gives none.
std::optional<std::int32_t> signed32_of(const json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int32_t>::max())) return std::nullopt;
        return static_cast<std::int32_t>(number);
    }
    if (value.is_number_integer()) {
        const auto number = value.get<std::int64_t>();
        if (number < std::numeric_limits<std::int32_t>::min() || number > std::numeric_limits<std::int32_t>::max())
            return std::nullopt;
        return static_cast<std::int32_t>(number);
    }
    return std::nullopt;
}

// The keys of one message: each known key is required unless nullable; others refuse the message.
class Fields {
public:
    // "type" is let through unlisted, because the caller has already read it to choose the list.
    // The object is kept by reference and the returned pointers lead into it, so the parsed value
    // must outlive this reader.
    Fields(const json& object, std::initializer_list<std::string_view> known) : object_(object) {
        for (auto it = object.begin(); it != object.end(); ++it) {
            bool found = it.key() == "type";
            for (auto name : known) found = found || it.key() == name;
            if (!found) valid_ = false;
        }
    }
    bool valid() const { return valid_; }

    // A required key's value, or null when missing (and marks the message invalid).
    const json* required(std::string_view name) {
        auto it = object_.find(std::string(name));
        if (it == object_.end()) {
            valid_ = false;
            return nullptr;
        }
        return &*it;
    }
    // A nullable key: none when missing or null.
    const json* nullable(std::string_view name) const {
        auto it = object_.find(std::string(name));
        if (it == object_.end() || it->is_null()) return nullptr;
        return &*it;
    }
    // A failure shows in two ways: an empty result and a cleared valid_. The parsers read all
    // their fields, ask valid() once and only then dereference, so a reader for a required key
    // must clear the flag on every failure or an empty optional would be dereferenced.
    std::optional<std::string> text(std::string_view name) {
        const json* value = required(name);
        if (!value || !value->is_string()) return fail<std::string>();
        return value->get<std::string>();
    }
    std::optional<bool> boolean(std::string_view name) {
        const json* value = required(name);
        if (!value || !value->is_boolean()) return fail<bool>();
        return value->get<bool>();
    }
    template <typename T>
    std::optional<T> number(std::string_view name) {
        const json* value = required(name);
        if (!value) return std::nullopt;
        auto number = unsigned_of<T>(*value);
        if (!number) valid_ = false;
        return number;
    }
    // An empty result has two meanings. A missing or null key leaves the message valid, while a
    // present value of the wrong kind or range refuses it: for an 8-bit field null gives none, and
    // 300 spoils the whole message.
    template <typename T>
    std::optional<T> optional_number(std::string_view name) {
        const json* value = nullable(name);
        if (!value) return std::nullopt;
        auto number = unsigned_of<T>(*value);
        if (!number) valid_ = false;
        return number;
    }
    std::optional<std::int32_t> optional_signed(std::string_view name) {
        const json* value = nullable(name);
        if (!value) return std::nullopt;
        auto number = signed32_of(*value);
        if (!number) valid_ = false;
        return number;
    }
    template <typename T>
    std::optional<T> fail() {
        valid_ = false;
        return std::nullopt;
    }

private:
    const json& object_;
    bool valid_ = true;
};

// Reads the nested diagnostics object. Faults in required fields are gathered in `valid` and
// judged at the end, so the 0 or false put in their place never leaves this function; a bad
// optional value returns at once. Unlike Fields, it passes over keys it does not know.
std::optional<PrivilegedProcessDiagnostics> diagnostics_of(const json& value) {
    if (!value.is_object()) return std::nullopt;
    bool valid = true;
    auto required = [&](const char* name) -> const json* {
        auto it = value.find(name);
        if (it == value.end()) {
            valid = false;
            return nullptr;
        }
        return &*it;
    };
    auto u32 = [&](const char* name) -> std::uint32_t {
        const json* field = required(name);
        auto number = field ? unsigned_of<std::uint32_t>(*field) : std::nullopt;
        if (!number) valid = false;
        return number.value_or(0);
    };
    auto flag = [&](const char* name) -> bool {
        const json* field = required(name);
        if (!field || !field->is_boolean()) {
            valid = false;
            return false;
        }
        return field->get<bool>();
    };
    auto optional_field = [&](const char* name) -> const json* {
        auto it = value.find(name);
        return it == value.end() || it->is_null() ? nullptr : &*it;
    };
    PrivilegedProcessDiagnostics out;
    out.wait_status = u32("waitStatus");
    if (const json* field = optional_field("waitErrorCode")) {
        auto number = unsigned_of<std::uint32_t>(*field);
        if (!number) return std::nullopt;
        out.wait_error_code = number;
    }
    out.exit_code_read_succeeded = flag("exitCodeReadSucceeded");
    out.exit_code = u32("exitCode");
    out.progress_channel_enabled = flag("progressChannelEnabled");
    out.progress_channel_authenticated = flag("progressChannelAuthenticated");
    out.progress_channel_failed = flag("progressChannelFailed");
    if (const json* field = optional_field("progressChannelErrorCode")) {
        auto number = signed32_of(*field);
        if (!number) return std::nullopt;
        out.progress_channel_error_code = number;
    }
    out.progress_channel_setup_failed = flag("progressChannelSetupFailed");
    if (const json* field = optional_field("progressChannelSetupErrorCode")) {
        auto number = signed32_of(*field);
        if (!number) return std::nullopt;
        out.progress_channel_setup_error_code = number;
    }
    out.progress_rejected_connection_count = u32("progressRejectedConnectionCount");
    out.progress_event_count = u32("progressEventCount");
    // Read as 64 bits, apart from the u32 helper, whose limit of 4294967295 ms is reached after
    // about 49.7 days.
    const json* elapsed = required("elapsedMs");
    auto elapsed_ms = elapsed ? unsigned_of<std::uint64_t>(*elapsed) : std::nullopt;
    if (!elapsed_ms) return std::nullopt;
    out.elapsed_ms = *elapsed_ms;
    if (!valid) return std::nullopt;
    return out;
}

// Takes a pointer so that the result of Fields::required can be passed straight in; a missing key
// and a value that is not text both give none.
template <typename E>
std::optional<E> wire_enum_of(const json* value) {
    if (!value || !value->is_string()) return std::nullopt;
    return core::shared::from_wire_name<E>(value->get_ref<const std::string&>());
}

// ---- writing -----------------------------------------------------------------------------------------

// The text without the white space at its end (line feed, carriage return, spaces, no-break
// spaces and the other Unicode white-space characters).
std::string trim_end(std::string_view text) {
    // The trimmed view has lost white space at both ends but still points into the text, so its
    // offset brings the leading part back. For "  ab" followed by a space and a line feed, offset
    // 2 plus size 2 keeps the first 4 characters, "  ab".
    const auto trimmed = core::shared::unicode::trim_white_space(text);
    if (trimmed.empty()) return {};
    return std::string(text.substr(0, static_cast<std::size_t>(trimmed.data() - text.data()) + trimmed.size()));
}

// A line feed inside the text is written as an escape, so the only raw one in a message is the one
// that ends it. The strict handler throws on invalid UTF-8, which encode_and_send catches.
std::string json_string(std::string_view text) { return json(std::string(text)).dump(-1, ' ', false, json::error_handler_t::strict); }

template <typename T>
std::string number_or_null(const std::optional<T>& value) {
    return value ? std::to_string(*value) : std::string("null");
}

std::string u8_or_null(const std::optional<std::uint8_t>& value) {
    return value ? std::to_string(static_cast<unsigned>(*value)) : std::string("null");
}

// Leaves the object open: the caller appends its fields, each with a leading comma, and the
// closing brace.
std::string head(std::string_view type, std::string_view protocol) {
    return "{\"type\":" + json_string(type) + ",\"protocol\":" + json_string(protocol);
}

}  // namespace

std::string_view stage_wire(PrivilegedProcessStage stage) { return stage_wires[static_cast<std::size_t>(stage)]; }
std::string_view stage_log(PrivilegedProcessStage stage) { return stage_logs[static_cast<std::size_t>(stage)]; }
// The match is exact, so the spellings in stage_logs, such as "Wait", are not accepted.
std::optional<PrivilegedProcessStage> parse_stage(std::string_view wire) {
    for (std::size_t i = 0; i < stage_wires.size(); ++i)
        if (stage_wires[i] == wire) return static_cast<PrivilegedProcessStage>(i);
    return std::nullopt;
}

// Absent codes are written as null and no key is left out. The key names must match those in
// diagnostics_of: a changed required name makes the reader refuse the object, but a changed
// optional one would go unnoticed and read as absent.
std::string diagnostics_json(const PrivilegedProcessDiagnostics& d) {
    auto flag = [](bool value) { return value ? std::string("true") : std::string("false"); };
    return "{\"waitStatus\":" + std::to_string(d.wait_status) + ",\"waitErrorCode\":" + number_or_null(d.wait_error_code) +
           ",\"exitCodeReadSucceeded\":" + flag(d.exit_code_read_succeeded) + ",\"exitCode\":" + std::to_string(d.exit_code) +
           ",\"progressChannelEnabled\":" + flag(d.progress_channel_enabled) +
           ",\"progressChannelAuthenticated\":" + flag(d.progress_channel_authenticated) +
           ",\"progressChannelFailed\":" + flag(d.progress_channel_failed) +
           ",\"progressChannelErrorCode\":" + number_or_null(d.progress_channel_error_code) +
           ",\"progressChannelSetupFailed\":" + flag(d.progress_channel_setup_failed) +
           ",\"progressChannelSetupErrorCode\":" + number_or_null(d.progress_channel_setup_error_code) +
           ",\"progressRejectedConnectionCount\":" + std::to_string(d.progress_rejected_connection_count) +
           ",\"progressEventCount\":" + std::to_string(d.progress_event_count) +
           ",\"elapsedMs\":" + std::to_string(d.elapsed_ms) + "}";
}

std::optional<PrivilegedProcessDiagnostics> parse_diagnostics(std::string_view text) {
    auto value = parse_strict(text);
    if (!value) return std::nullopt;
    // Valid JSON that is not an object, such as [], passes the parse and is turned down by
    // diagnostics_of.
    return diagnostics_of(*value);
}

std::string encode(const HelperRequest& request) {
    std::string out = head(request.type == RequestType::Ping ? "ping" : "execute", request.protocol) +
                      ",\"token\":" + json_string(request.token) + ",\"requestId\":" + std::to_string(request.request_id);
    // Written for execute alone, because parse_request refuses a ping that carries this key.
    if (request.type == RequestType::Execute) out += ",\"taskId\":" + json_string(request.task_id);
    return out + "}";
}

// visit picks the overload for the event held. A new event type needs an overload here and a
// branch in parse_event; the compiler notices only when the overload is missing.
std::string encode(const HelperEvent& event) {
    struct Writer {
        std::string operator()(const ReadyEvent& e) const { return head("ready", e.protocol) + ",\"token\":" + json_string(e.token) + "}"; }
        std::string operator()(const PongEvent& e) const {
            return head("pong", e.protocol) + ",\"requestId\":" + std::to_string(e.request_id) + "}";
        }
        std::string operator()(const ProgressEvent& e) const {
            return head("progress", e.protocol) + ",\"requestId\":" + std::to_string(e.request_id) +
                   ",\"phase\":" + json_string(core::shared::wire_name(e.progress.phase)) +
                   ",\"currentStep\":" + u8_or_null(e.progress.current_step) +
                   ",\"totalSteps\":" + u8_or_null(e.progress.total_steps) + ",\"percent\":" + u8_or_null(e.progress.percent) +
                   "}";
        }
        std::string operator()(const CompletedEvent& e) const {
            return head("completed", e.protocol) + ",\"requestId\":" + std::to_string(e.request_id) +
                   ",\"requiresRestart\":" + (e.requires_restart ? "true" : "false") +
                   ",\"diagnostics\":" + diagnostics_json(e.diagnostics) + "}";
        }
        // The diagnostics are inserted as ready JSON; passing them through json_string would send
        // them as one quoted text that diagnostics_of refuses. Here they may be null, while a
        // completed event has to carry them.
        std::string operator()(const FailedEvent& e) const {
            return head("failed", e.protocol) + ",\"requestId\":" + std::to_string(e.request_id) +
                   ",\"errorCode\":" + json_string(core::shared::platform_error_kind_wire(e.error_code)) +
                   ",\"mutationPossible\":" + (e.mutation_possible ? "true" : "false") +
                   ",\"diagnosticDigest\":" + json_string(e.diagnostic_digest) +
                   ",\"failureStage\":" + json_string(stage_wire(e.failure_stage)) +
                   ",\"nativeErrorCode\":" + number_or_null(e.native_error_code) +
                   ",\"diagnostics\":" + (e.diagnostics ? diagnostics_json(*e.diagnostics) : std::string("null")) + "}";
        }
    };
    return std::visit(Writer{}, event);
}

// The type is read before the rest because it decides which keys are allowed. Protocol and token
// are only taken as text here; comparing them with the expected values is left to
// authorize_request.
std::optional<HelperRequest> parse_request(std::string_view text) {
    auto value = parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto type = value->find("type");
    if (type == value->end() || !type->is_string()) return std::nullopt;
    HelperRequest request;
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "ping") request.type = RequestType::Ping;
    else if (name == "execute") request.type = RequestType::Execute;
    else return std::nullopt;
    // The lists differ only in taskId, so an execute without it and a ping with it are both
    // refused.
    Fields fields = request.type == RequestType::Ping ? Fields(*value, {"protocol", "token", "requestId"})
                                                      : Fields(*value, {"protocol", "token", "requestId", "taskId"});
    auto protocol = fields.text("protocol");
    auto token = fields.text("token");
    auto id = fields.number<std::uint64_t>("requestId");
    std::optional<std::string> task;
    if (request.type == RequestType::Execute) task = fields.text("taskId");
    // Past this test protocol, token and id hold values, as does the task of an execute, so they
    // can be dereferenced.
    if (!fields.valid()) return std::nullopt;
    request.protocol = std::move(*protocol);
    request.token = std::move(*token);
    request.request_id = *id;
    if (task) request.task_id = std::move(*task);
    return request;
}

// Each branch follows the pattern of parse_request: list the keys, read them, test valid(), then
// build the event. A type that matches no branch reaches the last return and gives none.
std::optional<HelperEvent> parse_event(std::string_view text) {
    auto value = parse_strict(text);
    if (!value || !value->is_object()) return std::nullopt;
    auto type = value->find("type");
    if (type == value->end() || !type->is_string()) return std::nullopt;
    const std::string& name = type->get_ref<const std::string&>();
    if (name == "ready") {
        Fields fields(*value, {"protocol", "token"});
        auto protocol = fields.text("protocol");
        auto token = fields.text("token");
        if (!fields.valid()) return std::nullopt;
        return ReadyEvent{std::move(*protocol), std::move(*token)};
    }
    if (name == "pong") {
        Fields fields(*value, {"protocol", "requestId"});
        auto protocol = fields.text("protocol");
        auto id = fields.number<std::uint64_t>("requestId");
        if (!fields.valid()) return std::nullopt;
        return PongEvent{std::move(*protocol), *id};
    }
    if (name == "progress") {
        Fields fields(*value, {"protocol", "requestId", "phase", "currentStep", "totalSteps", "percent"});
        auto protocol = fields.text("protocol");
        auto id = fields.number<std::uint64_t>("requestId");
        auto phase = wire_enum_of<SystemMaintenancePhase>(fields.required("phase"));
        auto current = fields.optional_number<std::uint8_t>("currentStep");
        auto total = fields.optional_number<std::uint8_t>("totalSteps");
        auto percent = fields.optional_number<std::uint8_t>("percent");
        // Both tests are needed: a missing phase clears the valid flag, but a phase that is not
        // text leaves the flag alone and shows only as an empty optional.
        if (!fields.valid() || !phase) return std::nullopt;
        return ProgressEvent{std::move(*protocol), *id, SystemMaintenanceProgress{*phase, current, total, percent}};
    }
    if (name == "completed") {
        Fields fields(*value, {"protocol", "requestId", "requiresRestart", "diagnostics"});
        auto protocol = fields.text("protocol");
        auto id = fields.number<std::uint64_t>("requestId");
        auto restart = fields.boolean("requiresRestart");
        const json* diagnostics = fields.required("diagnostics");
        if (!fields.valid() || !diagnostics) return std::nullopt;
        // Null gets past required(), which asks only that the key exists, and is turned down here
        // because it is not an object. diagnostics_of does not touch the Fields flag, so its
        // result needs its own test.
        auto read = diagnostics_of(*diagnostics);
        if (!read) return std::nullopt;
        return CompletedEvent{std::move(*protocol), *id, *restart, *read};
    }
    if (name == "failed") {
        Fields fields(*value, {"protocol", "requestId", "errorCode", "mutationPossible", "diagnosticDigest", "failureStage",
                               "nativeErrorCode", "diagnostics"});
        auto protocol = fields.text("protocol");
        auto id = fields.number<std::uint64_t>("requestId");
        const json* code = fields.required("errorCode");
        auto mutation = fields.boolean("mutationPossible");
        auto digest = fields.text("diagnosticDigest");
        const json* stage = fields.required("failureStage");
        auto native = fields.optional_signed("nativeErrorCode");
        const json* diagnostics = fields.nullable("diagnostics");
        // required() returns a value of any kind, so the is_string tests must come before get_ref
        // below, which throws on another type.
        if (!fields.valid() || !code || !code->is_string() || !stage || !stage->is_string()) return std::nullopt;
        auto kind = core::shared::parse_platform_error_kind(code->get_ref<const std::string&>());
        auto failure_stage = parse_stage(stage->get_ref<const std::string&>());
        if (!kind || !failure_stage) return std::nullopt;
        FailedEvent event{std::move(*protocol), *id, *kind, *mutation, std::move(*digest), *failure_stage, native, std::nullopt};
        // A missing or null key leaves the event without diagnostics; a malformed object refuses
        // the whole event instead of being dropped.
        if (diagnostics) {
            auto read = diagnostics_of(*diagnostics);
            if (!read) return std::nullopt;
            event.diagnostics = *read;
        }
        return event;
    }
    return std::nullopt;
}

// ---- framing --------------------------------------------------------------------------------------

PlatformResult<void> send_text(MessageWriter& writer, std::string encoded) {
    // The limit counts the JSON alone: a text of exactly max_message_bytes passes and goes out one
    // byte longer, with its line feed.
    if (encoded.size() > max_message_bytes)
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "system maintenance helper message is too large"));
    encoded.push_back('\n');
    auto written = writer.write_all(std::as_bytes(std::span(encoded.data(), encoded.size())));
    if (!written) return std::unexpected(PlatformError::from_io("write system maintenance helper message", written.error()));
    return {};
}

namespace {

// A text that is not valid UTF-8 cannot be written as JSON.
template <typename Message>
PlatformResult<void> encode_and_send(MessageWriter& writer, const Message& message) {
    std::string encoded;
    try {
        // The message is encoded in full before the first byte is sent, so a failure here leaves
        // nothing half-written on the channel.
        encoded = encode(message);
    } catch (const nlohmann::json::exception&) {
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "serialize system maintenance helper message failed"));
    }
    return send_text(writer, std::move(encoded));
}

}  // namespace

PlatformResult<void> write_request(MessageWriter& writer, const HelperRequest& request) { return encode_and_send(writer, request); }

PlatformResult<void> write_event(MessageWriter& writer, const HelperEvent& event) { return encode_and_send(writer, event); }

// Serves lines from the buffer first and reads the source only when no whole line is pending. A
// line with invalid UTF-8 is already consumed when it is reported, so the next call goes on behind
// it. An oversized one stays in the buffer, so further calls give TooLarge again without reading.
LineReader::Result LineReader::read_line() {
    using core::shared::IoCategory;
    using core::shared::IoError;
    for (;;) {
        const auto pending = std::string_view(buffer_).substr(start_);
        // The line with its line feed must stay below the limit. With a limit of 10, 8 bytes and a
        // line feed pass (9 < 10), but 9 bytes and a line feed do not. Only this line is measured,
        // so many short lines may wait behind it.
        if (auto lf = pending.find('\n'); lf != std::string_view::npos && lf + 1 < max_line_read_bytes) {
            std::string line(pending.substr(0, lf + 1));
            start_ += lf + 1;
            if (!core::shared::unicode::is_valid_utf8(line)) return {Status::InvalidUtf8, {}, IoError::built(IoCategory::InvalidData)};
            return {Status::Line, trim_end(line), {}};
        }
        if (pending.size() >= max_line_read_bytes) return {Status::TooLarge, {}, {}};
        // Consumed bytes are dropped only when more input is needed, so several lines from one
        // chunk are served without moving the rest. Afterwards buffer_ holds just the unfinished
        // line, which the empty() test below relies on.
        if (start_ > 0) {
            buffer_.erase(0, start_);
            start_ = 0;
        }
        std::array<std::byte, reader_buffer_bytes> chunk{};
        auto read = source_->read_some(chunk);
        if (!read) {
            const auto category = read.error().category();
            // A connection torn down by the peer is kept apart from other failures, because
            // receive_request treats it as an end of the conversation and not as an error.
            if (category == IoCategory::ConnectionReset || category == IoCategory::ConnectionAborted ||
                category == IoCategory::BrokenPipe)
                return {Status::EndedEarly, {}, read.error()};
            return {Status::ReadFailed, {}, read.error()};
        }
        // Zero bytes mean the peer closed in order. With nothing pending that is Closed; if a part
        // such as {"type" is left over, the message was cut off and the result is EndedEarly.
        if (*read == 0) {
            if (buffer_.empty()) return {Status::Closed, {}, {}};
            return {Status::EndedEarly, {}, IoError::built(IoCategory::UnexpectedEof)};
        }
        buffer_.append(reinterpret_cast<const char*>(chunk.data()), *read);
    }
}

// Both kinds of ending are ordinary results here, since the parent ends the conversation by
// closing the connection. The second flag is set when it broke off through a reset or in the
// middle of a line.
PlatformResult<ReceivedRequest> receive_request(LineReader& reader) {
    constexpr std::string_view context = "read system maintenance helper request";
    auto result = reader.read_line();
    switch (result.status) {
        case LineReader::Status::Closed: return ReceivedRequest{true, false, std::nullopt};
        case LineReader::Status::EndedEarly: return ReceivedRequest{true, true, std::nullopt};
        case LineReader::Status::ReadFailed:
        case LineReader::Status::InvalidUtf8: return std::unexpected(PlatformError::from_io(context, result.error));
        case LineReader::Status::TooLarge:
            return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "system maintenance helper message is too large"));
        case LineReader::Status::Line: break;
    }
    auto request = parse_request(result.line);
    if (!request)
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "system maintenance helper message is invalid"));
    return ReceivedRequest{false, false, std::move(request)};
}

// Used where an event is still awaited, so a closed channel is an error, and so is one that broke
// off early, unlike in receive_request.
PlatformResult<HelperEvent> read_event(LineReader& reader) {
    constexpr std::string_view context = "read system maintenance helper message";
    auto result = reader.read_line();
    switch (result.status) {
        case LineReader::Status::Closed:
            return std::unexpected(PlatformError::make(PlatformErrorKind::Io, "system maintenance helper channel closed"));
        case LineReader::Status::EndedEarly:
        case LineReader::Status::ReadFailed:
        case LineReader::Status::InvalidUtf8: return std::unexpected(PlatformError::from_io(context, result.error));
        case LineReader::Status::TooLarge:
            return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "system maintenance helper message is too large"));
        case LineReader::Status::Line: break;
    }
    auto event = parse_event(result.line);
    if (!event)
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "system maintenance helper message is invalid"));
    return std::move(*event);
}

// Hashes the exact bytes given, so even a trailing space or line feed changes the digest.
std::string text_digest(std::string_view text) { return core::shared::hex_lower(core::shared::blake3(text)); }

}  // namespace quillfern::platform::system_maintenance_helper
