#pragma once
// A parsed TOML document as the rule decoders see it: a tree of plain values, each key and value
// carrying its byte span in the source text, each table holding its entries in ascending byte
// order of their keys. The parser behind it stays inside toml_document.cpp.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::rules {

// Byte offsets into the source text, end exclusive.
struct Span {
    std::size_t start = 0;
    std::size_t end = 0;
    bool operator==(const Span&) const = default;
};

enum class TomlKind : std::uint8_t { String, Integer, Float, Boolean, DateTime, Array, Table };

struct TomlEntry;

struct TomlValue {
    TomlKind kind = TomlKind::Table;
    Span span;
    std::string text;          // String: the value, escapes resolved; DateTime: the value as written
    std::int64_t integer = 0;  // Integer
    double number = 0;         // Float
    bool flag = false;         // Boolean
    std::vector<TomlValue> items;    // Array
    std::vector<TomlEntry> entries;  // Table, ascending byte order of the keys
};

struct TomlEntry {
    std::string key;
    Span key_span;
    TomlValue value;
};

// A syntax error of the document, with the reader's message; a key defined twice reads
// "duplicate key".
struct TomlSyntaxError {
    std::string message;
    Span span;
};

// Parses a TOML 1.0 document. The document table has the span (0, 0).
std::expected<TomlValue, TomlSyntaxError> parse_toml(std::string_view text);

// How a found value is named in "invalid type" messages: "string \"x\"", "integer `5`",
// "floating point `1.0`", "boolean `true`", "sequence", "map" (tables and date-times alike).
std::string describe_found(const TomlValue& value);

// The five-line positioned rendering of a message at a span of `text`: the line and column
// (in characters), the gutter, the quoted source line and the carets (in bytes, clipped to the
// line), then the message; each line ends with a line feed.
std::string render_positioned(std::string_view text, Span span, std::string_view message);

}  // namespace quillfern::core::cleanup::rules
