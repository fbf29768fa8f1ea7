/*
 * Converts parsed TOML values into plain C++ values and words the errors for those that do not
 * fit. Most failures leave here without a span, and the list, record and union decoders fill in
 * the position of the value they were reading. Names are resolved to an index that the templates
 * cast to an enumerator, so the accepted names must stand in enumerator order.
 */
#include "core/cleanup/rules/field_decoding.hpp"

#include <algorithm>
#include <limits>

namespace quillfern::core::cleanup::rules::decoding {

namespace {

std::optional<std::size_t> find_name(const std::vector<std::string_view>& names, std::string_view text) {
    auto found = std::find(names.begin(), names.end(), text);
    if (found == names.end()) return std::nullopt;
    return static_cast<std::size_t>(found - names.begin());
}

std::string_view kind_word(TomlKind kind) {
    switch (kind) {
    case TomlKind::String: return "string";
    case TomlKind::Integer: return "integer";
    case TomlKind::Float: return "float";
    case TomlKind::Boolean: return "boolean";
    case TomlKind::DateTime: return "datetime";
    case TomlKind::Array: return "array";
    case TomlKind::Table: return "table";
    }
    return "table";
}

}  // namespace

std::string invalid_type(const TomlValue& found, std::string_view expected) {
    return "invalid type: " + describe_found(found) + ", expected " + std::string(expected);
}

std::string element_count(std::size_t n) {
    return std::to_string(n) + (n == 1 ? " element" : " elements");
}

Decoded<std::string> decode_text(const TomlValue& value) {
    if (value.kind != TomlKind::String) return fail(invalid_type(value, "a string"));
    return value.text;
}

Decoded<std::uint64_t> decode_unsigned(const TomlValue& value, std::uint64_t max, std::string_view type_name) {
    if (value.kind != TomlKind::Integer) return fail(invalid_type(value, type_name));
    // The sign must be tested before the cast: -1 would become the largest 64-bit value and pass a
    // u64 maximum. With the u32 maximum, 4294967295 passes and 4294967296 fails.
    if (value.integer < 0 || static_cast<std::uint64_t>(value.integer) > max)
        return fail("invalid value: " + describe_found(value) + ", expected " + std::string(type_name));
    return static_cast<std::uint64_t>(value.integer);
}

Decoded<std::uint32_t> decode_u32(const TomlValue& value) {
    auto decoded = decode_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32");
    if (!decoded) return std::unexpected(decoded.error());
    return static_cast<std::uint32_t>(*decoded);
}

Decoded<bool> decode_flag(const TomlValue& value) {
    if (value.kind != TomlKind::Boolean) return fail(invalid_type(value, "a boolean"));
    return value.flag;
}

// When an element fails, decode_list places the error at that element and not at the whole list.
Decoded<std::vector<std::string>> decode_text_list(const TomlValue& value) {
    return decode_list<std::string>(value, decode_text);
}

// With the names `a` and `b`, the string `b` and the table `{ b = {} }` both give 1. Matching is
// exact, including case.
Decoded<std::size_t> decode_enum_index(const TomlValue& value, const std::vector<std::string_view>& names) {
    if (value.kind == TomlKind::String) {
        if (auto index = find_name(names, value.text)) return *index;
        return fail(shared::unknown_variant_message(value.text, names));
    }
    if (value.kind != TomlKind::Table) return fail("wanted string or table");
    if (value.entries.empty()) return fail("wanted exactly 1 element, found 0 elements");
    if (value.entries.size() > 1) return fail("wanted exactly 1 element, more than 1 element");
    const auto& entry = value.entries.front();
    auto index = find_name(names, entry.key);
    if (!index) return fail(shared::unknown_variant_message(entry.key, names));
    const auto& unit = entry.value;
    if (unit.kind == TomlKind::Table) {
        // The chosen name carries no data, so content here is an error, placed at the inner value
        // and not at the surrounding table.
        if (!unit.entries.empty()) return fail_at("expected empty table", unit.span);
    } else if (unit.kind == TomlKind::Array) {
        if (!unit.items.empty()) return fail_at("expected empty array", unit.span);
    } else {
        return fail_at("expected table, found " + std::string(kind_word(unit.kind)), unit.span);
    }
    return *index;
}

// Stricter than decode_enum_index: the one-entry table form is refused as an invalid type.
Decoded<std::size_t> decode_tag(const TomlValue& value, const std::vector<std::string_view>& names) {
    if (value.kind != TomlKind::String) return fail(invalid_type(value, "variant identifier"));
    if (auto index = find_name(names, value.text)) return *index;
    return fail(shared::unknown_variant_message(value.text, names));
}

}  // namespace quillfern::core::cleanup::rules::decoding
