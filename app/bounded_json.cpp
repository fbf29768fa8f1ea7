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
        if (length > max_bytes_ - text_.size()) throw TooLarge{};
        text_.append(s, length);
    }

private:
    std::string& text_;
    const std::size_t max_bytes_;
};

}  // namespace

std::expected<nlohmann::json, std::string> parse_bounded_json(std::string_view text, const JsonParseCallback& callback,
                                                              int max_depth) {
    using Event = nlohmann::json::parse_event_t;
    int depth = 0;
    auto watch = [&](int parser_depth, Event event, nlohmann::json& parsed) {
        if (event == Event::object_start || event == Event::array_start) {
            if (++depth > max_depth) throw TooDeep{};
        } else if (event == Event::object_end || event == Event::array_end) {
            --depth;
        }
        return callback ? callback(parser_depth, event, parsed) : true;
    };
    try {
        return nlohmann::json::parse(text, watch);
    } catch (const TooDeep&) {
        return std::unexpected(fmt::format("the JSON value is nested deeper than {} levels", max_depth));
    } catch (const nlohmann::json::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
}

std::optional<std::string> dump_capped(const nlohmann::json& value, int indent, std::size_t max_bytes) {
    std::string text;
    try {
        nlohmann::detail::serializer<nlohmann::json> serializer(std::make_shared<CappedOutput>(text, max_bytes), ' ');
        serializer.dump(value, indent >= 0, false, static_cast<unsigned>(std::max(indent, 0)));
    } catch (const TooLarge&) {
        return std::nullopt;
    }
    return text;
}

}  // namespace quillfern::app
