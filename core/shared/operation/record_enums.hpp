#pragma once
// The enumerations that operation records carry, with their wire names, and the readers that
// take one such value from JSON text: the string form "name" or the single-member object form
// {"name": null}. Lookup is exact and case-sensitive; ordinals never appear in JSON.
//
// Further record enumerations join by declaring the enum and a `WireNames` specialisation
// (with `aliases` for legacy names accepted on reading); the readers here and the writers of
// record_json.hpp then serve them unchanged.
#include "core/shared/json_cursor.hpp"
#include "core/shared/wire_enum.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace quillfern::core::shared::operation {

enum class OperationOutcome : std::uint8_t { Completed = 0, CompletedWithWarnings = 1, Cancelled = 2 };
enum class FileCleanupItemStatus : std::uint8_t { Deleted = 0, Failed = 1 };
enum class HistoryItemStatus : std::uint8_t { Changed = 0, Unchanged = 1, Failed = 2 };
// The history's own four-value set; "unknown" is an ordinary stored value.
enum class StartupHistoryState : std::uint8_t { Enabled = 0, Disabled = 1, Removed = 2, Unknown = 3 };
enum class CleanupActionKind : std::uint8_t { Delete = 0, Command = 1, Optimize = 2 };
enum class ApplicationSourceKind : std::uint8_t { MacosBundle = 0, WindowsRegistry = 1 };
enum class ApplicationLeftoverActionStatus : std::uint8_t { Previewed = 0, Completed = 1, Cancelled = 2, Failed = 3 };
enum class ApplicationLeftoverActionReason : std::uint8_t {
    CandidateChanged = 0,
    OwnerReappeared = 1,
    ApplicationRunning = 2,
    PermanentDeleteFailed = 3,  // also read from the older "moveToTrashFailed"
};
// The `type` tag of a platform system-setting snapshot value.
enum class PlatformSystemSettingSnapshotType : std::uint8_t { Text = 0, IntegerMap = 1 };

// How one enumeration is looked up by the non-template readers.
struct EnumReadTable {
    std::optional<std::size_t> (*lookup)(std::string_view name);
    std::string (*unknown_variant)(std::string_view name);
};

template <typename E>
constexpr EnumReadTable enum_read_table() {
    return EnumReadTable{
        [](std::string_view name) -> std::optional<std::size_t> {
            auto value = from_wire_name<E>(name);
            if (!value) return std::nullopt;
            return static_cast<std::size_t>(*value);
        },
        [](std::string_view name) { return unknown_variant_message<E>(name); },
    };
}

// The string form: whitespace, then a JSON string naming an accepted name.
std::expected<std::size_t, JsonError> read_enum_string(JsonCursor& cursor, const EnumReadTable& table);
// The member name of the object form, after the opening brace; leaves the cursor after the colon.
std::expected<std::size_t, JsonError> read_enum_member_name(JsonCursor& cursor, const EnumReadTable& table);
// The null value of the object form.
std::expected<void, JsonError> read_unit_value(JsonCursor& cursor);
// Either form.
std::expected<std::size_t, JsonError> read_enum_ordinal(JsonCursor& cursor, const EnumReadTable& table);
// The literal null gives nothing; anything else is read as a value.
std::expected<std::optional<std::size_t>, JsonError> read_optional_enum_ordinal(JsonCursor& cursor,
                                                                                const EnumReadTable& table);

template <typename E>
std::expected<E, JsonError> read_enum(JsonCursor& cursor) {
    static constexpr EnumReadTable table = enum_read_table<E>();
    auto ordinal = read_enum_ordinal(cursor, table);
    if (!ordinal) return std::unexpected(std::move(ordinal.error()));
    return static_cast<E>(*ordinal);
}

template <typename E>
std::expected<std::optional<E>, JsonError> read_optional_enum(JsonCursor& cursor) {
    static constexpr EnumReadTable table = enum_read_table<E>();
    auto ordinal = read_optional_enum_ordinal(cursor, table);
    if (!ordinal) return std::unexpected(std::move(ordinal.error()));
    if (!*ordinal) return std::optional<E>{};
    return std::optional<E>{static_cast<E>(**ordinal)};
}

}  // namespace quillfern::core::shared::operation

namespace quillfern::core::shared {

template <>
struct WireNames<operation::OperationOutcome> {
    static constexpr std::array<std::string_view, 3> names{"completed", "completedWithWarnings", "cancelled"};
};
template <>
struct WireNames<operation::FileCleanupItemStatus> {
    static constexpr std::array<std::string_view, 2> names{"deleted", "failed"};
};
template <>
struct WireNames<operation::HistoryItemStatus> {
    static constexpr std::array<std::string_view, 3> names{"changed", "unchanged", "failed"};
};
template <>
struct WireNames<operation::StartupHistoryState> {
    static constexpr std::array<std::string_view, 4> names{"enabled", "disabled", "removed", "unknown"};
};
template <>
struct WireNames<operation::CleanupActionKind> {
    static constexpr std::array<std::string_view, 3> names{"delete", "command", "optimize"};
};
template <>
struct WireNames<operation::ApplicationSourceKind> {
    static constexpr std::array<std::string_view, 2> names{"macosBundle", "windowsRegistry"};
};
template <>
struct WireNames<operation::ApplicationLeftoverActionStatus> {
    static constexpr std::array<std::string_view, 4> names{"previewed", "completed", "cancelled", "failed"};
};
template <>
struct WireNames<operation::ApplicationLeftoverActionReason> {
    static constexpr std::array<std::string_view, 4> names{"candidateChanged", "ownerReappeared",
                                                           "applicationRunning", "permanentDeleteFailed"};
    static constexpr std::array<WireAlias<operation::ApplicationLeftoverActionReason>, 1> aliases{
        {{"moveToTrashFailed", operation::ApplicationLeftoverActionReason::PermanentDeleteFailed}}};
};
template <>
struct WireNames<operation::PlatformSystemSettingSnapshotType> {
    static constexpr std::array<std::string_view, 2> names{"text", "integerMap"};
};

}  // namespace quillfern::core::shared
