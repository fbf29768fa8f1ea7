/*
 * Reads the current state of system settings from the registry and brings it into a form that can
 * be compared with a target. For each id the binding is looked up, checked against the Windows
 * build and the presence of its component, and then its value is read. The stored value keeps
 * everything found, such as a whole composite string or a map of tray icons, while the comparable
 * value reduces that to the one setting meant. A setting that cannot be read becomes a state with
 * a diagnostic, so one failure does not stop the rest.
 */
#include "platform/windows/system_settings/read.hpp"

#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/registry.hpp"

#include <charconv>

namespace quillfern::platform::windows::system_settings {

namespace {

using core::settings::PlatformSystemSettingSnapshot;
using core::settings::PlatformSystemSettingState;
using core::settings::PlatformSystemSettingValue;
using core::settings::SettingIntegerMap;
using core::settings::SystemSettingDiagnostic;
using core::shared::IoCategory;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::shared::PlatformResult;

constexpr std::string_view build_key = "SOFTWARE\\Microsoft\\Windows NT\\CurrentVersion";
// ERROR_INVALID_DATA: a value of the wrong type or size (no I/O category: "Uncategorized").
constexpr std::uint32_t invalid_data_code = 13;

// The whole data of a value; nullopt when it does not exist.
std::expected<std::optional<win32::RegistryValueData>, core::filesystem::IoError> query_whole(win32::Registry& registry,
                                                                                              const win32::RegistryKey& key,
                                                                                              std::string_view name) {
    // The size is asked for first and the data is then read with that capacity. The value can grow
    // between the two calls, which shows as a nonzero status, so the pair is repeated, up to four
    // times, before giving up with "more data".
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto sized = registry.query_value(key, name, std::nullopt);
        if (!sized) {
            if (is_not_found(sized.error())) return std::nullopt;
            return std::unexpected(sized.error());
        }
        auto data = registry.query_value(key, name, sized->size);
        if (!data) {
            // The value may also be deleted between the two calls; that counts as absent, the same
            // as if the first call had not found it.
            if (is_not_found(data.error())) return std::nullopt;
            return std::unexpected(data.error());
        }
        if (data->status == 0) return std::optional<win32::RegistryValueData>(std::move(*data));
    }
    return std::unexpected(core::filesystem::IoError::from_windows(core::shared::win32_error::more_data));
}

// Accepts the three string types and returns nullopt for others. Variables in an expandable string
// stay as written, and the strings of a multi-string stay in one text with the NULs between them.
std::optional<std::string> text_of(const win32::RegistryValueData& value) {
    if (value.type != win32::registry_type::sz && value.type != win32::registry_type::expand_sz &&
        value.type != win32::registry_type::multi_sz)
        return std::nullopt;
    std::u16string units;
    // Joins little-endian byte pairs into UTF-16 units; a single byte left over at the end is
    // ignored. Terminating NULs are then cut, however many there are: 41 00 42 00 00 00 becomes
    // "AB".
    for (std::size_t i = 0; i + 1 < value.data.size(); i += 2)
        units.push_back(static_cast<char16_t>(std::to_integer<unsigned>(value.data[i]) |
                                              (std::to_integer<unsigned>(value.data[i + 1]) << 8)));
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    return core::shared::unicode::to_utf8_lossy(core::shared::unicode::from_utf16(units));
}

// Needs exactly four bytes and one of the two DWORD types. The bytes 01 00 00 00 give 1 as a
// little-endian DWORD and 16777216 as a big-endian one.
std::optional<std::uint32_t> dword_of(const win32::RegistryValueData& value) {
    if (value.data.size() != 4) return std::nullopt;
    const auto byte = [&](std::size_t i) { return std::to_integer<std::uint32_t>(value.data[i]); };
    if (value.type == win32::registry_type::dword) return byte(0) | (byte(1) << 8) | (byte(2) << 16) | (byte(3) << 24);
    if (value.type == win32::registry_type::dword_big_endian) return byte(3) | (byte(2) << 8) | (byte(1) << 16) | (byte(0) << 24);
    return std::nullopt;
}

// A DWORD value: nullopt when absent; a wrong type or size is an error without a category.
PlatformResult<std::optional<std::int64_t>> read_dword(win32::Registry& registry, const win32::RegistryKey& key,
                                                       std::string_view name, std::string_view context) {
    auto value = query_whole(registry, key, name);
    if (!value) return std::unexpected(error_of(context, value.error()));
    if (!*value) return std::optional<std::int64_t>();
    const auto number = dword_of(**value);
    if (!number) return std::unexpected(registry_error(context, invalid_data_code));
    // Widened from unsigned, so FFFFFFFF is read as 4294967295 and not as -1.
    return std::optional<std::int64_t>(*number);
}

// Collects the tray state in one map: "chevron" for the overflow arrow and "icon:" plus the subkey
// name for each icon. An absent value is kept as an entry without a number, which differs from
// having no entry. A read error other than "not found" fails the whole map, so a partial state is
// not taken for a complete one.
PlatformResult<PlatformSystemSettingValue> read_notification_area(win32::Registry& registry) {
    SettingIntegerMap map;
    std::optional<std::int64_t> chevron;
    if (auto tray = registry.open_key(win32::PredefinedKey::CurrentUser, tray_notify_key, win32::key_access::read)) {
        auto value = read_dword(registry, *tray, "SystemTrayChevronVisibility", "read notification area value");
        if (!value) return std::unexpected(value.error());
        chevron = *value;
    } else if (!is_not_found(tray.error())) {
        return std::unexpected(error_of("read notification area state", tray.error()));
    }
    map.emplace("chevron", chevron);
    auto icons = registry.open_key(win32::PredefinedKey::CurrentUser, notify_icon_settings_key, win32::key_access::read);
    if (!icons) {
        // Without the icon key the map holds the chevron alone, the case in which
        // `comparable_value` falls back to it.
        if (is_not_found(icons.error())) return PlatformSystemSettingValue::snapshot(PlatformSystemSettingSnapshot::integer_map(std::move(map)));
        return std::unexpected(error_of("read notification icon settings", icons.error()));
    }
    for (std::uint32_t index = 0;; ++index) {
        auto subkey = registry.enum_key(*icons, index, name_capacity);
        if (!subkey) {
            // Running out of subkeys is the normal end of the loop; other enumeration errors fail
            // the read.
            if (subkey.error().windows_code == win32::registry_error::no_more_items) break;
            return std::unexpected(error_of("enumerate notification icon settings", subkey.error()));
        }
        auto icon = registry.open_key(*icons, subkey->name, win32::key_access::read);
        if (!icon) return std::unexpected(error_of("read notification icon setting", icon.error()));
        auto promoted = read_dword(registry, *icon, "IsPromoted", "read notification icon value");
        if (!promoted) return std::unexpected(promoted.error());
        map.insert_or_assign("icon:" + subkey->name, *promoted);
    }
    return PlatformSystemSettingValue::snapshot(PlatformSystemSettingSnapshot::integer_map(std::move(map)));
}

// Kinds other than these two are reported as state unavailable; the exact kind goes to the log in
// `read_settings`.
SystemSettingDiagnostic diagnostic_of(PlatformErrorKind kind) {
    switch (kind) {
        case PlatformErrorKind::AccessDenied: return SystemSettingDiagnostic::AccessDenied;
        case PlatformErrorKind::Unsupported: return SystemSettingDiagnostic::Unsupported;
        default: return SystemSettingDiagnostic::StateUnavailable;
    }
}

// Both the stored and the comparable value are set to missing, so the diagnostic is what tells an
// unreadable setting from one that has no value.
PlatformSystemSettingState unreadable(std::string id, bool requires_elevation, SystemSettingDiagnostic diagnostic) {
    return {PlatformSystemSettingValue::missing(), PlatformSystemSettingValue::missing(), std::move(id), requires_elevation, diagnostic};
}

}  // namespace


// The whole text must be a decimal number that fits 32 bits. `from_chars` takes no plus sign, so
// one is removed first: "+22631" gives 22631, while "22631a", "-1" and "4294967296" give nullopt.
std::optional<std::uint32_t> parse_build_number(std::string_view text) {
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty()) return std::nullopt;
    std::uint32_t value = 0;
    const auto parsed = std::from_chars(text.data(), text.data() + text.size(), value);
    if (parsed.ec != std::errc{} || parsed.ptr != text.data() + text.size()) return std::nullopt;
    return value;
}

// Any failure on the way returns a default reading instead of an error, so callers have to cope
// with an unknown build.
BuildReading os_build_number() {
    auto registry = win32::registry();
    // Asks for the 64-bit registry view, so a 32-bit process is not redirected to the separate
    // 32-bit branch of SOFTWARE.
    auto key = registry->open_key(win32::PredefinedKey::LocalMachine, build_key,
                                  win32::key_access::read | win32::key_access::wow64_64key);
    if (!key) return {};
    auto value = query_whole(*registry, *key, "CurrentBuildNumber");
    if (!value || !*value || (**value).type != win32::registry_type::sz) return {};
    const auto text = text_of(**value);
    if (!text) return {};
    const auto build = parse_build_number(*text);
    if (!build) return {};
    return {true, *build};
}

// The existence of the binding's key stands for the component being installed. Just "not found"
// means false; a refused access, for example, is returned as an error because it leaves the
// question open.
PlatformResult<bool> component_installed(const SystemSettingBinding& binding) {
    if (!binding.requires_component) return true;
    auto key = win32::registry()->open_key(root_of(binding), binding.key_path, win32::key_access::read);
    if (key) return true;
    if (is_not_found(key.error())) return false;
    return std::unexpected(error_of("check system setting component", key.error()));
}

// The result takes one of several shapes: a map snapshot for the notification area, an integer for
// numeric bindings, plain text, or a text snapshot for composite bindings. An absent key or value
// is a successful read of "missing".
PlatformResult<PlatformSystemSettingValue> read_stored_value(const SystemSettingBinding& binding, BuildReading build) {
    auto registry = win32::registry();
    if (uses_notification_area_state(binding, build)) return read_notification_area(*registry);
    auto key = registry->open_key(root_of(binding), binding.key_path, win32::key_access::read);
    if (!key) {
        if (is_not_found(key.error())) return PlatformSystemSettingValue::missing();
        return std::unexpected(error_of("read system setting key", key.error()));
    }
    if (!binding.stored_as_text) {
        auto number = read_dword(*registry, *key, binding.value_name, "read system setting value");
        if (!number) return std::unexpected(number.error());
        return *number ? PlatformSystemSettingValue::integer(**number) : PlatformSystemSettingValue::missing();
    }
    auto value = query_whole(*registry, *key, binding.value_name);
    if (!value) return std::unexpected(error_of("read system setting value", value.error()));
    if (!*value) return PlatformSystemSettingValue::missing();
    auto text = text_of(**value);
    if (!text) return std::unexpected(registry_error("read system setting value", invalid_data_code));
    // The whole string is kept, not just the bound field, so the stored value still holds the
    // neighbouring fields.
    if (binding.composite_field) return PlatformSystemSettingValue::snapshot(PlatformSystemSettingSnapshot::text(std::move(*text)));
    return PlatformSystemSettingValue::text(std::move(*text));
}

// Walks entries of the form name=value separated by semicolons; names are compared without regard
// to ASCII case and the first match wins. For "A=1;B=2;" and "b", the entry "A=1" is passed over,
// four characters are dropped, and "B=2" yields "2". Spaces are not trimmed, and a value may
// itself contain an equals sign. The returned view points into `text`.
std::optional<std::string_view> composite_field(std::string_view text, std::string_view name) {
    while (true) {
        const auto end = text.find(';');
        const auto entry = text.substr(0, end);
        const auto equals = entry.find('=');
        if (equals != std::string_view::npos && core::shared::unicode::ascii_iequals(entry.substr(0, equals), name))
            return entry.substr(equals + 1);
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 1);
    }
}

// Reduces a snapshot to the value a target is compared with; values that are not snapshots come
// back unchanged.
PlatformSystemSettingValue comparable_value(const SystemSettingBinding& binding, const PlatformSystemSettingValue& stored,
                                            BuildReading build) {
    const auto* snapshot = stored.as_snapshot();
    if (snapshot != nullptr && uses_notification_area_state(binding, build)) {
        if (const auto* map = std::get_if<SettingIntegerMap>(&snapshot->content)) {
            std::size_t icons = 0;
            bool all_promoted = true;
            for (const auto& [key, number] : *map) {
                if (!key.starts_with("icon:")) continue;
                ++icons;
                all_promoted = all_promoted && number == 1;
            }
            // With at least one icon the icons alone decide: all must be 1, and an icon without a
            // number counts as not shown. With none, a chevron of 0 means all shown. So {chevron:
            // 0} gives 0, but {chevron: 0, icon:a: 1, icon:b: no number} gives 1.
            bool all_shown = icons > 0 ? all_promoted : false;
            if (icons == 0) {
                const auto chevron = map->find("chevron");
                all_shown = chevron != map->end() && chevron->second == 0;
            }
            return PlatformSystemSettingValue::integer(all_shown ? 0 : 1);
        }
    }
    if (snapshot != nullptr && binding.composite_field) {
        if (const auto* text = std::get_if<std::string>(&snapshot->content)) {
            const auto field = composite_field(*text, *binding.composite_field);
            if (!field) return PlatformSystemSettingValue::text("");
            // Rebuilt with the binding's spelling of the name and a closing semicolon, so
            // differences in case or a missing last semicolon do not affect the comparison. With
            // the field "b", "A=1;B=2" becomes "b=2;".
            return PlatformSystemSettingValue::text(std::string(*binding.composite_field) + "=" + std::string(*field) + ";");
        }
    }
    return stored;
}

bool value_matches(const SystemSettingBinding& binding, const PlatformSystemSettingValue& stored,
                   const PlatformSystemSettingValue& target, BuildReading build) {
    // A snapshot target is compared with the entire stored value, so a changed neighbouring field
    // or a new icon is a mismatch. Other targets are compared with the reduced form, where such
    // differences may not show.
    if (target.as_snapshot() != nullptr) return stored == target;
    return comparable_value(binding, stored, build) == target;
}

PlatformError registry_error(std::string_view context, std::uint32_t windows_code) {
    const auto category = core::shared::classify_windows_error(windows_code);
    // A refused access keeps the bare context as its message; the other kinds have the category
    // name added.
    if (category == IoCategory::PermissionDenied) return PlatformError::make(PlatformErrorKind::AccessDenied, std::string(context));
    const auto kind = category == IoCategory::InvalidInput || category == IoCategory::InvalidData ? PlatformErrorKind::InvalidData
                                                                                                    : PlatformErrorKind::Io;
    return PlatformError::make(kind, fmt::format("{}: {}", context, core::shared::io_category_name(category)));
}

std::vector<PlatformSystemSettingState> read_settings(const std::vector<std::string>& setting_ids,
                                                      const core::shared::CancellationCheck& cancelled) {
    std::vector<PlatformSystemSettingState> states;
    states.reserve(setting_ids.size());
    // Read once for the whole call, so all settings are judged against the same build.
    const auto build = os_build_number();
    for (const auto& id : setting_ids) {
        // Cancelling ends the list early and reports no error: the caller gets the states read so
        // far, in id order, and has to compare the counts to notice. An empty check means the call
        // cannot be cancelled.
        if (cancelled && cancelled()) break;
        const auto* binding = find_binding(id);
        if (binding == nullptr) {
            // With no binding there is nothing that says whether elevation is needed, so false is
            // reported.
            states.push_back(unreadable(id, false, SystemSettingDiagnostic::Unsupported));
            continue;
        }
        if (!binding_available(*binding, build)) {
            states.push_back(unreadable(id, binding->requires_elevation, SystemSettingDiagnostic::Unsupported));
            continue;
        }
        auto installed = component_installed(*binding);
        if (!installed) {
            core::log::warn(log_target, "windows_system_setting_availability_failed setting_id={} code={}", id,
                            core::shared::platform_error_kind_name(installed.error().kind));
            states.push_back(unreadable(id, binding->requires_elevation, diagnostic_of(installed.error().kind)));
            continue;
        }
        // A component that is not installed is an ordinary answer: reported as unsupported,
        // without the warning that a failed check writes.
        if (!*installed) {
            states.push_back(unreadable(id, binding->requires_elevation, SystemSettingDiagnostic::Unsupported));
            continue;
        }
        auto stored = read_stored_value(*binding, build);
        if (!stored) {
            core::log::warn(log_target, "windows_system_setting_read_failed setting_id={} code={}", id,
                            core::shared::platform_error_kind_name(stored.error().kind));
            states.push_back(unreadable(id, binding->requires_elevation, diagnostic_of(stored.error().kind)));
            continue;
        }
        // Has to come before the next line, which moves the stored value away.
        auto value = comparable_value(*binding, *stored, build);
        states.push_back({std::move(*stored), std::move(value), id, binding->requires_elevation, std::nullopt});
    }
    return states;
}

}  // namespace quillfern::platform::windows::system_settings
