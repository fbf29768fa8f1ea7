/*
 * Reads one enumeration value from JSON text and yields its ordinal, without knowing the enum
 * type: the table passed in supplies the name lookup and the error text. The optional reader
 * handles null and hands the rest to the ordinal reader, which picks the string or object form by
 * the first character. All of them advance the same cursor, so each step relies on where the one
 * before left it.
 */
#include "core/shared/operation/record_enums.hpp"

namespace quillfern::core::shared::operation {
namespace {

std::expected<std::size_t, JsonError> look_up(JsonCursor& cursor, const EnumReadTable& table,
                                              const std::string& name) {
    if (auto ordinal = table.lookup(name)) return *ordinal;
    return std::unexpected(cursor.error(table.unknown_variant(name)));
}

}  // namespace

std::expected<std::size_t, JsonError> read_enum_string(JsonCursor& cursor, const EnumReadTable& table) {
    cursor.skip_whitespace();
    // The end is tested before peeking, so cut-off text gets an EOF error and not a type error.
    if (cursor.at_end()) return std::unexpected(cursor.error("EOF while parsing a value"));
    if (cursor.peek() != '"')
        return std::unexpected(
            cursor.error("invalid type: " + cursor.describe_value() + ", expected variant identifier"));
    auto name = cursor.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    return look_up(cursor, table, *name);
}

std::expected<std::size_t, JsonError> read_enum_member_name(JsonCursor& cursor, const EnumReadTable& table) {
    cursor.skip_whitespace();
    if (cursor.at_end()) return std::unexpected(cursor.error("EOF while parsing an object"));
    // Tested before the quote so that `{}` gives "expected value" and not "key must be a string".
    if (cursor.peek() == '}') return std::unexpected(cursor.error("expected value"));
    if (cursor.peek() != '"') return std::unexpected(cursor.error("key must be a string"));
    auto name = cursor.read_string();
    if (!name) return std::unexpected(std::move(name.error()));
    auto ordinal = look_up(cursor, table, *name);
    // An unknown name is reported before the colon is looked for, so `{"bogus" 1}` fails on the
    // name.
    if (!ordinal) return ordinal;
    cursor.skip_whitespace();
    if (cursor.at_end()) return std::unexpected(cursor.error("EOF while parsing an object"));
    if (cursor.peek() != ':') return std::unexpected(cursor.error("expected `:`"));
    cursor.bump();
    return ordinal;
}

std::expected<void, JsonError> read_unit_value(JsonCursor& cursor) {
    cursor.skip_whitespace();
    if (cursor.at_end()) return std::unexpected(cursor.error("EOF while parsing a value"));
    // The first letter only selects the branch; `read_literal` still has to match the whole word,
    // so `nul` fails there.
    if (cursor.peek() == 'n') return cursor.read_literal("null");
    return std::unexpected(cursor.error("invalid type: " + cursor.describe_value() + ", expected unit"));
}

std::expected<std::size_t, JsonError> read_enum_ordinal(JsonCursor& cursor, const EnumReadTable& table) {
    cursor.skip_whitespace();
    if (cursor.at_end()) return std::unexpected(cursor.error("EOF while parsing a value"));
    if (cursor.peek() == '"') return read_enum_string(cursor, table);
    if (cursor.peek() != '{') return std::unexpected(cursor.error("expected value"));

    // Counts the nesting level before the brace is consumed; a refusal ends the read here. The
    // matching `leave_nested` is reached only once the closing brace has been read.
    if (auto nested = cursor.enter_nested(); !nested) return std::unexpected(std::move(nested.error()));
    cursor.bump();
    auto ordinal = read_enum_member_name(cursor, table);
    if (!ordinal) return ordinal;
    if (auto unit = read_unit_value(cursor); !unit) return std::unexpected(std::move(unit.error()));
    cursor.skip_whitespace();
    if (cursor.at_end()) return std::unexpected(cursor.error("EOF while parsing an object"));
    // Exactly one member is allowed: in `{"failed": null, "pending": null}` the cursor stops at
    // the comma and the read fails.
    if (cursor.peek() != '}') return std::unexpected(cursor.error("expected value"));
    cursor.bump();
    cursor.leave_nested();
    return ordinal;
}

std::expected<std::optional<std::size_t>, JsonError> read_optional_enum_ordinal(JsonCursor& cursor,
                                                                                const EnumReadTable& table) {
    cursor.skip_whitespace();
    // Neither form of a value begins with `n`, so this letter can only mean null. `{"failed":
    // null}` begins with a brace and is still read as a value, giving ordinal 1 for
    // FileCleanupItemStatus.
    if (cursor.peek() == 'n') {
        if (auto null = cursor.read_literal("null"); !null) return std::unexpected(std::move(null.error()));
        return std::optional<std::size_t>{};
    }
    auto ordinal = read_enum_ordinal(cursor, table);
    if (!ordinal) return std::unexpected(std::move(ordinal.error()));
    return std::optional<std::size_t>{*ordinal};
}

}  // namespace quillfern::core::shared::operation
