#pragma once
// A cursor over JSON text for readers that decode values token by token (documents whose exact
// refusals matter). It reads strings with their escapes decoded, literals and the kind of the
// value at hand, and reports errors with their line and column.
#include <cstddef>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::core::shared {

struct JsonError {
    std::string message;
    std::size_t line = 1;
    std::size_t column = 0;
    // message + " at line <line> column <column>"
    std::string text() const;
};

class JsonCursor {
public:
    explicit JsonCursor(std::string_view text, std::size_t recursion_limit = 128)
        : text_(text), recursion_left_(recursion_limit) {}

    // Skips space, tab, line feed and carriage return.
    void skip_whitespace();
    bool at_end() const { return offset_ >= text_.size(); }
    std::optional<char> peek() const;
    void bump() { if (!at_end()) ++offset_; }
    std::size_t offset() const { return offset_; }

    // An error positioned at the current byte.
    JsonError error(std::string message) const;

    // At a quotation mark: the string with its escapes decoded (\uXXXX surrogate pairs to UTF-8).
    std::expected<std::string, JsonError> read_string();
    // At the literal's first letter: consumes it ("expected ident" when misspelt,
    // "EOF while parsing a value" when the text ends inside it).
    std::expected<void, JsonError> read_literal(std::string_view word);
    // What the value starting here is, in the words of invalid-type messages: "unit value",
    // "boolean `true`", "integer `5`", "floating point `1.5`", "string \"x\"", "sequence", "map".
    std::string describe_value() const;

    // Counts one nesting level against the limit ("recursion limit exceeded").
    std::expected<void, JsonError> enter_nested();
    void leave_nested() { ++recursion_left_; }

private:
    std::string_view text_;
    std::size_t offset_ = 0;
    std::size_t recursion_left_;
};

}  // namespace quillfern::core::shared
