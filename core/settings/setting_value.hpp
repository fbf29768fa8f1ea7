#pragma once
// The value model of system settings: what a setting's stored state is, how two states compare,
// and their exact JSON (compact for helper files and the state list, pretty for the recovery
// document). The readers are strict where the records are and lenient where the tagged values
// are, so that every document this program writes reads back unchanged.
#include <cstdint>
#include <expected>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace quillfern::core::settings {

// Ordered by key byte for byte; an absent integer is a key with no number.
using SettingIntegerMap = std::map<std::string, std::optional<std::int64_t>>;

struct PlatformSystemSettingSnapshot {
    std::variant<std::string, SettingIntegerMap> content;

    static PlatformSystemSettingSnapshot text(std::string value) { return {std::move(value)}; }
    static PlatformSystemSettingSnapshot integer_map(SettingIntegerMap map) { return {std::move(map)}; }
    bool is_text() const { return content.index() == 0; }
    bool operator==(const PlatformSystemSettingSnapshot&) const = default;
};

struct SettingMissing {
    bool operator==(const SettingMissing&) const = default;
};

// The variants in index order: missing, boolean, integer, text, snapshot.
struct PlatformSystemSettingValue {
    std::variant<SettingMissing, bool, std::int64_t, std::string, PlatformSystemSettingSnapshot> content;

    static PlatformSystemSettingValue missing() { return {SettingMissing{}}; }
    static PlatformSystemSettingValue boolean(bool value) { return {value}; }
    static PlatformSystemSettingValue integer(std::int64_t value) { return {value}; }
    static PlatformSystemSettingValue text(std::string value) { return {std::move(value)}; }
    static PlatformSystemSettingValue snapshot(PlatformSystemSettingSnapshot value) { return {std::move(value)}; }

    bool is_missing() const { return content.index() == 0; }
    const std::int64_t* as_integer() const { return std::get_if<std::int64_t>(&content); }
    const std::string* as_text() const { return std::get_if<std::string>(&content); }
    const PlatformSystemSettingSnapshot* as_snapshot() const { return std::get_if<PlatformSystemSettingSnapshot>(&content); }

    // Same variant and same payload; texts byte for byte, integer maps entry by entry.
    static bool eq(const PlatformSystemSettingValue& a, const PlatformSystemSettingValue& b) { return a == b; }
    bool operator==(const PlatformSystemSettingValue&) const = default;
};

struct PlatformSystemSettingChangeRequest {
    std::string setting_id;
    PlatformSystemSettingValue expected_value;
    PlatformSystemSettingValue desired_value;
    bool operator==(const PlatformSystemSettingChangeRequest&) const = default;
};

struct PlatformSystemSettingChangeResult {
    PlatformSystemSettingValue value;
    bool changed = false;
    bool verified = false;
    bool operator==(const PlatformSystemSettingChangeResult&) const = default;
};

enum class SystemSettingDiagnostic : std::uint8_t { AccessDenied, InvalidData, Unsupported, StateUnavailable };

std::string_view wire_name(SystemSettingDiagnostic diagnostic);
std::string_view variant_name(SystemSettingDiagnostic diagnostic);

// One element of the setting state list: the id, the stored value as read, the read failure.
struct SettingStateEntry {
    std::string setting_id;
    PlatformSystemSettingValue raw_value;
    std::optional<SystemSettingDiagnostic> diagnostic;
};

enum class JsonLayout : std::uint8_t { Compact, Pretty };

// ---- writing (appends to `out`; never fails) ------------------------------------------------
void write_json(std::string& out, const PlatformSystemSettingValue& value, JsonLayout layout = JsonLayout::Compact);
void write_json(std::string& out, const PlatformSystemSettingSnapshot& value, JsonLayout layout = JsonLayout::Compact);
void write_json(std::string& out, const PlatformSystemSettingChangeRequest& value, JsonLayout layout = JsonLayout::Compact);
void write_json(std::string& out, const PlatformSystemSettingChangeResult& value, JsonLayout layout = JsonLayout::Compact);

template <typename T>
std::string to_json_text(const T& value, JsonLayout layout = JsonLayout::Compact) {
    std::string out;
    write_json(out, value, layout);
    return out;
}

// The compact state list whose BLAKE3 digest is the scan's catalogue revision.
std::string serialize_setting_states(const std::vector<SettingStateEntry>& states);

// ---- reading (a whole document: only whitespace may follow the value) ----------------------
std::expected<PlatformSystemSettingValue, std::string> read_setting_value(std::string_view json);
std::expected<PlatformSystemSettingSnapshot, std::string> read_setting_snapshot(std::string_view json);
std::expected<PlatformSystemSettingChangeRequest, std::string> read_change_request(std::string_view json);
std::expected<PlatformSystemSettingChangeResult, std::string> read_change_result(std::string_view json);

}  // namespace quillfern::core::settings
