/*
 * Parses JSON text strictly into a tree, reads checked scalars, enum names and tags out of such
 * trees, and writes trees back as text. parse_strict drives nlohmann's event parser into
 * StrictBuilder, which refuses bad structure while the tree grows. The readers take one value each
 * and refuse it through fail, which throws RecordCodecError, with describe supplying the words for
 * what was found. dump is the exception: it returns its failure as text.
 */
#include "core/shared/record_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace quillfern::core::shared::record_codec {

void fail(std::string message) { throw RecordCodecError(message); }

// The wording depends on the caller: for Arguments, values appear as JSON, otherwise in plainer
// terms. A string holding a"b reads "a\"b" in the first form and keeps its bare inner quote in the
// second.
std::string describe(const Json& value, Words words) {
    using T = Json::value_t;
    const bool as_json = words == Words::Arguments;
    switch (value.type()) {
        case T::null: return as_json ? "null" : "unit value";
        case T::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case T::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case T::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case T::number_float:
            return as_json ? fmt::format("floating point `{}`", value.dump())
                           : fmt::format("floating point `{}`", value.get<double>());
        case T::string:
            return as_json ? fmt::format("string {}", value.dump())
                           : fmt::format("string \"{}\"", value.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: return "value";
    }
    return "value";
}

void fail_type(const Json& value, std::string_view expected, Words words) {
    fail(fmt::format("invalid type: {}, expected {}", describe(value, words), expected));
}

namespace {

// Builds the document from the parser's events, refusing a member repeated within one object and
// nesting beyond `nesting_limit` as it goes. Members are appended in order without the ordered
// map's per-insert search (the key sets already know a name is new), so a document costs time in
// proportion to its size whatever the width of its arrays and objects.
class StrictBuilder {
public:
    // Moves the tree out, so it is called once, after the parse has ended.
    Json take() { return std::move(root_); }

    // The event methods answer true because a refusal leaves as an exception, not as a false that
    // would stop the parser without a text.
    bool null() { return push(Json(nullptr)); }
    bool boolean(bool value) { return push(Json(value)); }
    bool number_integer(Json::number_integer_t value) { return push(Json(value)); }
    bool number_unsigned(Json::number_unsigned_t value) { return push(Json(value)); }
    bool number_float(Json::number_float_t value, const Json::string_t&) { return push(Json(value)); }
    bool string(Json::string_t& value) { return push(Json(std::move(value))); }
    bool binary(Json::binary_t& value) { return push(Json::binary(std::move(value))); }

    // The announced size is ignored: JSON text does not state one, so containers grow as their
    // elements arrive.
    bool start_object(std::size_t) { return open(Json::object()); }
    bool start_array(std::size_t) { return open(Json::array()); }
    bool end_object() { return close(); }
    bool end_array() { return close(); }

    bool key(Json::string_t& name) {
        auto& names = frames_.back().names;
        // Names are kept per open object, so {"a":{"a":1}} passes and {"a":1,"a":2} is refused.
        // The set stores its own copy, which leaves name free to be moved below.
        if (!names.insert(name).second) fail(fmt::format("duplicate field `{}`", name));
        pending_key_ = std::move(name);
        return true;
    }

    template <class Exception>
    bool parse_error(std::size_t, const std::string&, const Exception& failure) {
        // Carries the parser's own text out to parse_strict, which rethrows it as a codec failure.
        throw failure;
    }

private:
    // container points into the tree owned by root_; names stays empty for an array.
    struct Frame {
        Json* container;
        std::set<std::string, std::less<>> names;
    };

    bool push(Json value) {
        place(std::move(value));
        return true;
    }

    // The innermost open container never moves while it is open: its parent only grows after it
    // has closed.
    Json* place(Json value) {
        if (frames_.empty()) {
            root_ = std::move(value);
            return &root_;
        }
        Json& top = *frames_.back().container;
        if (top.is_array()) {
            auto& items = top.get_ref<Json::array_t&>();
            items.push_back(std::move(value));
            return &items.back();
        }
        auto& members = top.get_ref<Json::object_t&>();
        // The parser reports a name just before its value, so the pending key belongs to this
        // member. It is used up here, before a nested object can set its own.
        members.emplace_back(std::move(pending_key_), std::move(value));
        return &members.back().second;
    }

    bool open(Json container) {
        // Only open containers count: at the limit a further array or object is refused before it
        // is placed, while a scalar still fits.
        if (static_cast<int>(frames_.size()) >= nesting_limit) fail("recursion limit exceeded");
        Json* placed = place(std::move(container));
        // Pushed after placing, because place takes the last frame as the parent; the other order
        // would make the container its own parent.
        frames_.push_back(Frame{placed, {}});
        return true;
    }

    bool close() {
        frames_.pop_back();
        return true;
    }

    Json root_;
    std::vector<Frame> frames_;
    std::string pending_key_;
};

}  // namespace

Json parse_strict(std::string_view bytes) {
    // nlohmann's parser skips a UTF-8 byte order mark, so it has to be refused before parsing
    // starts.
    if (bytes.starts_with("\xEF\xBB\xBF")) fail("expected value at line 1 column 1");
    StrictBuilder builder;
    try {
        Json::sax_parse(bytes.begin(), bytes.end(), &builder);
    } catch (const nlohmann::json::exception& failure) {
        fail(failure.what());
    }
    return builder.take();
}

bool read_bool(const Json& value, Words words) {
    if (!value.is_boolean()) fail_type(value, "a boolean", words);
    return value.get<bool>();
}

std::string read_string(const Json& value, Words words) {
    if (!value.is_string()) fail_type(value, "a string", words);
    return value.get<std::string>();
}

std::uint64_t read_unsigned(const Json& value, std::uint64_t max, std::string_view width, Words words) {
    // is_number_integer is true for unsigned values as well, so the second test is what singles
    // out the signed ones.
    if (value.is_number_integer() && !value.is_number_unsigned()) {
        // A parser may hold a non-negative integer as signed.
        const auto number = value.get<std::int64_t>();
        // The sign is tested before the cast: as unsigned, -1 becomes 18446744073709551615, which
        // would pass when max is the full 64-bit range.
        if (number < 0) fail(fmt::format("invalid value: integer `{}`, expected {}", number, width));
        if (static_cast<std::uint64_t>(number) > max)
            fail(fmt::format("invalid value: integer `{}`, expected {}", number, width));
        return static_cast<std::uint64_t>(number);
    }
    if (!value.is_number_unsigned()) fail_type(value, width, words);
    const auto number = value.get<std::uint64_t>();
    if (number > max) fail(fmt::format("invalid value: integer `{}`, expected {}", number, width));
    return number;
}

std::int64_t read_signed(const Json& value, Words words) {
    // Unsigned values are handled first because is_number_integer accepts them too, and
    // 9223372036854775808 would turn negative when fetched as signed.
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(fmt::format("invalid value: integer `{}`, expected i64", number));
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) fail_type(value, "i64", words);
    return value.get<std::int64_t>();
}

namespace {

std::size_t look_up(const EnumNames& names, std::string_view name) {
    if (auto ordinal = names.lookup(name)) return *ordinal;
    fail(names.unknown_variant(name));
}

}  // namespace

// A plain string is accepted in every form; context.enums only decides what else may stand there.
// Name allows nothing more, InPlace gives one text for all wrong shapes, and the remaining form
// separates a wrong type from a wrong member count.
std::size_t read_enum_ordinal(const Json& value, const EnumNames& names, const ReadContext& context) {
    if (value.is_string()) return look_up(names, value.get_ref<const std::string&>());
    const EnumForm form = context.enums;
    if (form == EnumForm::Name) fail_type(value, "a variant name", context.words);
    if (form == EnumForm::InPlace) {
        if (!value.is_object() || value.size() != 1) fail("expected value");
    } else {
        if (!value.is_object()) fail_type(value, "string or map");
        if (value.size() != 1) fail("invalid value: map, expected map with a single key");
    }
    const auto member = value.begin();
    const std::size_t ordinal = look_up(names, member.key());
    if (!member.value().is_null()) fail_type(member.value(), "unit");
    return ordinal;
}

namespace detail {

// Checks that a record written as an array has no surplus elements and that the positions it
// leaves out may be defaulted. With count 4 and length 2, positions 2 and 3 must both be
// Defaulted. Given one, only that position is examined: for 3 the loop covers just 3, and for 1,
// already present, it covers nothing. presences must hold count entries.
void check_array_length(std::size_t length, std::string_view record, std::size_t count,
                        const FieldPresence* presences, std::optional<std::size_t> one) {
    if (length > count) fail(fmt::format("invalid length {}, expected fewer elements in array", length));
    const std::size_t first = one ? std::max(*one, length) : length;
    const std::size_t end = one ? std::min(*one + 1, count) : count;
    for (std::size_t i = first; i < end; ++i)
        if (presences[i] != FieldPresence::Defaulted)
            fail(fmt::format("invalid length {}, expected struct {} with {} elements", length, record, count));
}

// Reports the first unknown member in document order; the member named by tag is accepted even if
// names does not list it.
void refuse_unknown(const Json& object, const std::vector<std::string_view>& names, std::string_view tag) {
    for (auto member = object.begin(); member != object.end(); ++member) {
        if (!tag.empty() && member.key() == tag) continue;
        if (std::ranges::find(names, std::string_view(member.key())) == names.end()) {
            fail(fmt::format("unknown field `{}`, expected {}", member.key(),
                             names.empty() ? std::string("nothing") : expected_names(names)));
        }
    }
}

void fail_record_type(const Json& value, std::string_view record, std::size_t count, Words words) {
    // fail_type throws, so the shorter text below is reached only for other words.
    if (words == Words::Arguments) fail_type(value, fmt::format("struct {} with {} elements", record, count), words);
    fail_type(value, fmt::format("struct {}", record), words);
}

// The result is the position in names, so reordering that list changes what a tag stands for.
std::size_t read_tag(const Json& value, const std::vector<std::string_view>& names, Words words) {
    if (!value.is_string()) fail_type(value, "a variant name", words);
    const auto& name = value.get_ref<const std::string&>();
    const auto found = std::ranges::find(names, std::string_view(name));
    if (found == names.end()) fail(unknown_variant_message(name, names));
    return static_cast<std::size_t>(found - names.begin());
}

}  // namespace detail

std::expected<std::string, std::string> dump(const Json& value, Layout layout) {
    // One odd name (a path holding an unpaired surrogate) never costs the whole record.
    constexpr auto invalid_utf8 = Json::error_handler_t::replace;
    try {
        return layout == Layout::File ? value.dump(2, ' ', false, invalid_utf8) : value.dump(-1, ' ', false, invalid_utf8);
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
}

}  // namespace quillfern::core::shared::record_codec
