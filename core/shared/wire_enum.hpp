#pragma once
// Closed enumerations that travel by name: one table of wire names per enumeration, in ordinal
// order, plus optional legacy names accepted only on reading. Lookup is exact and case-sensitive;
// ordinals never leave the process.
//
// An enumeration opts in by specialising `WireNames`:
//
//     template <> struct WireNames<MyEnum> {
//         static constexpr std::array<std::string_view, 2> names{"first", "second"};
//         static constexpr std::array<WireAlias<MyEnum>, 1> aliases{{{"older", MyEnum::Second}}};
//     };
//
// `aliases` may be omitted when there are none.
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace quillfern::core::shared {

template <typename E>
struct WireNames;  // specialised per enumeration

template <typename E>
struct WireAlias {
    std::string_view name;
    E value;
};

namespace wire_enum_detail {
template <typename E, typename = void>
struct HasAliases : std::false_type {};
template <typename E>
struct HasAliases<E, std::void_t<decltype(WireNames<E>::aliases)>> : std::true_type {};
}  // namespace wire_enum_detail

template <typename E>
constexpr std::size_t wire_count() {
    return WireNames<E>::names.size();
}

// The wire name of a value (total over the declared values).
template <typename E>
constexpr std::string_view wire_name(E value) {
    auto index = static_cast<std::size_t>(value);
    return index < WireNames<E>::names.size() ? WireNames<E>::names[index] : std::string_view{};
}

// All values in ordinal order.
template <typename E>
constexpr std::array<E, WireNames<E>::names.size()> wire_values() {
    std::array<E, WireNames<E>::names.size()> values{};
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = static_cast<E>(i);
    return values;
}

// The accepted names in message order: the wire names in ordinal order, each legacy name placed
// immediately before the name of the value it stands for.
template <typename E>
std::vector<std::string_view> accepted_wire_names() {
    std::vector<std::string_view> out;
    for (std::size_t i = 0; i < WireNames<E>::names.size(); ++i) {
        if constexpr (wire_enum_detail::HasAliases<E>::value) {
            for (const auto& alias : WireNames<E>::aliases)
                if (static_cast<std::size_t>(alias.value) == i) out.push_back(alias.name);
        }
        out.push_back(WireNames<E>::names[i]);
    }
    return out;
}

// Exact, byte-for-byte lookup among the accepted names (wire names and legacy names).
template <typename E>
constexpr std::optional<E> from_wire_name(std::string_view text) {
    for (std::size_t i = 0; i < WireNames<E>::names.size(); ++i)
        if (WireNames<E>::names[i] == text) return static_cast<E>(i);
    if constexpr (wire_enum_detail::HasAliases<E>::value) {
        for (const auto& alias : WireNames<E>::aliases)
            if (alias.name == text) return alias.value;
    }
    return std::nullopt;
}

// The accepted names after "expected " in messages: "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names);

// "unknown variant `x`, expected `a` or `b`" / "..., expected one of `a`, `b`, `c`".
std::string unknown_variant_message(std::string_view name, const std::vector<std::string_view>& accepted);

template <typename E>
std::string unknown_variant_message(std::string_view name) {
    return unknown_variant_message(name, accepted_wire_names<E>());
}

}  // namespace quillfern::core::shared
