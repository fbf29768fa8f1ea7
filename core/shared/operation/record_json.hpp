#pragma once
// Field writers and buffered-value readers for operation records in the web UI's compact JSON
// (and the history file). Each writer adds one member to an object being written; member order is
// the order of the calls, so objects are `nlohmann::ordered_json`. Absent optional values are
// written as null: a member is never left out.
#include "core/shared/operation/leftover_action_result.hpp"
#include "core/shared/operation/record_enums.hpp"
#include "core/shared/progress.hpp"

#include <nlohmann/json.hpp>

#include <expected>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace quillfern::core::shared::operation {

// ---- writers ------------------------------------------------------------------------------------

template <typename E>
void serialize_enum_field(nlohmann::ordered_json& object, std::string_view key, E value) {
    object[std::string(key)] = std::string(wire_name(value));
}

template <typename E>
void serialize_optional_enum_field(nlohmann::ordered_json& object, std::string_view key,
                                   const std::optional<E>& value) {
    if (value) serialize_enum_field(object, key, *value);
    else object[std::string(key)] = nullptr;
}

void serialize_optional_bool_field(nlohmann::ordered_json& object, std::string_view key, std::optional<bool> value);

// Optional nested details: the object written by `write` (const T& -> ordered_json), or null.
template <typename T, typename Writer>
void serialize_optional_details_field(nlohmann::ordered_json& object, std::string_view key,
                                      const std::optional<T>& details, Writer&& write) {
    if (details) object[std::string(key)] = write(*details);
    else object[std::string(key)] = nullptr;
}

// Required nested details: the object written by `write`.
template <typename T, typename Writer>
void serialize_details_field(nlohmann::ordered_json& object, std::string_view key, const T& details,
                             Writer&& write) {
    object[std::string(key)] = write(details);
}

// An array of items, each written by `write` (const T& -> ordered_json); an empty list is [].
template <typename T, typename Writer>
void serialize_items_field(nlohmann::ordered_json& object, std::string_view key, std::span<const T> items,
                           Writer&& write) {
    auto array = nlohmann::ordered_json::array();
    for (const auto& item : items) array.push_back(write(item));
    object[std::string(key)] = std::move(array);
}

void serialize_application_source_kind(nlohmann::ordered_json& object, std::string_view key,
                                       ApplicationSourceKind value);
void serialize_startup_state_field(nlohmann::ordered_json& object, std::string_view key, StartupHistoryState value);
void serialize_file_cleanup_status_field(nlohmann::ordered_json& object, std::string_view key,
                                         FileCleanupItemStatus value);
void serialize_progress_stage_field(nlohmann::ordered_json& object, std::string_view key,
                                    progress::OperationStage value);

// One leftover action result: candidateId, applicationIdentifier, applicationName, status,
// reason (or null), expectedBytes, releasedBytes.
nlohmann::ordered_json leftover_action_result_json(const ApplicationLeftoverActionResult& result);
// The results as an array member, each written inline.
void serialize_leftover_history_details(nlohmann::ordered_json& object, std::string_view key,
                                        std::span<const ApplicationLeftoverActionResult> results);

// ---- readers of buffered values ---------------------------------------------------------------
// A record held as a generic value (its payload came before its type) is decoded from that value:
// an enumerated member is a string naming an accepted name, or an object with exactly one member
// whose name is an accepted name and whose value is null (as the record stream reads them).

std::expected<std::size_t, std::string> enum_ordinal_from_value(const nlohmann::ordered_json& value,
                                                                 const EnumReadTable& table);

template <typename E>
std::expected<E, std::string> enum_from_value(const nlohmann::ordered_json& value) {
    static constexpr EnumReadTable table = enum_read_table<E>();
    auto ordinal = enum_ordinal_from_value(value, table);
    if (!ordinal) return std::unexpected(std::move(ordinal.error()));
    return static_cast<E>(*ordinal);
}

// The same value taken from a tree that stands for the text itself (a record read in place, not a
// buffered payload): a string naming an accepted name, or an object with exactly one member whose
// name is an accepted name and whose value is null. Anything else is "expected value".
std::expected<std::size_t, std::string> enum_ordinal_from_direct_value(const nlohmann::ordered_json& value,
                                                                        const EnumReadTable& table);

// Null gives nothing; anything else is read as a value.
template <typename E>
std::expected<std::optional<E>, std::string> optional_enum_from_value(const nlohmann::ordered_json& value) {
    if (value.is_null()) return std::optional<E>{};
    auto read = enum_from_value<E>(value);
    if (!read) return std::unexpected(std::move(read.error()));
    return std::optional<E>{*read};
}

}  // namespace quillfern::core::shared::operation
