/*
 * Parses JSON text into nlohmann values under a nesting limit, and writes values back as text
 * under a size limit. Both limits work by an exception thrown from inside the library's own loop:
 * BoundedDom stands between the SAX parser and the DOM builder and counts open containers, while
 * CappedOutput stands behind the serializer and measures the text. The functions at the end catch
 * those exceptions and turn them into an error string or an empty optional.
 */
#include "app/bounded_json.hpp"

#include <fmt/format.h>

#include <memory>

namespace quillfern::app {
namespace {

struct TooDeep {};
struct TooLarge {};

class CappedOutput final : public nlohmann::detail::output_adapter_protocol<char> {
public:
    CappedOutput(std::string& text, std::size_t max_bytes) : text_(text), max_bytes_(max_bytes) {}
    void write_character(char c) override {
        if (text_.size() >= max_bytes_) throw TooLarge{};
        text_.push_back(c);
    }
    void write_characters(const char* s, std::size_t length) override {
        // The text never grows past max_bytes_, so the subtraction cannot wrap. With a cap of 10
        // and 8 bytes held, a chunk of 2 still fits, and one of 3 throws before any of it is
        // appended.
        if (length > max_bytes_ - text_.size()) throw TooLarge{};
        text_.append(s, length);
    }

private:
    std::string& text_;
    const std::size_t max_bytes_;
};

// Builds the value as nlohmann's own DOM parser does, counting the nesting as it goes. (nlohmann's
// parser with a callback is not used: after each object it scans the whole enclosing container for
// discarded values, so an array of n objects costs n squared steps.)
template <typename Json>
class BoundedDom {
public:
    using json = Json;
    using Event = json::parse_event_t;

    BoundedDom(json& result, const JsonStructureWatch& watch, int max_depth)
        : dom_(result, true), watch_(watch), max_depth_(max_depth) {}

    bool null() { return dom_.null(); }
    bool boolean(bool value) { return dom_.boolean(value); }
    bool number_integer(json::number_integer_t value) { return dom_.number_integer(value); }
    bool number_unsigned(json::number_unsigned_t value) { return dom_.number_unsigned(value); }
    bool number_float(json::number_float_t value, const json::string_t& text) { return dom_.number_float(value, text); }
    bool string(json::string_t& value) { return dom_.string(value); }
    bool binary(json::binary_t& value) { return dom_.binary(value); }
    bool start_object(std::size_t size) {
        enter(Event::object_start);
        return dom_.start_object(size);
    }
    bool key(json::string_t& key) {
        // Told at each occurrence, so a watch can notice a duplicate key that the DOM folds into
        // one member.
        if (watch_) watch_(Event::key, key);
        return dom_.key(key);
    }
    bool end_object() {
        leave(Event::object_end);
        return dom_.end_object();
    }
    bool start_array(std::size_t size) {
        enter(Event::array_start);
        return dom_.start_array(size);
    }
    bool end_array() {
        leave(Event::array_end);
        return dom_.end_array();
    }
    template <class Exception>
    bool parse_error(std::size_t position, const std::string& last_token, const Exception& failure) {
        return dom_.parse_error(position, last_token, failure);  // throws
    }

private:
    void enter(Event event) {
        // Scalars do not count. With max_depth_ 2, [[1]] passes, while the third bracket of [[[
        // throws before the watch or the DOM hears of it.
        if (++depth_ > max_depth_) throw TooDeep{};
        if (watch_) watch_(event, {});
    }
    void leave(Event event) {
        --depth_;
        if (watch_) watch_(event, {});
    }

    nlohmann::detail::json_sax_dom_parser<json> dom_;
    const JsonStructureWatch& watch_;
    const int max_depth_;
    int depth_ = 0;
};

template <typename Json>
std::expected<Json, std::string> parse_bounded(std::string_view text, const JsonStructureWatch& watch, int max_depth) {
    Json result;
    try {
        BoundedDom<Json> dom(result, watch, max_depth);
        // The returned bool carries nothing more: dom_ was built to throw, so a syntax error, or
        // text left over after the value, arrives as an exception.
        Json::sax_parse(text, &dom);
    } catch (const TooDeep&) {
        return std::unexpected(fmt::format("the JSON value is nested deeper than {} levels", max_depth));
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
    return result;
}

}  // namespace

std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text, const JsonStructureWatch& watch,
                                                              int max_depth) {
    return parse_bounded<nlohmann::json>(text, watch, max_depth);
}

std::expected<nlohmann::ordered_json, std::string> parse_bounded_ordered_json(std::string_view text,
                                                                              const JsonStructureWatch& watch,
                                                                              int max_depth) {
    return parse_bounded<nlohmann::ordered_json>(text, watch, max_depth);
}

std::optional<std::string> dump_capped(const nlohmann::json& value, int indent, std::size_t max_bytes) {
    std::string text;
    try {
        nlohmann::detail::serializer<nlohmann::json> serializer(std::make_shared<CappedOutput>(text, max_bytes), ' ');
        // A negative indent means compact, and is raised to 0 because -1 cast to unsigned would be
        // a huge width. A string that is not valid UTF-8 makes the serializer throw nlohmann's
        // type_error, which passes through to the caller.
        serializer.dump(value, indent >= 0, false, static_cast<unsigned>(std::max(indent, 0)));
    } catch (const TooLarge&) {
        return std::nullopt;
    }
    return text;
}

}  // namespace quillfern::app
