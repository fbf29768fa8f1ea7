#pragma once
// JSON that comes from outside the process (request bodies, documents on disk) is parsed with a bound
// on its nesting, so that nothing done with it later (serialising, copying, comparing) recurses
// without limit, and serialised with a bound on its size, checked while the text grows.
// Include only from sources that already use nlohmann-json.
#include <nlohmann/json.hpp>

#include <cstddef>
#include <expected>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::app {

// Far deeper than any document of the application; far shallower than what a recursive walk survives.
inline constexpr int max_json_depth = 128;

// Watches the structure of a value while it is read: called with object_start, object_end,
// array_start and array_end (`key` empty), and with key for each key of an object, in text order.
using JsonStructureWatch = std::function<void(nlohmann::json::parse_event_t event, std::string_view key)>;

// Parses `text`, refusing arrays and objects nested deeper than `max_depth` as soon as the parser
// reaches that depth; `watch`, when given, sees the structure as it is read. Time and memory grow in
// proportion to the text, whatever its shape. Fails with the parser's message.
std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text,
                                                              const JsonStructureWatch& watch = {},
                                                              int max_depth = max_json_depth);
// The same, keeping each object's members in the order of the text.
std::expected<nlohmann::ordered_json, std::string> parse_bounded_ordered_json(std::string_view text,
                                                                              const JsonStructureWatch& watch = {},
                                                                              int max_depth = max_json_depth);

// `value` as text (indented by `indent` spaces, or compact for -1), or nothing as soon as the text
// would pass `max_bytes`.
std::optional<std::string> dump_capped(const nlohmann::json& value, int indent, std::size_t max_bytes);

}  // namespace quillfern::app
