/*
 * Walks through JSON text byte by byte and reports failures by line and column. A reader skips
 * whitespace, peeks at the next byte and calls the read method that fits; each successful read
 * leaves the shared offset just past what it consumed. A failed read does not rewind, so the
 * offset marks where reading stopped, and error() derives the position from it. Nesting is counted
 * separately, by a countdown that the reader itself must keep balanced.
 */
#include "core/shared/json_cursor.hpp"

#include <fmt/format.h>

#include <cstdint>

namespace quillfern::core::shared {
namespace {

// The ranges pick one to four bytes; the lead byte carries the top bits and each further byte six
// more. 0x20AC takes the third branch and becomes E2 82 AC. Surrogates are not refused here:
// read_string combines or rejects them first.
void append_utf8(std::string& out, std::uint32_t cp) {
    if (cp < 0x80) {
        out += static_cast<char>(cp);
    } else if (cp < 0x800) {
        out += static_cast<char>(0xC0 | (cp >> 6));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        out += static_cast<char>(0xE0 | (cp >> 12));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (cp >> 18));
        out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (cp & 0x3F));
    }
}

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

std::string JsonError::text() const { return fmt::format("{} at line {} column {}", message, line, column); }

void JsonCursor::skip_whitespace() {
    while (!at_end()) {
        char c = text_[offset_];
        if (c != ' ' && c != '\t' && c != '\n' && c != '\r') break;
        ++offset_;
    }
}

std::optional<char> JsonCursor::peek() const {
    if (at_end()) return std::nullopt;
    return text_[offset_];
}

JsonError JsonCursor::error(std::string message) const {
    std::size_t line = 1;
    std::size_t line_start = 0;
    const std::size_t end = std::min(offset_, text_.size());
    for (std::size_t i = 0; i < end; ++i) {
        if (text_[i] == '\n') {
            ++line;
            line_start = i + 1;
        }
    }
    return JsonError{std::move(message), line, end - line_start + (at_end() ? 0 : 1)};
}

std::expected<std::string, JsonError> JsonCursor::read_string() {
    // peek() is empty at the end of the text and then also differs from the quotation mark, so
    // that case is refused here as well.
    if (peek() != '"') return std::unexpected(error("expected value"));
    ++offset_;
    std::string out;
    // Digits are consumed one by one, so an error points at the character that broke the escape.
    // Four digits give at most 0xFFFF.
    auto read_hex4 = [&]() -> std::expected<std::uint32_t, JsonError> {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            if (at_end()) return std::unexpected(error("EOF while parsing a string"));
            int digit = hex_digit(text_[offset_]);
            if (digit < 0) return std::unexpected(error("invalid escape"));
            value = value * 16 + static_cast<std::uint32_t>(digit);
            ++offset_;
        }
        return value;
    };
    for (;;) {
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        char c = text_[offset_];
        if (c == '"') {
            ++offset_;
            return out;
        }
        // Where char is signed, bytes of 0x80 and above are negative; without the cast, all
        // non-ASCII UTF-8 text would count as control characters.
        if (static_cast<unsigned char>(c) < 0x20)
            return std::unexpected(error("control character (\\u0000-\\u001F) found while parsing a string"));
        if (c != '\\') {
            out += c;
            ++offset_;
            continue;
        }
        ++offset_;
        if (at_end()) return std::unexpected(error("EOF while parsing a string"));
        char escape = text_[offset_++];
        switch (escape) {
            case '"': out += '"'; break;
            case '\\': out += '\\'; break;
            case '/': out += '/'; break;
            case 'b': out += '\b'; break;
            case 'f': out += '\f'; break;
            case 'n': out += '\n'; break;
            case 'r': out += '\r'; break;
            case 't': out += '\t'; break;
            case 'u': {
                auto unit = read_hex4();
                if (!unit) return std::unexpected(unit.error());
                std::uint32_t cp = *unit;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return std::unexpected(error("lone leading surrogate in hex escape"));
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    // Near the end substr returns fewer than two characters, which fails the
                    // comparison, so no separate length test is needed.
                    if (text_.substr(offset_, 2) != "\\u")
                        return std::unexpected(error("unexpected end of hex escape"));
                    offset_ += 2;
                    auto low = read_hex4();
                    if (!low) return std::unexpected(low.error());
                    if (*low < 0xDC00 || *low > 0xDFFF)
                        return std::unexpected(error("lone leading surrogate in hex escape"));
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (*low - 0xDC00);
                }
                append_utf8(out, cp);
                break;
            }
            default: return std::unexpected(error("invalid escape"));
        }
    }
}

// The letters that matched stay consumed on failure, so the error stands at the first wrong one.
// What follows the word is not looked at; that is left to the caller.
std::expected<void, JsonError> JsonCursor::read_literal(std::string_view word) {
    for (char expected : word) {
        if (at_end()) return std::unexpected(error("EOF while parsing a value"));
        if (text_[offset_] != expected) return std::unexpected(error("expected ident"));
        ++offset_;
    }
    return {};
}

std::string JsonCursor::describe_value() const {
    if (at_end()) return "end of input";
    char c = text_[offset_];
    switch (c) {
        case 'n': return "unit value";
        case 't': return "boolean `true`";
        case 'f': return "boolean `false`";
        case '[': return "sequence";
        case '{': return "map";
        case '"': {
            // Decoding runs on a copy, so describing a value does not move this cursor. A string
            // that cannot be decoded is called just "string".
            JsonCursor copy = *this;
            auto text = copy.read_string();
            return text ? fmt::format("string \"{}\"", *text) : std::string("string");
        }
        default: break;
    }
    // Collects the run of characters a number may contain without checking its grammar: "1.5e3,"
    // gives floating point `1.5e3`. An empty run means that no known value starts here, and the
    // character itself is named.
    std::size_t end = offset_;
    bool is_float = false;
    while (end < text_.size()) {
        char d = text_[end];
        if (d == '.' || d == 'e' || d == 'E') is_float = true;
        else if (!(d == '-' || d == '+' || (d >= '0' && d <= '9'))) break;
        ++end;
    }
    if (end == offset_) return fmt::format("character `{}`", c);
    return fmt::format("{} `{}`", is_float ? "floating point" : "integer", text_.substr(offset_, end - offset_));
}

// With the default limit, 128 levels may be open at once and the 129th is refused. A refused call
// takes no level, so leave_nested must follow successful calls only, or the limit would grow.
std::expected<void, JsonError> JsonCursor::enter_nested() {
    if (recursion_left_ == 0) return std::unexpected(error("recursion limit exceeded"));
    --recursion_left_;
    return {};
}

}  // namespace quillfern::core::shared
