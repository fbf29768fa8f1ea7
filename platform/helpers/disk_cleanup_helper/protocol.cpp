/*
 * Translates between the protocol's C++ values and their text forms: the JSON response in both
 * directions, the helper's command line, and the event name derived from a token. Encoding appends
 * straight to a string. Decoding walks a cursor through read_object, which hands each key to a
 * callback; payload members are first gathered in a map, and payload_of then takes out the ones
 * its kind needs and refuses the rest. The enumeration text tables serve both directions, so
 * encoder and decoder have to change together.
 */
#include "platform/helpers/disk_cleanup_helper/protocol.hpp"

#include "core/shared/digest.hpp"
#include "core/shared/json_cursor.hpp"
#include "core/shared/unicode.hpp"
#include "core/shared/wire_enum.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <map>
#include <optional>

namespace quillfern::platform::disk_cleanup_helper {

using core::cleanup::DiskCleanupAvailability;
using core::cleanup::DiskCleanupExecutionStatus;
using core::shared::JsonCursor;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

namespace {

// The encoder indexes these tables with the enumeration's value and the decoder casts the found
// index back, so the texts must stand in enumerator order; a reordering would still compile. For
// instance, "operationFailed" is at index 1, the value of HelperErrorCode::OperationFailed.
constexpr std::array<std::string_view, 4> availability_texts{"ready", "notApplicable", "limited", "elevationRequired"};
constexpr std::array<std::string_view, 5> status_texts{"completed", "partial", "verificationFailed", "failed", "cancelled"};
constexpr std::array<std::string_view, 2> error_code_texts{"invalidData", "operationFailed"};

template <std::size_t N>
std::optional<std::size_t> index_of(const std::array<std::string_view, N>& texts, std::string_view text) {
    // The comparison is exact, so a text that differs only in letter case is not found.
    for (std::size_t i = 0; i < N; ++i)
        if (texts[i] == text) return i;
    return std::nullopt;
}

// A JSON string with the escapes JSON requires (the texts here are ASCII, but stay safe).
void append_string(std::string& out, std::string_view text) {
    out += '"';
    for (const char c : text) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) out += fmt::format("\\u{:04x}", static_cast<unsigned>(c));
                else out += c;
        }
    }
    out += '"';
}

// Starts with a comma, so it may only follow a member already written; in the payload that is the
// kind.
void append_field(std::string& out, std::string_view key, std::string_view text) {
    out += ',';
    append_string(out, key);
    out += ':';
    append_string(out, text);
}
// Written without quotes, which is how read_scalar tells a number from a text.
void append_field(std::string& out, std::string_view key, std::uint64_t value) {
    out += ',';
    append_string(out, key);
    out += ':';
    out += std::to_string(value);
}

// ---- decoding

using Value = std::variant<std::string, std::uint64_t>;
using Failure = std::unexpected<std::string>;

// Finds the digits in `text` at the cursor's offset, so `text` must be the very bytes the cursor
// runs over. For "120," the scan stops at the comma, the value is 120, and the cursor is then
// moved past the three digits. On failure the cursor has not moved.
std::expected<std::uint64_t, std::string> read_integer(JsonCursor& cursor, std::string_view text) {
    const std::size_t start = cursor.offset();
    std::size_t end = start;
    while (end < text.size() && text[end] >= '0' && text[end] <= '9') ++end;
    if (end == start) return Failure("a number is not an unsigned integer");
    // Without this, "1.5" would be read as 1 and refused only later, with a message about a
    // missing comma.
    if (end < text.size() && (text[end] == '.' || text[end] == 'e' || text[end] == 'E')) return Failure("a number is not an integer");
    // A single "0" passes, "007" does not.
    if (text[start] == '0' && end - start > 1) return Failure("a number has a leading zero");
    std::uint64_t value = 0;
    // Overflow shows up as an error code: 18446744073709551615 is accepted, one more is refused.
    auto [stop, ec] = std::from_chars(text.data() + start, text.data() + end, value);
    if (ec != std::errc{} || stop != text.data() + end) return Failure("a number is out of range");
    while (cursor.offset() < end) cursor.bump();
    return value;
}

// A string or an unsigned integer; any other value is refused.
std::expected<Value, std::string> read_scalar(JsonCursor& cursor, std::string_view text) {
    auto next = cursor.peek();
    if (!next) return Failure("the text ends inside an object");
    if (*next == '"') {
        auto read = cursor.read_string();
        if (!read) return Failure(read.error().message);
        return Value(std::move(*read));
    }
    if (*next >= '0' && *next <= '9') {
        auto number = read_integer(cursor, text);
        if (!number) return Failure(number.error());
        return Value(*number);
    }
    // A minus sign, true, null, an array or a nested object ends here, which keeps the payload
    // flat.
    return Failure("a value is neither a string nor an unsigned integer");
}

// Reads an object's members; `member` reads each value after its key and colon.
template <typename Member>
std::expected<void, std::string> read_object(JsonCursor& cursor, Member&& member) {
    // The cursor must already stand on the brace, since whitespace is not skipped first. At the
    // end of the text peek() holds no character, so the comparison fails there too. Both
    // successful exits undo enter_nested; the failure exits need not, because every failure ends
    // the whole decoding.
    if (cursor.peek() != '{') return Failure("an object was expected");
    if (auto nested = cursor.enter_nested(); !nested) return Failure(nested.error().message);
    cursor.bump();
    cursor.skip_whitespace();
    // The empty object is handled before the loop because the loop insists on a key. That same
    // insistence refuses a trailing comma, as in {"bytes":1,}.
    if (cursor.peek() == '}') {
        cursor.bump();
        cursor.leave_nested();
        return {};
    }
    for (;;) {
        cursor.skip_whitespace();
        if (cursor.peek() != '"') return Failure("a key was expected");
        auto key = cursor.read_string();
        if (!key) return Failure(key.error().message);
        cursor.skip_whitespace();
        if (cursor.peek() != ':') return Failure("a colon was expected");
        cursor.bump();
        cursor.skip_whitespace();
        // The callback must consume exactly one value and leave the cursor right behind it.
        // Refusing unknown or repeated keys is also its job, as this function keeps no record of
        // them.
        if (auto read = member(*key); !read) return read;
        cursor.skip_whitespace();
        auto next = cursor.peek();
        if (next == ',') {
            cursor.bump();
            continue;
        }
        if (next == '}') {
            cursor.bump();
            cursor.leave_nested();
            return {};
        }
        return Failure("a comma or a closing brace was expected");
    }
}

// Owns its map and erases each key as it is taken, so whatever remains at the end is a key this
// kind does not have. An estimate that also carries "status", for example, passes all its own
// fields and then fails on the leftover.
std::expected<HelperPayload, std::string> payload_of(std::map<std::string, Value> fields) {
    auto take_text = [&](std::string_view key) -> std::expected<std::string, std::string> {
        auto found = fields.find(std::string(key));
        if (found == fields.end()) return Failure(fmt::format("key {} is missing", key));
        auto* text = std::get_if<std::string>(&found->second);
        if (!text) return Failure(fmt::format("key {} is not a string", key));
        // The text is moved out before the erase, which destroys the map entry that `text` points
        // into.
        std::string value = std::move(*text);
        fields.erase(found);
        return value;
    };
    auto take_number = [&](std::string_view key) -> std::expected<std::uint64_t, std::string> {
        auto found = fields.find(std::string(key));
        if (found == fields.end()) return Failure(fmt::format("key {} is missing", key));
        auto* number = std::get_if<std::uint64_t>(&found->second);
        if (!number) return Failure(fmt::format("key {} is not an integer", key));
        const auto value = *number;
        fields.erase(found);
        return value;
    };
    auto kind = take_text("kind");
    if (!kind) return Failure(kind.error());
    HelperPayload payload;
    if (*kind == "estimate") {
        auto availability = take_text("availability");
        if (!availability) return Failure(availability.error());
        auto index = index_of(availability_texts, *availability);
        if (!index) return Failure("unknown availability");
        EstimatePayload estimate;
        // The cast stays in range because index_of returns only positions inside the table.
        estimate.availability = static_cast<DiskCleanupAvailability>(*index);
        using Field = std::pair<std::string_view, std::uint64_t*>;
        // Pairs each key with the address of its field so that one loop reads them all; the first
        // missing or mistyped key in this order decides the failure text.
        for (auto [key, field] : std::array<Field, 3>{{{"bytes", &estimate.bytes}, {"item_count", &estimate.item_count}, {"elapsed_ms", &estimate.elapsed_ms}}}) {
            auto number = take_number(key);
            if (!number) return Failure(number.error());
            *field = *number;
        }
        payload = estimate;
    } else if (*kind == "execution") {
        auto status = take_text("status");
        if (!status) return Failure(status.error());
        auto index = index_of(status_texts, *status);
        if (!index) return Failure("unknown status");
        ExecutionPayload execution;
        execution.status = static_cast<DiskCleanupExecutionStatus>(*index);
        using Field = std::pair<std::string_view, std::uint64_t*>;
        for (auto [key, field] : std::array<Field, 4>{{{"bytes_expected", &execution.bytes_expected}, {"released_bytes", &execution.released_bytes},
                                                      {"affected_item_count", &execution.affected_item_count},
                                                      {"failed_item_count", &execution.failed_item_count}}}) {
            auto number = take_number(key);
            if (!number) return Failure(number.error());
            *field = *number;
        }
        payload = execution;
    } else if (*kind == "progress") {
        // Carries the same four numbers as an execution but no status, so only the kind tells the
        // two apart; a "status" here would be refused as a leftover.
        ProgressPayload progress;
        using Field = std::pair<std::string_view, std::uint64_t*>;
        for (auto [key, field] : std::array<Field, 4>{{{"bytes_expected", &progress.bytes_expected}, {"released_bytes", &progress.released_bytes},
                                                      {"affected_item_count", &progress.affected_item_count},
                                                      {"failed_item_count", &progress.failed_item_count}}}) {
            auto number = take_number(key);
            if (!number) return Failure(number.error());
            *field = *number;
        }
        payload = progress;
    } else if (*kind == "error") {
        auto code = take_text("code");
        if (!code) return Failure(code.error());
        auto index = index_of(error_code_texts, *code);
        if (!index) return Failure("unknown error code");
        payload = ErrorPayload{static_cast<HelperErrorCode>(*index)};
    } else {
        return Failure("unknown payload kind");
    }
    // The map is sorted, so with several leftovers the alphabetically first one is named.
    if (!fields.empty()) return Failure(fmt::format("unknown payload key {}", fields.begin()->first));
    return payload;
}

// A decimal number of the command line: digits after an optional "+", nothing else.
template <typename Number>
std::optional<Number> parse_decimal(const std::string& text) {
    if (!core::shared::unicode::is_valid_utf8(text)) return std::nullopt;
    std::string_view digits = text;
    // std::from_chars does not accept a plus sign, so one is removed by hand. "+80" gives 80,
    // while "+" alone fails the empty check and "++5" fails the digit check.
    if (digits.starts_with('+')) digits.remove_prefix(1);
    if (digits.empty()) return std::nullopt;
    for (const char c : digits)
        if (c < '0' || c > '9') return std::nullopt;
    Number value = 0;
    auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
    // The range is that of Number: "65535" fits a 16-bit port, "65536" is reported as out of range
    // and gives no value.
    if (ec != std::errc{} || end != digits.data() + digits.size()) return std::nullopt;
    return value;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

// These words must match the ones parse_arguments compares with.
std::string_view action_text(HelperAction action) { return action == HelperAction::Execute ? "execute" : "estimate"; }

// Builds, for a failure,
// {"protocol":"...","token":"...","payload":{"kind":"error","code":"operationFailed"}}. The size
// limit is not applied here but in send_response.
std::string encode_response(const HelperResponse& response) {
    std::string out;
    out.reserve(128);
    out += "{\"protocol\":";
    append_string(out, response.protocol);
    out += ",\"token\":";
    append_string(out, response.token);
    out += ",\"payload\":{\"kind\":";
    std::visit(
        [&](const auto& payload) {
            using T = std::decay_t<decltype(payload)>;
            // The last branch is meant for ErrorPayload: a new variant alternative without its own
            // branch would land there and fail to compile unless it had a `code`.
            if constexpr (std::is_same_v<T, EstimatePayload>) {
                append_string(out, "estimate");
                // at() throws for a value beyond the table instead of reading past its end.
                append_field(out, "availability", availability_texts.at(static_cast<std::size_t>(payload.availability)));
                append_field(out, "bytes", payload.bytes);
                append_field(out, "item_count", payload.item_count);
                append_field(out, "elapsed_ms", payload.elapsed_ms);
            } else if constexpr (std::is_same_v<T, ExecutionPayload>) {
                append_string(out, "execution");
                append_field(out, "status", status_texts.at(static_cast<std::size_t>(payload.status)));
                append_field(out, "bytes_expected", payload.bytes_expected);
                append_field(out, "released_bytes", payload.released_bytes);
                append_field(out, "affected_item_count", payload.affected_item_count);
                append_field(out, "failed_item_count", payload.failed_item_count);
            } else if constexpr (std::is_same_v<T, ProgressPayload>) {
                append_string(out, "progress");
                append_field(out, "bytes_expected", payload.bytes_expected);
                append_field(out, "released_bytes", payload.released_bytes);
                append_field(out, "affected_item_count", payload.affected_item_count);
                append_field(out, "failed_item_count", payload.failed_item_count);
            } else {
                append_string(out, "error");
                append_field(out, "code", error_code_texts.at(static_cast<std::size_t>(payload.code)));
            }
        },
        response.payload);
    // Closes the payload and then the outer object.
    out += "}}";
    return out;
}

// Checks form only: the protocol and token are returned as read, without comparing them with
// expected values.
std::expected<HelperResponse, std::string> decode_response(std::string_view bytes) {
    JsonCursor cursor(bytes, 4);
    cursor.skip_whitespace();
    // Optionals keep "not seen" apart from "seen but empty": "token":"" counts as present, and a
    // second token is then a repetition.
    std::optional<std::string> protocol, token;
    std::optional<HelperPayload> payload;
    auto top = read_object(cursor, [&](const std::string& key) -> std::expected<void, std::string> {
        if (key == "protocol" || key == "token") {
            auto& slot = key == "protocol" ? protocol : token;
            if (slot) return Failure(fmt::format("key {} is repeated", key));
            if (cursor.peek() != '"') return Failure(fmt::format("key {} is not a string", key));
            auto text = cursor.read_string();
            if (!text) return Failure(text.error().message);
            slot = std::move(*text);
            return {};
        }
        if (key == "payload") {
            if (payload) return Failure("key payload is repeated");
            // Members are collected before any is interpreted because "kind" may stand anywhere in
            // the object, even though the encoder writes it first.
            std::map<std::string, Value> fields;
            auto read = read_object(cursor, [&](const std::string& field) -> std::expected<void, std::string> {
                // Needed because emplace on a key already in the map would keep the first value
                // and silently ignore the second.
                if (fields.contains(field)) return Failure(fmt::format("payload key {} is repeated", field));
                auto value = read_scalar(cursor, bytes);
                if (!value) return Failure(value.error());
                fields.emplace(field, std::move(*value));
                return {};
            });
            if (!read) return read;
            auto decoded = payload_of(std::move(fields));
            if (!decoded) return Failure(decoded.error());
            payload = std::move(*decoded);
            return {};
        }
        return Failure(fmt::format("unknown key {}", key));
    });
    if (!top) return Failure(top.error());
    cursor.skip_whitespace();
    if (!cursor.at_end()) return Failure("trailing characters after the response");
    // Missing keys can be judged only after the whole object is read, since the three may come in
    // any order.
    if (!protocol) return Failure("key protocol is missing");
    if (!token) return Failure("key token is missing");
    if (!payload) return Failure("key payload is missing");
    return HelperResponse{std::move(*protocol), std::move(*token), std::move(*payload)};
}

core::shared::PlatformResult<HelperArguments> parse_arguments(const std::vector<std::string>& arguments) {
    auto invalid = [](std::string message) { return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, std::move(message))); };
    // Counts the program path (0) and the helper switch (1) too; the action, port, token and
    // parent process id follow at 2 to 5.
    if (arguments.size() != 6) return invalid("disk cleanup helper argument count is invalid");
    HelperArguments parsed;
    const auto& action = arguments[2];
    if (action == "estimate") parsed.action = HelperAction::Estimate;
    else if (action == "execute") parsed.action = HelperAction::Execute;
    else return invalid("disk cleanup helper action is invalid");
    auto port = parse_decimal<std::uint16_t>(arguments[3]);
    // "0" parses as a number, so it needs its own refusal; "70000" already fails in parse_decimal
    // for 16 bits.
    if (!port || *port == 0) return invalid("disk cleanup helper response port is invalid");
    parsed.response_port = *port;
    const auto& token = arguments[4];
    // The length check is needed beside the digit check, as all_of is true for an empty string.
    if (!core::shared::unicode::is_valid_utf8(token) || token.size() != token_length ||
        !std::all_of(token.begin(), token.end(), is_hex_digit))
        return invalid("disk cleanup helper response token is invalid");
    parsed.response_token = token;
    auto parent = parse_decimal<std::uint32_t>(arguments[5]);
    if (!parent || *parent == 0) return invalid("disk cleanup helper parent process identifier is invalid");
    parsed.parent_process_id = *parent;
    return parsed;
}

// Hashes the token's characters as they stand, so the same token in upper and lower case gives two
// different names. Both sides must use the same context and prefix, or the helper would look for
// an event that does not exist.
std::string event_name(std::string_view token) {
    auto hasher = core::shared::Blake3Hasher::derive_key(event_name_context);
    hasher.update(token);
    // The name has 28 + 64 = 92 characters.
    return std::string(event_name_prefix) + core::shared::hex_lower(hasher.finalize());
}

HelperErrorCode error_code_of(PlatformErrorKind kind) {
    return kind == PlatformErrorKind::InvalidData || kind == PlatformErrorKind::InvalidPath ? HelperErrorCode::InvalidData
                                                                                              : HelperErrorCode::OperationFailed;
}

// Not a full inverse of error_code_of: invalidPath goes out as "invalidData" and comes back as
// invalidData.
PlatformErrorKind error_kind_of(HelperErrorCode code) {
    return code == HelperErrorCode::InvalidData ? PlatformErrorKind::InvalidData : PlatformErrorKind::OperationFailed;
}

}  // namespace quillfern::platform::disk_cleanup_helper
