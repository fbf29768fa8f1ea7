/*
 * Turns a request body into an Arguments value and sends a command's outcome back. A JSON body is
 * parsed with a watch on the parser's events, because the finished tree no longer shows repeated
 * keys; raw bytes are stored unparsed. ArgumentReader later looks up each key with find and asks
 * duplicate_within about it before decoding.
 */
#include "app/commands/arguments.hpp"

#include "app/bounded_json.hpp"

#include <set>
#include <vector>

namespace quillfern::app::commands {

namespace {

// Watches the parser for keys repeated within one object. nlohmann keeps the last of repeated keys
// silently; the commands refuse them instead, so each repeat is noted under the top-level key
// whose value holds it (or under the key itself when it repeats at the top level).
class DuplicateWatch {
public:
    void operator()(nlohmann::json::parse_event_t event, std::string_view key) {
        using Event = nlohmann::json::parse_event_t;
        switch (event) {
            case Event::object_start: frames_.push_back(Frame{true, {}}); break;
            case Event::array_start: frames_.push_back(Frame{false, {}}); break;
            case Event::object_end:
            case Event::array_end:
                if (!frames_.empty()) frames_.pop_back();
                break;
            case Event::key: on_key(std::string(key)); break;
            case Event::value: break;
        }
    }

    std::map<std::string, std::string, std::less<>> take() { return std::move(duplicates_); }

private:
    struct Frame {
        bool object;
        std::set<std::string, std::less<>> keys;
    };

    void on_key(std::string key) {
        if (frames_.empty() || !frames_.back().object) return;
        // One open frame means the key belongs to the body's own object. For a body such as
        // [{"a":1,"a":2}] the root frame is an array, so top_key_ stays unset and no repeat is
        // noted.
        const bool top_level = frames_.size() == 1 && root_is_object();
        if (top_level) top_key_ = key;
        // For {"request":{"id":1,"id":2}} the second id fails to insert and request -> id is
        // stored. try_emplace keeps the first repeat found under a top-level key.
        if (!frames_.back().keys.insert(key).second && top_key_) duplicates_.try_emplace(*top_key_, std::move(key));
    }

    bool root_is_object() const { return frames_.front().object; }

    std::vector<Frame> frames_;
    std::optional<std::string> top_key_;
    std::map<std::string, std::string, std::less<>> duplicates_;
};

}  // namespace

std::expected<Arguments, std::string> Arguments::parse_json(std::string_view body,
                                                            std::map<std::string, std::string> headers) {
    Arguments arguments;
    arguments.headers_ = std::move(headers);
    // Empty text is not valid JSON, so it becomes an empty object here instead of a parse failure.
    if (body.empty()) {
        arguments.json_ = nlohmann::ordered_json::object();
        return arguments;
    }
    DuplicateWatch watch;
    // Passed by reference so that the repeats are collected in this watch, which take() empties
    // below, and not in a copy of it.
    auto parsed = parse_bounded_ordered_json(body, std::ref(watch));
    if (!parsed) return std::unexpected(std::move(parsed.error()));
    arguments.json_ = std::move(*parsed);
    arguments.duplicates_ = watch.take();
    return arguments;
}

Arguments Arguments::from_bytes(std::string bytes, std::map<std::string, std::string> headers) {
    Arguments arguments;
    arguments.is_bytes_ = true;
    arguments.bytes_ = std::move(bytes);
    arguments.headers_ = std::move(headers);
    return arguments;
}

std::optional<std::string_view> Arguments::header(std::string_view name) const {
    const auto found = headers_.find(std::string(name));
    if (found == headers_.end()) return std::nullopt;
    // The view points into headers_ and is valid only while this Arguments lives.
    return std::string_view(found->second);
}

const nlohmann::ordered_json* Arguments::find(std::string_view key) const {
    if (is_bytes_ || !json_.is_object()) return nullptr;
    const auto found = json_.find(key);
    return found == json_.end() ? nullptr : &*found;
}

std::optional<std::string> Arguments::duplicate_within(std::string_view key) const {
    const auto found = duplicates_.find(key);
    if (found == duplicates_.end()) return std::nullopt;
    return found->second;
}

void answer_json(Invocation& invocation, error::CommandResult<nlohmann::ordered_json> outcome) {
    if (!outcome) return invocation.fail(std::move(outcome.error()));
    auto text = encode::to_text(*outcome);
    if (!text) return invocation.reject(std::move(text.error()));
    invocation.succeed(std::move(*text));
}

}  // namespace quillfern::app::commands
