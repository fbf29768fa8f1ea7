/*
 * Reads TOML text with toml++ and copies the result into plain values that know their place in the
 * source. parse_toml builds a position map first, because both the converted tree and a syntax
 * error need reader positions turned into byte offsets. The two text functions then serve error
 * messages: one names a value that was found, the other quotes the source line with carets under
 * the span.
 */
#include "core/cleanup/rules/toml_document.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <fmt/format.h>
#include <toml++/toml.h>

namespace quillfern::core::cleanup::rules {

namespace {

// Matches bytes of the form 10xxxxxx, the second and later bytes of a UTF-8 character, so counting
// the remaining bytes counts characters.
bool is_continuation_byte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// The reader reports positions as 1-based lines and columns counted in characters; the decoders
// and the rendering work in byte offsets.
class PositionMap {
public:
    // Keeps a view, so the text must outlive the map. Entry k of the line table is the offset at
    // which line k + 1 starts.
    explicit PositionMap(std::string_view text) : text_(text) {
        // The reader does not count a byte order mark as a column.
        line_starts_.push_back(text.starts_with("\xEF\xBB\xBF") ? 3 : 0);
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') line_starts_.push_back(i + 1);
    }

    std::size_t offset(const toml::source_position& position) const {
        if (position.line == 0) return 0;
        if (position.line > line_starts_.size()) return text_.size();
        std::size_t at = line_starts_[position.line - 1];
        // Advances a byte at a time and counts a column only on reaching the next character. In "é
        // = 1", column 3 is the equals sign at offset 3, as é takes two bytes. A column past the
        // line's end stops at its line feed.
        for (std::size_t column = 1; column < position.column && at < text_.size() && text_[at] != '\n';) {
            ++at;
            if (at >= text_.size() || !is_continuation_byte(text_[at])) ++column;
        }
        return at;
    }

    Span span(const toml::source_region& region) const {
        auto start = offset(region.begin);
        // Keeps the end from falling before the start, so lengths taken by subtraction cannot wrap
        // around.
        return Span{start, std::max(start, offset(region.end))};
    }

private:
    std::string_view text_;
    std::vector<std::size_t> line_starts_;
};

TomlValue convert(const toml::node& node, const PositionMap& positions, std::string_view text, Span fallback) {
    TomlValue out;
    // A node without a position takes the span of its key, or of the enclosing array, so an error
    // about it still points somewhere useful.
    out.span = node.source().begin.line == 0 ? fallback : positions.span(node.source());
    switch (node.type()) {
    case toml::node_type::table: {
        out.kind = TomlKind::Table;
        for (auto&& [key, child] : *node.as_table()) {
            auto key_span = positions.span(key.source());
            out.entries.push_back(TomlEntry{std::string(key.str()), key_span, convert(child, positions, text, key_span)});
        }
        std::sort(out.entries.begin(), out.entries.end(), [](const TomlEntry& a, const TomlEntry& b) {
            return std::string_view(a.key).compare(b.key) < 0;  // char_traits<char> compares as unsigned bytes
        });
        break;
    }
    case toml::node_type::array:
        out.kind = TomlKind::Array;
        for (auto&& child : *node.as_array()) out.items.push_back(convert(child, positions, text, out.span));
        break;
    case toml::node_type::string:
        out.kind = TomlKind::String;
        out.text = node.as_string()->get();
        break;
    case toml::node_type::integer:
        out.kind = TomlKind::Integer;
        out.integer = node.as_integer()->get();
        break;
    case toml::node_type::floating_point:
        out.kind = TomlKind::Float;
        out.number = node.as_floating_point()->get();
        break;
    case toml::node_type::boolean:
        out.kind = TomlKind::Boolean;
        out.flag = node.as_boolean()->get();
        break;
    default:  // date, time, date-time
        out.kind = TomlKind::DateTime;
        // Cut from the source instead of being formatted again, so the value keeps its original
        // spelling. The start never exceeds the text size, which substr requires.
        out.text = std::string(text.substr(out.span.start, out.span.end - out.span.start));
        break;
    }
    return out;
}

// Debug-style quoting of a string value: quotes, backslashes and control characters escaped.
std::string quote_debug(std::string_view text) {
    std::string out = "\"";
    for (std::size_t i = 0; i < text.size(); ++i) {
        auto c = static_cast<unsigned char>(text[i]);
        switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\0': out += "\\0"; break;
        default:
            if (c < 0x20 || c == 0x7F) {
                out += fmt::format("\\u{{{:x}}}", c);
            } else if (c == 0xC2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) < 0xA0) {
                out += fmt::format("\\u{{{:x}}}", static_cast<unsigned char>(text[i + 1]));  // C1 controls
                ++i;
            } else {
                out += static_cast<char>(c);
            }
        }
    }
    return out + "\"";
}

// A float with at least one decimal place, never in exponent form: 3 is "3.0", 1e-7 is
// "0.0000001".
std::string float_text(double value) {
    if (std::isnan(value)) return "NaN";
    if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
    // Fixed notation of a double can run to more than 300 characters, for very large and very
    // small values alike; the buffer has room for the longest, so the error code is not read.
    char buffer[400];
    auto result = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
    std::string out(buffer, result.ptr);
    if (out.find('.') == std::string::npos) out += ".0";
    return out;
}

std::size_t count_characters(std::string_view text) {
    return static_cast<std::size_t>(std::count_if(text.begin(), text.end(), [](char c) { return !is_continuation_byte(c); }));
}

}  // namespace

std::expected<TomlValue, TomlSyntaxError> parse_toml(std::string_view text) {
    // Declared outside the try block because the handler needs it too.
    PositionMap positions(text);
    try {
        auto document = toml::parse(text);
        auto out = convert(document, positions, text, Span{});
        // Replaces the position that convert took from the reader for the document table.
        out.span = Span{};
        return out;
    } catch (const toml::parse_error& error) {
        std::string message(error.description());
        // The reader words a second definition of a key as a redefinition of the earlier value.
        if (message.find("cannot redefine existing") != std::string::npos) message = "duplicate key";
        return std::unexpected(TomlSyntaxError{std::move(message), positions.span(error.source())});
    }
}

std::string describe_found(const TomlValue& value) {
    switch (value.kind) {
    case TomlKind::String: return "string " + quote_debug(value.text);
    case TomlKind::Integer: return fmt::format("integer `{}`", value.integer);
    case TomlKind::Float: return "floating point `" + float_text(value.number) + "`";
    case TomlKind::Boolean: return value.flag ? "boolean `true`" : "boolean `false`";
    case TomlKind::Array: return "sequence";
    case TomlKind::DateTime:
    case TomlKind::Table: return "map";
    }
    // Reached only by a kind outside the enumeration.
    return "map";
}

std::string render_positioned(std::string_view text, Span span, std::string_view message) {
    // A start past the end is pulled back, so the substr calls below cannot throw.
    auto start = std::min(span.start, text.size());
    // Searches only before the start, so a span that begins on a line feed belongs to the line it
    // ends.
    auto last_break = text.substr(0, start).rfind('\n');
    auto line_start = last_break == std::string_view::npos ? 0 : last_break + 1;
    auto line_end = text.find('\n', line_start);
    if (line_end == std::string_view::npos) line_end = text.size();
    auto line_number = static_cast<std::size_t>(std::count(text.begin(), text.begin() + static_cast<std::ptrdiff_t>(start), '\n')) + 1;
    auto preceding = count_characters(text.substr(line_start, start - line_start));
    auto column = preceding + 1;
    auto line_text = text.substr(line_start, line_end - line_start);

    auto length = span.end > span.start ? span.end - span.start : 0;
    auto room = line_text.size() > preceding ? line_text.size() - preceding : 0;
    // An empty span still gets one caret, and one that runs over several lines is cut to the
    // first. For "a = 5" with span 4 to 5, both length and room are 1.
    auto carets = std::max<std::size_t>(1, std::min(length, room));

    auto number = std::to_string(line_number);
    // As wide as the line number and the space after it, which lines up the three bars.
    std::string gutter(number.size() + 1, ' ');
    std::string out = fmt::format("TOML parse error at line {}, column {}\n", line_number, column);
    out += gutter + "|\n";
    out += number + " | " + std::string(line_text) + "\n";
    // The quoted text starts one space after its bar, so `column` spaces put the first caret under
    // the character at that column.
    out += gutter + "|" + std::string(column, ' ') + std::string(carets, '^') + "\n";
    out += std::string(message) + "\n";
    return out;
}

}  // namespace quillfern::core::cleanup::rules
