/*
 * Converts values of a parsed JSON tree into booleans, strings, integers, enumeration indexes and
 * record fields, and throws Error when a value does not fit. The read functions check the type
 * before the value; a mismatch goes to fail_invalid_type, which lets describe word what was found.
 * RecordReader does the same for whole records and keeps a position: its constructor checks the
 * outer shape, then each call of next yields the following declared field. Callers must therefore
 * ask for fields in the order of the list they passed in.
 */
#include "core/shared/json_decode.hpp"

#include "core/shared/wire_enum.hpp"

#include <fmt/format.h>

#include <algorithm>

namespace quillfern::core::shared::json_decode {

// Integers are read in their own signedness, so values above the signed 64-bit maximum print
// correctly. Strings and floats go through dump(), which gives their JSON spelling, quotes and
// escapes included. Arrays and objects are named by kind only, which keeps their contents out of
// the message.
std::string describe(const nlohmann::json& value) {
    switch (value.type()) {
        case nlohmann::json::value_t::null: return "null";
        case nlohmann::json::value_t::boolean: return fmt::format("boolean `{}`", value.get<bool>());
        case nlohmann::json::value_t::number_unsigned: return fmt::format("integer `{}`", value.get<std::uint64_t>());
        case nlohmann::json::value_t::number_integer: return fmt::format("integer `{}`", value.get<std::int64_t>());
        case nlohmann::json::value_t::number_float: return fmt::format("floating point `{}`", value.dump());
        case nlohmann::json::value_t::string: return fmt::format("string {}", value.dump());
        case nlohmann::json::value_t::array: return "sequence";
        case nlohmann::json::value_t::object: return "map";
        default: return "value";
    }
}

std::string expected_one_of(const std::vector<std::string_view>& names) {
    return names.empty() ? "nothing" : expected_names(names);
}

// Never returns normally. The read functions rely on that: they go on to get() right after the
// call, without an else.
void fail_invalid_type(const nlohmann::json& value, std::string_view expected) {
    throw Error(fmt::format("invalid type: {}, expected {}", describe(value), expected));
}

bool read_bool(const nlohmann::json& value) {
    if (!value.is_boolean()) fail_invalid_type(value, "a boolean");
    return value.get<bool>();
}

std::string read_string(const nlohmann::json& value) {
    if (!value.is_string()) fail_invalid_type(value, "a string");
    return value.get<std::string>();
}

std::uint64_t read_unsigned(const nlohmann::json& value, std::uint64_t max, std::string_view expected) {
    std::uint64_t number = 0;
    // is_number_integer() is also true for unsigned values, so the unsigned case has to be tested
    // first. A float is refused even when it is whole: 5.0 is an invalid type, whereas 256 with a
    // max of 255 is an invalid value.
    if (value.is_number_unsigned()) {
        number = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        const auto signed_number = value.get<std::int64_t>();
        // Tested before the cast, which would turn -1 into 18446744073709551615 and report that
        // number instead.
        if (signed_number < 0) throw Error(fmt::format("invalid value: integer `{}`, expected {}", signed_number, expected));
        number = static_cast<std::uint64_t>(signed_number);
    } else {
        fail_invalid_type(value, expected);
    }
    if (number > max) throw Error(fmt::format("invalid value: integer `{}`, expected {}", number, expected));
    return number;
}

std::int64_t read_signed(const nlohmann::json& value) {
    if (value.is_number_unsigned()) {
        const auto number = value.get<std::uint64_t>();
        // Anything above 9223372036854775807 would come out of the cast below as a negative
        // number.
        if (number > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
            throw Error(fmt::format("invalid value: integer `{}`, expected i64", number));
        }
        return static_cast<std::int64_t>(number);
    }
    if (!value.is_number_integer()) fail_invalid_type(value, "i64");
    return value.get<std::int64_t>();
}

// The result is a position in names, so the list must have the order by which the caller maps
// indexes back to values. The match is exact, including upper and lower case.
std::size_t read_enum_index(const nlohmann::json& value, const std::vector<std::string_view>& names) {
    if (!value.is_string()) fail_invalid_type(value, "a variant name");
    const auto& text = value.get_ref<const std::string&>();
    const auto found = std::ranges::find(names, std::string_view(text));
    if (found == names.end()) {
        throw Error(fmt::format("unknown variant `{}`, expected {}", text, expected_one_of(names)));
    }
    return static_cast<std::size_t>(found - names.begin());
}

RecordReader::RecordReader(const nlohmann::json& value, std::string_view record, std::vector<std::string_view> fields,
                           UnknownKeys unknown, std::string_view tag_key)
    : value_(value), record_(record), fields_(std::move(fields)) {
    if (value_.is_array()) {
        // Only an excess is refused here. With three fields, four elements fail at once, but two
        // pass, since the last field may be one with a default; next() decides that. Arrays have
        // no keys, so the policy for unknown keys does not apply to them.
        if (value_.size() > fields_.size()) {
            throw Error(fmt::format("invalid length {}, expected fewer elements in array", value_.size()));
        }
        return;
    }
    if (!value_.is_object()) {
        fail_invalid_type(value_, fmt::format("struct {} with {} elements", record_, fields_.size()));
    }
    if (unknown == UnknownKeys::Reject) {
        for (const auto& [key, ignored] : value_.items()) {
            // The tag key is not among the declared fields, so without this exception it would be
            // reported as unknown.
            if (!tag_key.empty() && key == tag_key) continue;
            if (std::ranges::find(fields_, std::string_view(key)) == fields_.end()) {
                throw Error(fmt::format("unknown field `{}`, expected {}", key, expected_one_of(fields_)));
            }
        }
    }
}

const nlohmann::json* RecordReader::next(Presence presence) {
    // Reading past the declared list is a mistake in the calling code and not bad input, hence
    // logic_error instead of Error.
    if (index_ >= fields_.size()) throw std::logic_error("record reader: more fields read than declared");
    const std::size_t index = index_++;
    const std::string_view field = fields_[index];
    if (value_.is_array()) {
        if (index < value_.size()) return &value_[index];
        // The two forms differ in what may be absent: an array may lack only a Defaulted element,
        // while an object fails only for a Required key. A null pointer means absent; a JSON null
        // that is present comes back as a pointer to that value.
        if (presence == Presence::Defaulted) return nullptr;
        throw Error(fmt::format("invalid length {}, expected struct {} with {} elements", value_.size(), record_,
                                fields_.size()));
    }
    const auto found = value_.find(field);
    if (found != value_.end()) return &*found;
    if (presence == Presence::Required) throw Error(fmt::format("missing field `{}`", field));
    return nullptr;
}

}  // namespace quillfern::core::shared::json_decode
