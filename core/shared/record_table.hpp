#pragma once
// The field table of a record: its wire name and, in declaration (and written) order, the wire
// name and member of each field. One table per record, declared beside the record as an overload
// found by argument-dependent lookup:
//
//     struct Item { std::string path; Status status; std::optional<std::string> note; };
//     constexpr auto wire_table(std::type_identity<Item>) {
//         return shared::record("Item", shared::field("path", &Item::path), shared::field("status", &Item::status),
//                               shared::field("note", &Item::note));
//     }
//
// The table holds no JSON: record_codec.hpp reads and writes records from it. What a field's value
// looks like follows from the member's type: text, booleans, integers (unsigned ones checked
// against their width), enumerations with `WireNames`, records with a table, lists and optional
// values of these. A `std::optional` member is optional: written as null, read as none when absent
// or null. Per-field and per-record options are below.
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <variant>

namespace quillfern::core::shared {

enum class FieldPresence {
    Required,   // absent fails ("missing field `x`"); a missing array element fails
    Optional,   // absent or null is none (std::optional members)
    Defaulted,  // absent (or a missing trailing array element) keeps the record's default; null fails
};

template <typename Record, typename Member>
struct Field {
    using record_type = Record;
    using member_type = Member;

    std::string_view name;
    Member Record::*member;
    FieldPresence presence = FieldPresence::Required;

    // The member keeps its default value when the field is absent.
    constexpr Field defaulted() const {
        Field out = *this;
        out.presence = FieldPresence::Defaulted;
        return out;
    }
};

template <typename T> struct is_std_optional : std::false_type {};
template <typename T> struct is_std_optional<std::optional<T>> : std::true_type {};

template <typename Record, typename Member>
constexpr Field<Record, Member> field(std::string_view name, Member Record::*member) {
    if constexpr (is_std_optional<Member>::value) return {name, member, FieldPresence::Optional};
    else return {name, member, FieldPresence::Required};
}

template <typename Record, typename... Fields>
struct RecordTable {
    using record_type = Record;
    static constexpr std::size_t size = sizeof...(Fields);

    std::string_view name;  // in messages: "expected struct <name>"
    std::tuple<Fields...> fields;
    bool refuse_unknown = false;  // unknown members are skipped unless refused
    bool accept_array = true;     // a record may also be given as an array of its values in field order

    // Unknown members fail: "unknown field `x`, expected `a` or `b`".
    constexpr RecordTable refusing_unknown() const {
        RecordTable out = *this;
        out.refuse_unknown = true;
        return out;
    }
    // Only the object form is accepted.
    constexpr RecordTable objects_only() const {
        RecordTable out = *this;
        out.accept_array = false;
        return out;
    }
};

template <typename Record, typename... Members>
constexpr RecordTable<Record, Field<Record, Members>...> record(std::string_view name,
                                                                 Field<Record, Members>... fields) {
    return {name, std::tuple<Field<Record, Members>...>{fields...}};
}

// A record with a table.
template <typename T>
concept WireRecord = requires { wire_table(std::type_identity<T>{}); };

// A tagged variant: a `std::variant` of records travelling as one object whose `tag` member names
// the alternative beside the alternative's own fields, declared beside the variant as
//
//     constexpr auto wire_variant(std::type_identity<Scope>) {
//         return shared::tagged<Scope>("Scope", "mode", "standard", "custom");
//     }
//
// with one name per alternative, in the variant's order. Each alternative is a record with a table
// (its unknown-member rule applies to the members other than the tag).
template <typename Variant>
struct VariantTable;

template <typename... Alternatives>
struct VariantTable<std::variant<Alternatives...>> {
    std::string_view name;  // in messages: "expected internally tagged enum <name>"
    std::string_view tag;
    std::array<std::string_view, sizeof...(Alternatives)> names;
};

template <typename Variant, typename... Names>
constexpr VariantTable<Variant> tagged(std::string_view name, std::string_view tag, Names... names) {
    return {name, tag, {std::string_view(names)...}};
}

template <typename T>
concept WireVariant = requires { wire_variant(std::type_identity<T>{}); };

}  // namespace quillfern::core::shared
