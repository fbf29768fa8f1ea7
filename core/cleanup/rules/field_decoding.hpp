#pragma once
// The building blocks of rule decoding over a parsed TOML tree: one decoder per value type
// (text, unsigned integers, flags, lists, enumerations), records described by tables of fields
// (a table or an array of the values in declaration order), and unions tagged by a `kind` key
// (a table, or an array whose first element is the tag). Every decoder stops at the first
// problem; an error that has no position yet takes the span of the value being decoded.
#include "core/cleanup/rules/toml_document.hpp"
#include "core/shared/wire_enum.hpp"

#include <array>
#include <cstdint>
#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::rules::decoding {

struct Failure {
    std::string message;
    std::optional<Span> span;
};

template <typename T>
using Decoded = std::expected<T, Failure>;

inline std::unexpected<Failure> fail(std::string message) {
    return std::unexpected(Failure{std::move(message), std::nullopt});
}
inline std::unexpected<Failure> fail_at(std::string message, Span span) {
    return std::unexpected(Failure{std::move(message), span});
}

// "invalid type: <found>, expected <expected>"
std::string invalid_type(const TomlValue& found, std::string_view expected);
// "<n> element" or "<n> elements"
std::string element_count(std::size_t n);

Decoded<std::string> decode_text(const TomlValue& value);
// An integer in 0..max; `type_name` is how the type is named in messages ("u32", "u64").
Decoded<std::uint64_t> decode_unsigned(const TomlValue& value, std::uint64_t max, std::string_view type_name);
Decoded<std::uint32_t> decode_u32(const TomlValue& value);
Decoded<bool> decode_flag(const TomlValue& value);
Decoded<std::vector<std::string>> decode_text_list(const TomlValue& value);
// The index of the wire name a value chooses: the name as a string, or a one-entry table whose
// key is the name and whose value is an empty table or array.
Decoded<std::size_t> decode_enum_index(const TomlValue& value, const std::vector<std::string_view>& names);

template <typename E>
Decoded<E> decode_enum(const TomlValue& value) {
    auto index = decode_enum_index(value, shared::accepted_wire_names<E>());
    if (!index) return std::unexpected(index.error());
    return static_cast<E>(*index);
}

template <typename T, typename F>
Decoded<std::vector<T>> decode_list(const TomlValue& value, F&& element) {
    if (value.kind != TomlKind::Array) return fail(invalid_type(value, "a sequence"));
    std::vector<T> out;
    out.reserve(value.items.size());
    for (const auto& item : value.items) {
        Decoded<T> decoded = element(item);
        if (!decoded) {
            if (!decoded.error().span) decoded.error().span = item.span;
            return std::unexpected(decoded.error());
        }
        out.push_back(std::move(*decoded));
    }
    return out;
}

template <typename T>
Decoded<void> assign(T& target, Decoded<T> decoded) {
    if (!decoded) return std::unexpected(decoded.error());
    target = std::move(*decoded);
    return {};
}

// A field that owns one nested value, kept as a one-element list.
template <typename T>
Decoded<void> assign_one(std::vector<T>& target, Decoded<T> decoded) {
    if (!decoded) return std::unexpected(decoded.error());
    target = {std::move(*decoded)};
    return {};
}

// One declared key of a record or variant, with the decoder that stores its value.
template <typename R>
struct Field {
    std::string_view key;
    bool required;
    Decoded<void> (*decode)(const TomlValue& value, R& record);
};

// A fixed table of fields as the span the decoders take.
template <typename R, std::size_t N>
std::span<const Field<R>> fields_of(const std::array<Field<R>, N>& fields) {
    return std::span<const Field<R>>(fields);
}

template <typename R>
std::vector<std::string_view> field_keys(std::span<const Field<R>> fields) {
    std::vector<std::string_view> keys;
    for (const auto& field : fields) keys.push_back(field.key);
    return keys;
}

// The entries of a table (all but `skip_key`) as the fields of `record`, in ascending key order;
// then the first required field that did not appear, in declaration order.
template <typename R>
Decoded<void> decode_table_fields(const TomlValue& table, std::span<const Field<R>> fields, R& record,
                                  std::string_view skip_key = {}) {
    std::vector<bool> seen(fields.size(), false);
    for (const auto& entry : table.entries) {
        if (!skip_key.empty() && entry.key == skip_key) continue;
        std::size_t index = 0;
        while (index < fields.size() && fields[index].key != entry.key) ++index;
        if (index == fields.size())
            return fail_at("unknown field `" + entry.key + "`, expected " + shared::expected_names(field_keys(fields)), entry.key_span);
        auto decoded = fields[index].decode(entry.value, record);
        if (!decoded) return fail_at(decoded.error().message, decoded.error().span.value_or(entry.value.span));
        seen[index] = true;
    }
    for (std::size_t i = 0; i < fields.size(); ++i)
        if (fields[i].required && !seen[i]) return fail_at("missing field `" + std::string(fields[i].key) + "`", table.span);
    return {};
}

// The elements of an array from `first` on as the fields of `record` in declaration order. A
// missing value fails with "invalid length" unless the field is optional and `optional_may_end`.
template <typename R>
Decoded<void> decode_positional_fields(const TomlValue& array, std::size_t first, std::span<const Field<R>> fields, R& record,
                                       std::string_view expected, bool optional_may_end) {
    auto count = array.items.size() - first;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i >= count) {
            if (optional_may_end && !fields[i].required) continue;
            return fail("invalid length " + std::to_string(i) + ", expected " + std::string(expected));
        }
        const auto& item = array.items[first + i];
        auto decoded = fields[i].decode(item, record);
        if (!decoded) return fail_at(decoded.error().message, decoded.error().span.value_or(item.span));
    }
    return {};
}

// A record: a table of its fields, or an array of its values in declaration order where
// trailing optional values may be left out and surplus values are ignored.
template <typename R>
Decoded<R> decode_record(const TomlValue& value, std::string_view name, std::span<const Field<R>> fields) {
    R record{};
    Decoded<void> decoded;
    if (value.kind == TomlKind::Table) {
        decoded = decode_table_fields(value, fields, record);
    } else if (value.kind == TomlKind::Array) {
        decoded = decode_positional_fields(value, 0, fields, record,
                                           "struct " + std::string(name) + " with " + element_count(fields.size()), true);
    } else {
        return fail(invalid_type(value, "struct " + std::string(name)));
    }
    if (!decoded) return std::unexpected(decoded.error());
    return record;
}

template <typename R>
struct Variant {
    std::string_view name;  // the variant's own name in messages, e.g. "OlderThan"
    std::vector<Field<R>> fields;
};

// A union tagged by `kind`: its name in messages, its variants in the order of the wire names of
// `Kind`, and where the chosen kind is stored.
template <typename R, typename Kind>
struct TaggedUnion {
    std::string_view name;
    std::vector<Variant<R>> variants;
};

// The tag: a string naming one of the wire names.
Decoded<std::size_t> decode_tag(const TomlValue& value, const std::vector<std::string_view>& names);

// Decodes a tagged union. The `kind` entry is examined first wherever it stands; the other
// entries are then decoded as the variant's fields, and a variant without fields ignores them.
// At the top level (`outermost`), an error in the tag is positioned at the tag's value and every
// other error, nested ones included, at the whole value.
template <typename R, typename Kind>
Decoded<R> decode_tagged(const TomlValue& value, const TaggedUnion<R, Kind>& tagged, bool outermost) {
    auto relocated = [&](Failure failure) {
        if (outermost || !failure.span) failure.span = value.span;
        return std::unexpected(std::move(failure));
    };
    auto names = shared::accepted_wire_names<Kind>();
    const TomlValue* tag_value = nullptr;
    switch (value.kind) {
    case TomlKind::Table:
        for (const auto& entry : value.entries)
            if (entry.key == "kind") tag_value = &entry.value;
        break;
    case TomlKind::Array:
        if (!value.items.empty()) tag_value = &value.items.front();
        break;
    case TomlKind::DateTime:
        break;
    default:
        return relocated(Failure{invalid_type(value, "internally tagged enum " + std::string(tagged.name)), std::nullopt});
    }
    if (tag_value == nullptr) return relocated(Failure{"missing field `kind`", std::nullopt});
    auto index = decode_tag(*tag_value, names);
    if (!index) return fail_at(index.error().message, tag_value->span);

    const auto& variant = tagged.variants[*index];
    std::span<const Field<R>> fields(variant.fields);
    R record{};
    record.kind = static_cast<Kind>(*index);
    Decoded<void> decoded;
    if (value.kind == TomlKind::Table) {
        if (!fields.empty()) decoded = decode_table_fields(value, fields, record, "kind");
    } else {
        auto expected = "struct variant " + std::string(tagged.name) + "::" + std::string(variant.name) + " with " +
                        element_count(fields.size());
        decoded = decode_positional_fields(value, 1, fields, record, expected, false);
        auto given = value.items.size() - 1;
        if (decoded && given > fields.size())
            decoded = fail("invalid length " + std::to_string(given) + ", expected " + element_count(fields.size()) + " in sequence");
    }
    if (!decoded) return relocated(decoded.error());
    return record;
}

}  // namespace quillfern::core::cleanup::rules::decoding
