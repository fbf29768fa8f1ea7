/*
 * Turns JSON text into a tree of nodes and writes JSON text back out piece by piece.
 * parse_document drives one cursor through the whole text: parse_value picks the kind of value
 * from its first character, and parse_nested calls back into it for each element, so the recursion
 * follows the nesting. The first error ends the parse and is passed up as text. The Writer needs
 * its calls in document order, a key before each member's value, because it works out separators
 * from what came before.
 */
#include "core/settings/settings_json.hpp"

#include "core/shared/json_cursor.hpp"

#include <charconv>
#include <fmt/format.h>

namespace quillfern::core::settings::json {

namespace {

using shared::JsonCursor;

std::expected<Node, std::string> parse_value(JsonCursor& cursor, std::string_view text);

// Walks the number grammar one character at a time and keeps the slice of text it covered. Only a
// number without fraction or exponent is converted, so 1.0 and 1e2 stay Float although their
// values are whole.
std::expected<Node, std::string> parse_number(JsonCursor& cursor, std::string_view text) {
    const std::size_t start = cursor.offset();
    bool is_float = false;
    // The end of the text reads as a zero character, which matches none of the tests below, so
    // running out of input needs no separate check.
    auto at = [&] { return cursor.peek().value_or('\0'); };
    if (at() == '-') cursor.bump();
    if (!(at() >= '0' && at() <= '9')) return std::unexpected(cursor.error("invalid number").text());
    // A leading zero stands alone: for 012 the number ends after the 0, and the leftover 1 is then
    // refused by the caller.
    if (at() == '0') {
        cursor.bump();
    } else {
        while (at() >= '0' && at() <= '9') cursor.bump();
    }
    if (at() == '.') {
        is_float = true;
        cursor.bump();
        if (!(at() >= '0' && at() <= '9')) return std::unexpected(cursor.error("invalid number").text());
        while (at() >= '0' && at() <= '9') cursor.bump();
    }
    if (at() == 'e' || at() == 'E') {
        is_float = true;
        cursor.bump();
        if (at() == '+' || at() == '-') cursor.bump();
        if (!(at() >= '0' && at() <= '9')) return std::unexpected(cursor.error("invalid number").text());
        while (at() >= '0' && at() <= '9') cursor.bump();
    }
    Node node;
    node.text = std::string(text.substr(start, cursor.offset() - start));
    if (is_float) {
        node.kind = Node::Kind::Float;
        return node;
    }
    const auto* first = node.text.data();
    const auto* last = first + node.text.size();
    // from_chars leaves the integer at 0 when the number does not fit, so 9223372036854775808
    // becomes IntegerOutOfRange and only its text holds the value.
    const auto parsed = std::from_chars(first, last, node.integer);
    node.kind = parsed.ec == std::errc{} && parsed.ptr == last ? Node::Kind::Integer : Node::Kind::IntegerOutOfRange;
    return node;
}

std::expected<Node, std::string> parse_nested(JsonCursor& cursor, std::string_view text, bool object) {
    // Entering before anything is read is what bounds the recursion. Both successful exits leave
    // again; the error exits need not, because the whole parse ends with them.
    if (auto entered = cursor.enter_nested(); !entered) return std::unexpected(entered.error().text());
    cursor.bump();
    Node node;
    node.kind = object ? Node::Kind::Object : Node::Kind::Array;
    const char closing = object ? '}' : ']';
    cursor.skip_whitespace();
    // An empty container can only end here. After a comma the loop demands another element, so
    // [1,] is refused.
    if (cursor.peek() == closing) {
        cursor.bump();
        cursor.leave_nested();
        return node;
    }
    while (true) {
        cursor.skip_whitespace();
        if (object) {
            if (cursor.peek() != '"') return std::unexpected(cursor.error("key must be a string").text());
            auto key = cursor.read_string();
            if (!key) return std::unexpected(key.error().text());
            cursor.skip_whitespace();
            if (cursor.peek() != ':') return std::unexpected(cursor.error("expected `:`").text());
            cursor.bump();
            auto value = parse_value(cursor, text);
            if (!value) return std::unexpected(value.error());
            node.members.emplace_back(std::move(*key), std::move(*value));
        } else {
            auto value = parse_value(cursor, text);
            if (!value) return std::unexpected(value.error());
            node.items.push_back(std::move(*value));
        }
        cursor.skip_whitespace();
        const auto next = cursor.peek();
        if (!next) return std::unexpected(cursor.error(object ? "EOF while parsing an object" : "EOF while parsing a list").text());
        cursor.bump();
        if (*next == closing) break;
        if (*next != ',') return std::unexpected(cursor.error(object ? "expected `,` or `}`" : "expected `,` or `]`").text());
    }
    cursor.leave_nested();
    return node;
}

std::expected<Node, std::string> parse_value(JsonCursor& cursor, std::string_view text) {
    cursor.skip_whitespace();
    const auto first = cursor.peek();
    if (!first) return std::unexpected(cursor.error("EOF while parsing a value").text());
    Node node;
    switch (*first) {
        case '{': return parse_nested(cursor, text, true);
        case '[': return parse_nested(cursor, text, false);
        case '"': {
            auto value = cursor.read_string();
            if (!value) return std::unexpected(value.error().text());
            node.kind = Node::Kind::String;
            node.text = std::move(*value);
            return node;
        }
        case 't':
        case 'f': {
            const bool truth = *first == 't';
            if (auto read = cursor.read_literal(truth ? "true" : "false"); !read) return std::unexpected(read.error().text());
            node.kind = Node::Kind::Boolean;
            node.boolean = truth;
            return node;
        }
        case 'n':
            if (auto read = cursor.read_literal("null"); !read) return std::unexpected(read.error().text());
            // A new node is already Null, so nothing needs setting.
            return node;
        default:
            if (*first == '-' || (*first >= '0' && *first <= '9')) return parse_number(cursor, text);
            return std::unexpected(cursor.error("expected value").text());
    }
}

}  // namespace

std::string Node::describe() const {
    switch (kind) {
        case Kind::Null: return "null";
        case Kind::Boolean: return fmt::format("boolean `{}`", boolean);
        case Kind::Integer:
        case Kind::IntegerOutOfRange: return fmt::format("integer `{}`", text);
        case Kind::Float: return fmt::format("floating point `{}`", text);
        case Kind::String: return fmt::format("string \"{}\"", text);
        case Kind::Array: return "sequence";
        case Kind::Object: return "map";
    }
    return "value";
}

std::expected<Node, std::string> parse_document(std::string_view text) {
    JsonCursor cursor(text);
    auto node = parse_value(cursor, text);
    if (!node) return node;
    cursor.skip_whitespace();
    // Without this check the text "1 2" would be accepted as 1.
    if (!cursor.at_end()) return std::unexpected(cursor.error("trailing characters").text());
    return node;
}

void write_escaped(std::string& out, std::string_view value) {
    out += '"';
    for (const char c : value) {
        switch (c) {
            case '"': out += "\\\""; break;
            case '\\': out += "\\\\"; break;
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default:
                if (static_cast<unsigned char>(c) < 0x20) {
                    out += fmt::format("\\u{:04x}", static_cast<unsigned>(static_cast<unsigned char>(c)));
                } else {
                    out += c;
                }
        }
    }
    out += '"';
}

void Writer::newline(std::size_t depth) {
    out_ += '\n';
    out_.append(depth * 2, ' ');
}

// Runs ahead of each key, value and opening bracket to write what separates it from its
// predecessor. For a compact object with members a and b, key a finds the flag true and clears it,
// its value only resets after_key_, and key b finds the flag false and writes the comma.
void Writer::before_value() {
    if (after_key_) {
        after_key_ = false;
        return;
    }
    // A value outside all brackets gets no comma and no indent.
    if (empty_.empty()) return;
    if (!empty_.back()) out_ += ',';
    empty_.back() = false;
    if (pretty_) newline(empty_.size());
}

void Writer::open(char bracket) {
    before_value();
    out_ += bracket;
    // Pushed after before_value, which must still see the flag of the enclosing bracket.
    empty_.push_back(true);
}

void Writer::close(char bracket) {
    // Needs a matching open, as the stack must not be empty here. Popping before the line break
    // puts the closing bracket at the indent of the line that opened it; an empty container stays
    // {} or [] in both layouts.
    const bool was_empty = empty_.back();
    empty_.pop_back();
    if (pretty_ && !was_empty) newline(empty_.size());
    out_ += bracket;
}

void Writer::key(std::string_view name) {
    before_value();
    write_escaped(out_, name);
    out_ += pretty_ ? ": " : ":";
    // Makes the next before_value keep the value on this line, without a comma.
    after_key_ = true;
}

void Writer::null() {
    before_value();
    out_ += "null";
}

void Writer::boolean(bool value) {
    before_value();
    out_ += value ? "true" : "false";
}

void Writer::integer(std::int64_t value) {
    before_value();
    out_ += fmt::format("{}", value);
}

void Writer::unsigned_integer(std::uint64_t value) {
    before_value();
    out_ += fmt::format("{}", value);
}

void Writer::string(std::string_view value) {
    before_value();
    write_escaped(out_, value);
}

}  // namespace quillfern::core::settings::json
