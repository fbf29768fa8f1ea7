#pragma once
// Reading and writing records through their field tables (record_table.hpp) as JSON values.
// Include only in the files that encode or decode: it brings in nlohmann-json.
//
// Writing puts every field in table order; an absent optional value is written as null, a field
// is left out only when its record names it among its omitted defaults (below) and it holds its
// default value. `to_text` gives the compact layout (no whitespace) or the stored-file layout
// (two-space indentation, ": " between key and value, no trailing line feed).
//
// Reading is strict. A record is an object (fields by name, in any order; unknown members skipped
// or refused per table) or, where the table allows, an array of its values in field order. Missing
// required fields are named in field order before any value is read; values are then read in field
// order and a value of the wrong kind fails with what was expected ("invalid type: string \"x\",
// expected u64"). Repeated members, nesting beyond the limit and a byte-order mark are refused by
// `parse_strict`. Failures are `RecordCodecError` exceptions carrying the message; `from_text`
// turns them into an unexpected value.
//
// The same reader serves the stored documents and the command arguments the web UI sends; the two
// differ only in their words (`Words`): how a value is named in a message, how a record of the
// wrong kind is expected, whether an enumeration may be a one-member map, and whether missing
// fields are named before any value is read or as each is reached.
//
// Members whose wire form no table describes provide, by argument-dependent lookup,
//     T wire_read(std::type_identity<T>, const nlohmann::ordered_json&, const ReadContext&);
//     nlohmann::ordered_json wire_write(const T&);
// (the reader alone, or both) declared in the header that declares T, so that every file instantiating the
// codec for a record holding a T sees them.
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <cstdint>
#include <expected>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

namespace quillfern::core::shared::record_codec {

using Json = nlohmann::ordered_json;

class RecordCodecError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

[[noreturn]] void fail(std::string message);

// The words of the messages.
enum class Words {
    // Stored documents: null is "unit value", numbers and text as read ("floating point `1000`",
    // "string \"a\"b\""), a record of the wrong kind "expected struct X", missing fields named first.
    Documents,
    // Command arguments: null is "null", numbers and text as JSON ("floating point `1000.0`",
    // "string \"a\\\"b\""), a record of the wrong kind "expected struct X with N elements",
    // enumerations names only ("expected a variant name"), each missing field named when reached.
    Arguments,
};

// How a value looks in a message: "unit value", "boolean `true`", "integer `5`", "floating point
// `1.5`", "string \"x\"", "sequence", "map".
std::string describe(const Json& value, Words words = Words::Documents);
[[noreturn]] void fail_type(const Json& value, std::string_view expected, Words words = Words::Documents);

// How enumerated values may be written where they are read.
enum class EnumForm {
    // A string naming an accepted name, or {"name": null}; anything else is "expected value".
    InPlace,
    // A value that was held before its record's type was known: a string, or a map with exactly
    // one member, an accepted name whose value is null.
    Buffered,
    // A string only; anything else is "expected a variant name".
    Name,
};

struct ReadContext {
    EnumForm enums = EnumForm::InPlace;
    Words words = Words::Documents;
};

// The reading of the command arguments.
inline constexpr ReadContext arguments_context{EnumForm::Name, Words::Arguments};

// The whole text as one value: refuses a byte-order mark ("expected value at line 1 column 1"), a
// member repeated within one object ("duplicate field `x`") and nesting beyond `nesting_limit`
// ("recursion limit exceeded"); everything else malformed is the parser's own message.
inline constexpr int nesting_limit = 128;
Json parse_strict(std::string_view bytes);

// ---- scalars ----

bool read_bool(const Json& value, Words words = Words::Documents);
std::string read_string(const Json& value, Words words = Words::Documents);
// Negative or above `max`: "invalid value: integer `n`, expected <width>".
std::uint64_t read_unsigned(const Json& value, std::uint64_t max, std::string_view width, Words words = Words::Documents);
std::int64_t read_signed(const Json& value, Words words = Words::Documents);

struct EnumNames {
    std::optional<std::size_t> (*lookup)(std::string_view name);
    std::string (*unknown_variant)(std::string_view name);
};
std::size_t read_enum_ordinal(const Json& value, const EnumNames& names, const ReadContext& context);

template <typename E>
constexpr EnumNames enum_names() {
    return {[](std::string_view name) -> std::optional<std::size_t> {
                if (auto value = from_wire_name<E>(name)) return static_cast<std::size_t>(*value);
                return std::nullopt;
            },
            [](std::string_view name) { return unknown_variant_message<E>(name); }};
}

template <typename T> struct is_vector : std::false_type {};
template <typename T> struct is_vector<std::vector<T>> : std::true_type {};

template <typename T>
concept WireEnum = std::is_enum_v<T> && requires { WireNames<T>::names; };

template <typename T>
concept CustomRead = requires(const Json& value, const ReadContext& context) {
    { wire_read(std::type_identity<T>{}, value, context) } -> std::same_as<T>;
};
// A writing hook goes with a reading hook: with the `type_identity` of the reading hook, a value
// that merely converts to a hooked type (a payload of an envelope) never takes the envelope's writer.
template <typename T>
concept CustomWrite = CustomRead<T> && requires(const T& out) {
    { wire_write(out) } -> std::same_as<Json>;
};

template <typename T>
constexpr std::string_view unsigned_width() {
    if constexpr (sizeof(T) == 8) return "u64";
    else if constexpr (sizeof(T) == 4) return "u32";
    else if constexpr (sizeof(T) == 2) return "u16";
    else return "u8";
}

template <typename T> T read(const Json& value, const ReadContext& context = {});
template <typename T> Json write(const T& value);

// ---- records ----

namespace detail {

template <std::size_t N>
std::vector<std::string_view> names_of(const std::array<std::string_view, N>& names) {
    return {names.begin(), names.end()};
}

template <typename Table>
constexpr auto field_names(const Table& table) {
    std::array<std::string_view, Table::size> names{};
    std::apply([&](const auto&... fields) {
        std::size_t i = 0;
        ((names[i++] = fields.name), ...);
    }, table.fields);
    return names;
}

template <typename Table>
constexpr auto field_presences(const Table& table) {
    std::array<FieldPresence, Table::size> presences{};
    std::apply([&](const auto&... fields) {
        std::size_t i = 0;
        ((presences[i++] = fields.presence), ...);
    }, table.fields);
    return presences;
}

// Array form: more elements than fields fails; so does a missing element other than a defaulted one
// (all of them at once unless `one` names the index reached).
void check_array_length(std::size_t length, std::string_view record, std::size_t count,
                        const FieldPresence* presences, std::optional<std::size_t> one = std::nullopt);
// Fails on the first member (in the object's order) that is neither a field nor `tag`.
void refuse_unknown(const Json& object, const std::vector<std::string_view>& names, std::string_view tag = {});
[[noreturn]] void fail_record_type(const Json& value, std::string_view record, std::size_t count, Words words);
// The index of the name `value` holds among `names` (a tagged variant's alternatives).
std::size_t read_tag(const Json& value, const std::vector<std::string_view>& names, Words words);

}  // namespace detail

// A record from its object or array form; `tag` is a member of the object that belongs to the
// variant holding the record, never unknown.
template <WireRecord R>
R read_record(const Json& value, const ReadContext& context = {}, std::string_view tag = {}) {
    static constexpr auto table = wire_table(std::type_identity<R>{});
    static constexpr auto names = detail::field_names(table);
    static constexpr auto presences = detail::field_presences(table);
    constexpr std::size_t count = names.size();
    const bool missing_first = context.words == Words::Documents;
    std::array<const Json*, count> found{};
    const bool array_form = value.is_array() && table.accept_array;
    if (array_form) {
        if (missing_first) detail::check_array_length(value.size(), table.name, count, presences.data());
        else if (value.size() > count) detail::check_array_length(value.size(), table.name, count, presences.data(), 0);
        for (std::size_t i = 0; i < value.size(); ++i) found[i] = &value[i];
    } else if (value.is_object()) {
        if (table.refuse_unknown) detail::refuse_unknown(value, detail::names_of(names), tag);
        for (auto member = value.begin(); member != value.end(); ++member)
            for (std::size_t i = 0; i < count; ++i)
                if (names[i] == member.key()) found[i] = &member.value();
        if (missing_first)
            for (std::size_t i = 0; i < count; ++i)
                if (!found[i] && presences[i] == FieldPresence::Required) fail("missing field `" + std::string(names[i]) + "`");
    } else {
        detail::fail_record_type(value, table.name, count, context.words);
    }
    R out{};
    std::size_t index = 0;
    std::apply([&](const auto&... fields) {
        auto read_one = [&](const auto& field) {
            using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
            const std::size_t at = index++;
            const Json* present = found[at];
            if (!present && array_form) detail::check_array_length(value.size(), table.name, count, presences.data(), at);
            if (!present && !array_form && field.presence == FieldPresence::Required)
                fail("missing field `" + std::string(field.name) + "`");
            if constexpr (is_std_optional<Member>::value) {
                if (present && !present->is_null()) out.*field.member = read<typename Member::value_type>(*present, context);
                else if (field.presence != FieldPresence::Defaulted || present) out.*field.member = std::nullopt;
            } else if (present) {
                out.*field.member = read<Member>(*present, context);
            }
        };
        (read_one(fields), ...);
    }, table.fields);
    return out;
}

// A record that names, by argument-dependent lookup beside its table,
//     constexpr std::array<std::string_view, N> wire_omitted_defaults(std::type_identity<R>);
// fields (declared `.defaulted()` in its table) that are left out of the written object while they
// hold their default value, so that a field added later leaves the form earlier readers compare
// unchanged.
template <typename R>
concept OmitsDefaults = requires { wire_omitted_defaults(std::type_identity<R>{}); };

template <WireRecord R>
Json write_record(const R& record, Json object = Json::object()) {
    static constexpr auto table = wire_table(std::type_identity<R>{});
    std::apply([&](const auto&... fields) {
        auto write_one = [&](const auto& field) {
            using Member = typename std::remove_cvref_t<decltype(field)>::member_type;
            if constexpr (OmitsDefaults<R>) {
                static constexpr auto omitted = wire_omitted_defaults(std::type_identity<R>{});
                if (std::ranges::find(omitted, field.name) != omitted.end() && record.*field.member == Member{}) return;
            }
            object[std::string(field.name)] = write(record.*field.member);
        };
        (write_one(fields), ...);
    }, table.fields);
    return object;
}

// ---- tagged variants ----

namespace detail {

template <typename Variant, std::size_t... I>
Variant read_alternative(std::size_t index, const Json& value, const ReadContext& context, std::string_view tag,
                         std::index_sequence<I...>) {
    Variant out;
    ((index == I ? (out = read_record<std::variant_alternative_t<I, Variant>>(value, context, tag), 0) : 0), ...);
    return out;
}

}  // namespace detail

template <WireVariant V>
V read_variant(const Json& value, const ReadContext& context = {}) {
    static constexpr auto table = wire_variant(std::type_identity<V>{});
    if (!value.is_object()) fail_type(value, "internally tagged enum " + std::string(table.name), context.words);
    const auto tag = value.find(table.tag);
    if (tag == value.end()) fail("missing field `" + std::string(table.tag) + "`");
    const std::size_t index = detail::read_tag(*tag, detail::names_of(table.names), context.words);
    return detail::read_alternative<V>(index, value, context, table.tag,
                                       std::make_index_sequence<std::variant_size_v<V>>{});
}

// The tag first, then the alternative's fields.
template <WireVariant V>
Json write_variant(const V& value) {
    static constexpr auto table = wire_variant(std::type_identity<V>{});
    return std::visit([&](const auto& alternative) {
        return write_record(alternative, Json{{std::string(table.tag), std::string(table.names[value.index()])}});
    }, value);
}

// ---- any value ----

template <typename T>
T read(const Json& value, const ReadContext& context) {
    if constexpr (CustomRead<T>) {
        return wire_read(std::type_identity<T>{}, value, context);
    } else if constexpr (std::is_same_v<T, bool>) {
        return read_bool(value, context.words);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string(value, context.words);
    } else if constexpr (WireEnum<T>) {
        static constexpr EnumNames names = enum_names<T>();
        return static_cast<T>(read_enum_ordinal(value, names, context));
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return static_cast<T>(read_unsigned(value, std::numeric_limits<T>::max(), unsigned_width<T>(), context.words));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return read_signed(value, context.words);
    } else if constexpr (is_std_optional<T>::value) {
        if (value.is_null()) return std::nullopt;
        return read<typename T::value_type>(value, context);
    } else if constexpr (is_vector<T>::value) {
        if (!value.is_array()) fail_type(value, "a sequence", context.words);
        T out;
        out.reserve(value.size());
        for (const auto& element : value) out.push_back(read<typename T::value_type>(element, context));
        return out;
    } else if constexpr (WireVariant<T>) {
        return read_variant<T>(value, context);
    } else {
        static_assert(WireRecord<T>, "no wire form for this type: give it a table or wire_read/wire_write");
        return read_record<T>(value, context);
    }
}

template <typename T>
Json write(const T& value) {
    if constexpr (CustomWrite<T>) {
        return wire_write(value);
    } else if constexpr (WireVariant<T>) {
        return write_variant(value);
    } else if constexpr (WireEnum<T>) {
        return std::string(wire_name(value));
    } else if constexpr (is_std_optional<T>::value) {
        return value ? write(*value) : Json(nullptr);
    } else if constexpr (is_vector<T>::value) {
        auto array = Json::array();
        for (const auto& element : value) array.push_back(write(element));
        return array;
    } else if constexpr (WireRecord<T>) {
        return write_record(value);
    } else {
        return Json(value);
    }
}

// ---- shapes ----
// A small description of a value's wire form, for checking the web UI's types against the tables:
// "string", "boolean", "u64" ..., {"enum": [names]}, {"list": shape}, {"nullable": shape}, for
// a record {"record": name, "fields": [{"name": n, "shape": shape, "absentAllowed": bool}]}, and
// for a tagged variant {"variant": name, "tag": member, "alternatives": [{"name": n, "shape":
// record}]}. Members written by hand are "custom".

template <typename T>
Json wire_shape() {
    if constexpr (CustomWrite<T>) {
        return "custom";
    } else if constexpr (WireVariant<T>) {
        static constexpr auto table = wire_variant(std::type_identity<T>{});
        auto alternatives = Json::array();
        [&]<std::size_t... I>(std::index_sequence<I...>) {
            (alternatives.push_back(Json{{"name", std::string(table.names[I])},
                                         {"shape", wire_shape<std::variant_alternative_t<I, T>>()}}),
             ...);
        }(std::make_index_sequence<std::variant_size_v<T>>{});
        return Json{{"variant", std::string(table.name)}, {"tag", std::string(table.tag)},
                    {"alternatives", std::move(alternatives)}};
    } else if constexpr (std::is_same_v<T, bool>) {
        return "boolean";
    } else if constexpr (std::is_same_v<T, std::string>) {
        return "string";
    } else if constexpr (WireEnum<T>) {
        auto names = Json::array();
        for (const auto name : WireNames<T>::names) names.push_back(std::string(name));
        return Json{{"enum", std::move(names)}};
    } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
        return std::string(unsigned_width<T>());
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return "i64";
    } else if constexpr (is_std_optional<T>::value) {
        return Json{{"nullable", wire_shape<typename T::value_type>()}};
    } else if constexpr (is_vector<T>::value) {
        return Json{{"list", wire_shape<typename T::value_type>()}};
    } else {
        static_assert(WireRecord<T>, "no wire form for this type");
        static constexpr auto table = wire_table(std::type_identity<T>{});
        auto fields = Json::array();
        std::apply([&](const auto&... field) {
            (fields.push_back(Json{{"name", std::string(field.name)},
                                   {"shape", wire_shape<typename std::remove_cvref_t<decltype(field)>::member_type>()},
                                   {"absentAllowed", field.presence != FieldPresence::Required}}),
             ...);
        }, table.fields);
        return Json{{"record", std::string(table.name)}, {"fields", std::move(fields)}};
    }
}

// ---- text ----

enum class Layout { Compact, File };

// Text that is not valid UTF-8 is written with U+FFFD in place of each bad sequence. Fails only
// when memory runs out (the serialiser's message).
std::expected<std::string, std::string> dump(const Json& value, Layout layout);

template <typename T>
std::expected<std::string, std::string> to_text(const T& value, Layout layout) {
    try {
        return dump(write(value), layout);
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
}

// The value or the first refusal's text.
template <typename T>
std::expected<T, std::string> from_text(std::string_view bytes, const ReadContext& context = {}) {
    try {
        return read<T>(parse_strict(bytes), context);
    } catch (const std::exception& failure) {
        return std::unexpected(std::string(failure.what()));
    }
}

}  // namespace quillfern::core::shared::record_codec
