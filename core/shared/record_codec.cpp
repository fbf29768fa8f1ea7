#include "core/shared/record_codec.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <set>

namespace quillfern::core::shared::record_codec {

void fail(std::string message) { throw RecordCodecError(message); }

std::string describe(const Json& value) {
    using T = Json::value_t;
    switch (value.type()) {
        case T::null: return "unit value";
        case T::boolean: return fmt::format("boolean `{}`", value.get<bool>() ? "true" : "false");
        case T::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case T::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case T::number_float: return fmt::format("floating point `{}`", value.get<double>());
        case T::string: return fmt::format("string \"{}\"", value.get_ref<const std::string&>());
        case T::array: return "sequence";
        case T::object: return "map";
        case T::binary: return "byte array";
        case T::discarded: return "value";
    }
    return "value";
}

void fail_type(const Json& value, std::string_view expected) {
    fail(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

Json parse_strict(std::string_view bytes) {
    if (bytes.starts_with("\xEF\xBB\xBF")) fail("expected value at line 1 column 1");
    std::vector<std::set<std::string, std::less<>>> objects;
    std::vector<bool> frame_is_object;
    auto watch = [&](int depth, Json::parse_event_t event, Json& parsed) {
        switch (event) {
            case Json::parse_event_t::object_start:
            case Json::parse_event_t::array_start:
                if (depth >= nesting_limit) fail("recursion limit exceeded");
                frame_is_object.push_back(event == Json::parse_event_t::object_start);
                if (frame_is_object.back()) objects.emplace_back();
                break;
            case Json::parse_event_t::object_end:
            case Json::parse_event_t::array_end:
                if (!frame_is_object.empty()) {
                    if (frame_is_object.back()) objects.pop_back();
                    frame_is_object.pop_back();
                }
                break;
            case Json::parse_event_t::key:
                if (!objects.empty() && !objects.back().insert(parsed.get<std::string>()).second)
                    fail(fmt::format("duplicate field `{}`", parsed.get_ref<const std::string&>()));
                break;
            case Json::parse_event_t::value: break;
        }
        return true;
    };
    try {
        return Json::parse(bytes.begin(), bytes.end(), watch);
    } catch (const nlohmann::json::exception& failure) {
        fail(failure.what());
    }
}

bool read_bool(const Json& value) {
    if (!value.is_boolean()) fail_type(value, "a boolean");
    return value.get<bool>();
}

std::string read_string(const Json& value) {
    if (!value.is_string()) fail_type(value, "a string");
    return value.get<std::string>();
}

std::uint64_t read_unsigned(const Json& value, std::uint64_t max, std::string_view width) {
    if (value.is_number_integer() && !value.is_number_unsigned())
        fail(fmt::format("invalid value: integer `{}`, expected {}", value.get<std::int64_t>(), width));
    if (!value.is_number_unsigned()) fail_type(value, width);
    const auto number = value.get<std::uint64_t>();
    if (number > max) fail(fmt::format("invalid value: integer `{}`, expected {}", number, width));
    return number;
}

std::int64_t read_signed(const Json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            fail(fmt::format("invalid value: integer `{}`, expected i64", number));
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) fail_type(value, "i64");
    return value.get<std::int64_t>();
}

namespace {

std::size_t look_up(const EnumNames& names, std::string_view name) {
    if (auto ordinal = names.lookup(name)) return *ordinal;
    fail(names.unknown_variant(name));
}

}  // namespace

std::size_t read_enum_ordinal(const Json& value, const EnumNames& names, EnumForm form) {
    if (value.is_string()) return look_up(names, value.get_ref<const std::string&>());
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

void check_array_length(std::size_t length, std::string_view record, std::size_t count,
                        const FieldPresence* presences) {
    if (length > count) fail(fmt::format("invalid length {}, expected fewer elements in array", length));
    for (std::size_t i = length; i < count; ++i)
        if (presences[i] != FieldPresence::Defaulted)
            fail(fmt::format("invalid length {}, expected struct {} with {} elements", length, record, count));
}

void refuse_unknown(const Json& object, const std::vector<std::string_view>& names) {
    for (auto member = object.begin(); member != object.end(); ++member) {
        if (std::ranges::find(names, std::string_view(member.key())) == names.end()) {
            fail(fmt::format("unknown field `{}`, expected {}", member.key(),
                             names.empty() ? std::string("nothing") : expected_names(names)));
        }
    }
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
