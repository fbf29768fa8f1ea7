#pragma once
// Strict JSON decoding of records sent by the web UI. Include only where such records are decoded:
// it brings in nlohmann-json.
//
// Decoding is strict about types: integers must be exact JSON integers in range (no floating point
// round trip), lists must be arrays, enumerations their camelCase names. Records are read from an
// object (keys by name) or from an array holding the fields in declaration order. Failures are
// `json_decode::Error` exceptions carrying the reader's message; callers catch them at their
// decoding boundary.
#include <nlohmann/json.hpp>

#include <array>
#include <cstdint>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillfern::core::shared::json_decode {

class Error : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// How a value looks in a message: `string "x"`, "integer `5`", "floating point `2.5`", "map", ...
std::string describe(const nlohmann::json& value);
// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_one_of(const std::vector<std::string_view>& names);

[[noreturn]] void fail_invalid_type(const nlohmann::json& value, std::string_view expected);

bool read_bool(const nlohmann::json& value);
std::string read_string(const nlohmann::json& value);
std::uint64_t read_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view expected);
std::int64_t read_signed(const nlohmann::json& value);
// The index of the value's name in `names`.
std::size_t read_enum_index(const nlohmann::json& value, const std::vector<std::string_view>& names);

template <typename T> struct is_vector : std::false_type {};
template <typename T> struct is_vector<std::vector<T>> : std::true_type {};
template <typename T> struct is_optional : std::false_type {};
template <typename T> struct is_optional<std::optional<T>> : std::true_type {};

template <typename T>
T read(const nlohmann::json& value) {
    if constexpr (std::is_same_v<T, bool>) {
        return read_bool(value);
    } else if constexpr (std::is_same_v<T, std::string>) {
        return read_string(value);
    } else if constexpr (std::is_same_v<T, std::uint64_t>) {
        return read_unsigned(value, std::numeric_limits<std::uint64_t>::max(), "u64");
    } else if constexpr (std::is_same_v<T, std::uint32_t>) {
        return static_cast<std::uint32_t>(read_unsigned(value, std::numeric_limits<std::uint32_t>::max(), "u32"));
    } else if constexpr (std::is_same_v<T, std::int64_t>) {
        return read_signed(value);
    } else if constexpr (is_optional<T>::value) {
        if (value.is_null()) return std::nullopt;
        return read<typename T::value_type>(value);
    } else if constexpr (is_vector<T>::value) {
        if (!value.is_array()) fail_invalid_type(value, "a sequence");
        T out;
        out.reserve(value.size());
        for (const auto& element : value) out.push_back(read<typename T::value_type>(element));
        return out;
    } else {
        // Records and enumerations: their from_json, found by argument-dependent lookup.
        T out{};
        from_json(value, out);
        return out;
    }
}

// Reads an enumeration whose values are numbered in the order of their camelCase names.
template <typename E>
void read_enum(const nlohmann::json& value, const std::vector<std::string_view>& names, E& out) {
    out = static_cast<E>(read_enum_index(value, names));
}

enum class UnknownKeys { Skip, Reject };

// Reads the fields of one record in declaration order, from an object or a positional array.
// Call one of the field functions per declared field, in order.
class RecordReader {
public:
    RecordReader(const nlohmann::json& value, std::string_view record, std::vector<std::string_view> fields,
                 UnknownKeys unknown, std::string_view tag_key = {});

    // A required field: absent (or a missing array element) fails, null fails unless T is optional.
    template <typename T>
    void field(T& out) {
        const nlohmann::json* value = next(Presence::Required);
        out = read<T>(*value);
    }
    // An optional field: absent or null is none.
    template <typename T>
    void optional_field(std::optional<T>& out) {
        const nlohmann::json* value = next(Presence::Optional);
        out = value ? read<std::optional<T>>(*value) : std::nullopt;
    }
    // A defaulted field: absent (or a missing trailing array element) keeps `out`; null fails.
    template <typename T>
    void defaulted_field(T& out) {
        if (const nlohmann::json* value = next(Presence::Defaulted)) out = read<T>(*value);
    }

private:
    enum class Presence { Required, Optional, Defaulted };
    const nlohmann::json* next(Presence presence);

    const nlohmann::json& value_;
    std::string_view record_;
    std::vector<std::string_view> fields_;
    std::size_t index_ = 0;
};

}  // namespace quillfern::core::shared::json_decode
