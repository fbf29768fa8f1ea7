#pragma once
// The JSON plumbing of the settings documents: a parsed tree that keeps every object member in
// order, repeated keys included (so strict readers can refuse them), and a writer for the
// compact and the pretty layout (two spaces per level, ": " after a key, no final line feed).
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::core::settings::json {

struct Node {
    enum class Kind : std::uint8_t { Null, Boolean, Integer, IntegerOutOfRange, Float, String, Array, Object };
    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::string text;  // a string's content, or a number as written
    std::vector<Node> items;
    std::vector<std::pair<std::string, Node>> members;

    // In the words of invalid-type messages: "null", "boolean `true`", "integer `5`", "map", ...
    std::string describe() const;
};

// Parses one whole document (nesting limited to 128 levels); only whitespace may follow it.
std::expected<Node, std::string> parse_document(std::string_view text);

class Writer {
public:
    Writer(std::string& out, bool pretty) : out_(out), pretty_(pretty) {}
    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }
    void key(std::string_view name);
    void null();
    void boolean(bool value);
    void integer(std::int64_t value);
    void unsigned_integer(std::uint64_t value);
    void string(std::string_view value);

private:
    void before_value();
    void open(char bracket);
    void close(char bracket);
    void newline(std::size_t depth);

    std::string& out_;
    bool pretty_;
    std::vector<bool> empty_;  // per open bracket: nothing written in it yet
    bool after_key_ = false;
};

void write_escaped(std::string& out, std::string_view value);

}  // namespace quillfern::core::settings::json
