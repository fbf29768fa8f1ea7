/*
 * Writes system settings to the registry and reports, for each request, whether the stored value
 * changed and whether it now matches the desired one. apply_changes splits a batch: requests that
 * need elevation go first, in one call to the supplied function, and their answers are checked
 * against the registry by verify_elevated_change; the others run one by one through apply_change.
 * apply_change validates, compares the stored value with the one the plan expected, writes through
 * write_value and reads back. Results are held in slots by request position, so the answer keeps
 * the order of the requests. mutation_possible on an error tells the caller whether something may
 * have been written.
 */
#include "platform/windows/system_settings/apply.hpp"

#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/registry.hpp"
#include "platform/win32/shell.hpp"
#include "platform/windows/system_settings/read.hpp"

#include <array>
#include <cstddef>
#include <limits>

namespace quillfern::platform::windows::system_settings {

namespace {

using core::settings::PlatformSystemSettingChangeResult;
using core::settings::PlatformSystemSettingValue;
using core::settings::SettingIntegerMap;
using core::shared::IoCategory;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::shared::PlatformResult;
using Status = PlatformResult<void>;

// This value and IsPromoted run in opposite directions: showing every icon writes 0 here and 1 to
// each icon's IsPromoted.
constexpr std::string_view chevron_value = "SystemTrayChevronVisibility";
constexpr std::string_view promoted_value = "IsPromoted";

constexpr std::string_view cancelled_text = "system settings authorization was cancelled";

PlatformError refusal(PlatformErrorKind kind, std::string_view message) { return PlatformError::make(kind, std::string(message)); }

std::unexpected<PlatformError> fail(std::string_view context, const core::filesystem::IoError& error) {
    return std::unexpected(error_of(context, error));
}

// REG_DWORD data is stored low byte first: 0x12345678 becomes 78 56 34 12.
std::array<std::byte, 4> dword_bytes(std::uint32_t value) {
    return {std::byte(value & 0xFF), std::byte((value >> 8) & 0xFF), std::byte((value >> 16) & 0xFF), std::byte(value >> 24)};
}

// Registry strings are UTF-16, low byte first, and their size includes the terminating zero: "ab"
// becomes 61 00 62 00 00 00, and an empty text becomes two zero bytes.
std::vector<std::byte> text_bytes(std::string_view text) {
    const std::u16string units = core::shared::unicode::to_utf16(text);
    std::vector<std::byte> bytes;
    bytes.reserve((units.size() + 1) * 2);
    for (char16_t unit : units) {
        bytes.push_back(std::byte(unit & 0xFF));
        bytes.push_back(std::byte(unit >> 8));
    }
    bytes.push_back(std::byte{0});
    bytes.push_back(std::byte{0});
    return bytes;
}

Status set_dword(win32::Registry& registry, const win32::RegistryKey& key, std::string_view name, std::uint32_t value,
                 std::string_view context) {
    const auto bytes = dword_bytes(value);
    if (auto written = registry.set_value(key, name, win32::registry_type::dword, bytes); !written) return fail(context, written.error());
    return {};
}

Status set_text(win32::Registry& registry, const win32::RegistryKey& key, std::string_view name, std::string_view text,
                std::string_view context) {
    const auto bytes = text_bytes(text);
    // The type becomes REG_SZ with each write, whatever type the value had before.
    if (auto written = registry.set_value(key, name, win32::registry_type::sz, bytes); !written) return fail(context, written.error());
    return {};
}

// Deletes a value; one that is not there is no error.
Status clear_value(win32::Registry& registry, const win32::RegistryKey& key, std::string_view name, std::string_view context) {
    if (auto deleted = registry.delete_value(key, name); !deleted && !is_not_found(deleted.error())) return fail(context, deleted.error());
    return {};
}

std::size_t entry_count(std::string_view text) {
    std::size_t count = 0;
    while (!text.empty()) {
        const auto end = text.find(';');
        // Adds 1 unless the piece before the separator is empty; a last piece without a separator
        // counts too, as npos is not 0. "a=1;;b=2" gives 2 and "a=1;" gives 1.
        count += end != 0;
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return count;
}

// The shown-or-hidden switch of every notification icon (desired 0 shows them all).
Status write_tray_visibility(win32::Registry& registry, std::int64_t desired) {
    // Checked before the first write, so a refused number leaves both the tray state and the icons
    // untouched.
    if (desired != 0 && desired != 1)
        return std::unexpected(refusal(PlatformErrorKind::OperationFailed, "notification icon setting requires a zero or one value"));
    const bool show_all = desired == 0;
    {
        // The key is created if it does not exist yet. The inner block closes its handle before
        // the icon keys are opened.
        auto tray = registry.create_key(win32::PredefinedKey::CurrentUser, tray_notify_key, win32::key_access::set_value);
        if (!tray) return fail("open notification area state for writing", tray.error());
        if (auto written = set_dword(registry, tray->key, chevron_value, show_all ? 0 : 1, "write notification area state"); !written)
            return written;
    }
    std::size_t icon_count = 0;
    auto icons = registry.open_key(win32::PredefinedKey::CurrentUser, notify_icon_settings_key,
                                   win32::key_access::read | win32::key_access::set_value);
    if (!icons) {
        // A missing icon list means there are no icons to change; the state written above is
        // enough and the count stays 0.
        if (!is_not_found(icons.error())) return fail("open notification icon settings", icons.error());
    } else {
        // Only values inside the subkeys are written, so the loop itself does not disturb the
        // index order it walks by. An error part of the way leaves earlier icons changed;
        // apply_change accounts for that by marking write errors as possible mutations.
        for (std::uint32_t index = 0;; ++index) {
            auto subkey = registry.enum_key(*icons, index, name_capacity);
            if (!subkey) {
                if (subkey.error().windows_code == win32::registry_error::no_more_items) break;
                return fail("enumerate notification icon settings", subkey.error());
            }
            auto icon = registry.open_key(*icons, subkey->name, win32::key_access::set_value);
            if (!icon) return fail("open notification icon setting for writing", icon.error());
            if (auto written = set_dword(registry, *icon, promoted_value, show_all ? 1 : 0, "write notification icon setting"); !written)
                return written;
            ++icon_count;
        }
    }
    core::log::info(log_target, "windows_tray_visibility_changed show_all={} known_icon_count={}", show_all ? "true" : "false",
                    icon_count);
    // Sent after the last write, so that a listener which reads the registry in response finds the
    // finished state.
    broadcast_setting_change(tray_settings_area);
    return {};
}

// Puts a recorded notification-area snapshot back; icons the snapshot does not name stay as they are.
Status restore_tray_visibility(win32::Registry& registry, const SettingIntegerMap& map) {
    {
        auto tray = registry.create_key(win32::PredefinedKey::CurrentUser, tray_notify_key, win32::key_access::set_value);
        if (!tray) return fail("open notification area state for restoration", tray.error());
        const auto chevron = map.find("chevron");
        // An entry without a number stands for a value that did not exist, so restoring it means
        // deleting the value. A snapshot with no "chevron" entry is treated the same way.
        if (chevron != map.end() && chevron->second) {
            if (auto written = set_dword(registry, tray->key, chevron_value, static_cast<std::uint32_t>(*chevron->second),
                                         "restore notification area state");
                !written)
                return written;
        } else if (auto cleared = clear_value(registry, tray->key, chevron_value, "clear notification area state"); !cleared) {
            return cleared;
        }
    }
    // Needed for the case where the icon list key is gone: that is fine when the snapshot names no
    // icons, but an error when it names some that can no longer be put back.
    std::size_t listed = 0;
    for (const auto& [key, number] : map) listed += key.starts_with("icon:");
    std::size_t restored = 0;
    std::size_t missing = 0;
    auto icons = registry.open_key(win32::PredefinedKey::CurrentUser, notify_icon_settings_key,
                                   win32::key_access::read | win32::key_access::set_value);
    if (!icons) {
        if (!is_not_found(icons.error()) || listed > 0) return fail("open notification icons for restoration", icons.error());
    } else {
        for (const auto& [key, number] : map) {
            if (!key.starts_with("icon:")) continue;
            // The five characters of "icon:" are cut off to get the subkey name, so "icon:123"
            // opens "123". The key is opened, not created: an icon that has since disappeared is
            // counted as missing instead of being brought back.
            auto icon = registry.open_key(*icons, std::string_view(key).substr(5), win32::key_access::set_value);
            if (!icon) {
                if (!is_not_found(icon.error())) return fail("open notification icon for restoration", icon.error());
                ++missing;
                continue;
            }
            // As with the chevron, no number means the value was absent, so it is removed rather
            // than written as 0.
            if (number) {
                if (auto written = set_dword(registry, *icon, promoted_value, static_cast<std::uint32_t>(*number),
                                             "restore notification icon state");
                    !written)
                    return written;
            } else if (auto cleared = clear_value(registry, *icon, promoted_value, "clear notification icon state"); !cleared) {
                return cleared;
            }
            ++restored;
        }
    }
    core::log::info(log_target, "windows_tray_visibility_restored restored_icon_count={} missing_icon_count={}", restored, missing);
    broadcast_setting_change(tray_settings_area);
    return {};
}

// One field of a composite "name=value;" list changed, the other entries kept in their order.
Status write_composite_field(win32::Registry& registry, const win32::RegistryKey& key, const SystemSettingBinding& binding,
                             std::string_view desired) {
    // Requires a binding with a composite field; write_value checks that before calling. The owned
    // field is taken out of the stored list and appended at the end: stored "A=1;B=2;" with field
    // A and desired "A=3;" becomes "B=2;A=3;".
    const std::string_view field = *binding.composite_field;
    // Stays empty when the value does not exist yet, so the list then starts with the owned field
    // alone.
    std::string current;
    // The first query only supplies the size for the second. If the second one reports a non-zero
    // status, the function stops before writing.
    auto value = registry.query_value(key, binding.value_name, std::nullopt);
    if (value) {
        auto data = registry.query_value(key, binding.value_name, value->size);
        if (!data) return fail("read composite system setting before writing", data.error());
        if (data->status != 0) return std::unexpected(registry_error("read composite system setting before writing", data->status));
        if (data->type != win32::registry_type::sz && data->type != win32::registry_type::expand_sz)
            return std::unexpected(registry_error("read composite system setting before writing", 13));
        std::u16string units;
        // Two bytes make one unit, low byte first; the bound i + 1 skips an odd last byte instead
        // of reading past the end.
        for (std::size_t i = 0; i + 1 < data->data.size(); i += 2)
            units.push_back(static_cast<char16_t>(std::to_integer<unsigned>(data->data[i]) |
                                                  (std::to_integer<unsigned>(data->data[i + 1]) << 8)));
        while (!units.empty() && units.back() == u'\0') units.pop_back();
        current = core::shared::unicode::to_utf8_lossy(core::shared::unicode::from_utf16(units));
    } else if (!is_not_found(value.error())) {
        return fail("read composite system setting before writing", value.error());
    }
    std::vector<std::string> entries;
    std::string_view rest = current;
    while (!rest.empty()) {
        const auto end = rest.find(';');
        const std::string_view entry = rest.substr(0, end);
        if (!entry.empty()) {
            const auto equals = entry.find('=');
            // Entries without "=" are kept as they are. Names are compared without regard to ASCII
            // case, and every entry of the owned field is dropped, so duplicates collapse into the
            // one added below.
            if (equals == std::string_view::npos || !core::shared::unicode::ascii_iequals(entry.substr(0, equals), field))
                entries.emplace_back(entry);
        }
        if (end == std::string_view::npos) break;
        rest.remove_prefix(end + 1);
    }
    // Three cases: a desired text with the owned field sets it, an empty one removes the field and
    // keeps the others, and any other text is refused before something is written.
    if (const auto owned = composite_field(desired, field)) {
        entries.push_back(std::string(field) + "=" + std::string(*owned));
    } else if (!desired.empty()) {
        return std::unexpected(refusal(PlatformErrorKind::InvalidData, "composite system setting does not contain the owned field"));
    }
    const std::string joined = join_composite_entries(entries);
    if (auto written = set_text(registry, key, binding.value_name, joined, "write composite system setting value"); !written)
        return written;
    core::log::info(log_target, "windows_composite_system_setting_changed setting_id={} retained_entry_count={}", binding.setting_id,
                    entry_count(joined));
    return {};
}

PlatformError with_mutation(PlatformError error, bool mutation_possible) {
    error.mutation_possible = mutation_possible;
    return error;
}

// Counts the given positions whose slot holds an error that may have changed something; empty
// slots and successes add nothing.
std::size_t uncertain_count(const std::vector<std::optional<PlatformSystemSettingChangeOutcome>>& slots,
                            const std::vector<std::size_t>& positions) {
    std::size_t count = 0;
    for (auto position : positions) {
        const auto& slot = slots[position];
        count += slot && !slot->has_value() && slot->error().mutation_possible;
    }
    return count;
}

}  // namespace

// The separator follows every entry, the last one included: A=1 and B=2 give "A=1;B=2;". An empty
// list gives an empty text.
std::string join_composite_entries(const std::vector<std::string>& entries) {
    std::string joined;
    for (const auto& entry : entries) {
        joined += entry;
        joined += ';';
    }
    return joined;
}

void broadcast_setting_change(std::string_view area) {
    // The flag and the timeout keep a window that does not respond from holding up the change. A
    // failed broadcast is only logged, because the registry already holds the new value.
    const auto result = win32::shell()->broadcast_setting_change(area, win32::smto_abortifhung, broadcast_timeout_ms);
    if (result != 0)
        core::log::info(log_target, "windows_system_setting_refresh_sent area={}", area);
    else
        core::log::warn(log_target, "windows_system_setting_refresh_failed area={}", area);
}

// Chooses the way to write from the binding and the kind of value. Errors come back unmarked as to
// mutation; apply_change adds that mark.
Status write_value(const SystemSettingBinding& binding, const PlatformSystemSettingValue& desired) {
    auto registry = win32::registry();
    const BuildReading build = os_build_number();
    // Handled first because this state is spread over several keys, which the single-value code
    // below cannot write. A number switches all icons at once, while a snapshot puts each recorded
    // icon back.
    if (uses_notification_area_state(binding, build)) {
        if (const auto* number = desired.as_integer()) return write_tray_visibility(*registry, *number);
        if (const auto* snapshot = desired.as_snapshot())
            if (const auto* map = std::get_if<SettingIntegerMap>(&snapshot->content)) return restore_tray_visibility(*registry, *map);
        return std::unexpected(refusal(PlatformErrorKind::OperationFailed, "notification icon setting requires a zero or one value"));
    }
    const auto root = root_of(binding);
    // For these bindings "missing" means that a whole key tree is absent, not just one value.
    // Returning from this branch also avoids create_key below, which would make the setting's key
    // only to clear it. A tree that is already gone counts as success.
    if (desired.is_missing() && binding.tree_key_path) {
        auto hive = registry->open_key(root, "",
                                       win32::key_access::delete_access | win32::key_access::enumerate_sub_keys |
                                           win32::key_access::query_value);
        if (!hive) return fail("delete system setting registry tree", hive.error());
        if (auto deleted = registry->delete_tree(*hive, *binding.tree_key_path); !deleted && !is_not_found(deleted.error()))
            return fail("delete system setting registry tree", deleted.error());
        core::log::info(log_target, "windows_system_setting_tree_removed setting_id={}", binding.setting_id);
        return {};
    }
    // Changing one composite field means reading the existing list first, so only those bindings
    // ask for read access as well.
    const std::uint32_t access = binding.composite_field ? win32::key_access::read | win32::key_access::set_value : win32::key_access::set_value;
    auto created = registry->create_key(root, binding.key_path, access);
    if (!created) return fail("open system setting key for writing", created.error());
    const win32::RegistryKey& key = created->key;
    Status written;
    if (desired.is_missing()) {
        written = clear_value(*registry, key, binding.value_name, "delete system setting value");
    } else if (std::holds_alternative<bool>(desired.content)) {
        return std::unexpected(refusal(PlatformErrorKind::OperationFailed, "boolean value is invalid for this system setting"));
    } else if (const auto* number = desired.as_integer()) {
        // The cast below would wrap silently: -1 would be stored as 4294967295, and 4294967296 as
        // 0.
        if (*number < 0 || *number > dword_max)
            return std::unexpected(refusal(PlatformErrorKind::OperationFailed, "system setting integer is outside DWORD range"));
        written = set_dword(*registry, key, binding.value_name, static_cast<std::uint32_t>(*number), "write system setting value");
    } else if (const auto* text = desired.as_text()) {
        written = binding.composite_field ? write_composite_field(*registry, key, binding, *text)
                                          : set_text(*registry, key, binding.value_name, *text, "write system setting value");
    } else {
        // Missing, boolean, integer and text values were taken by the branches above. The
        // dereference relies on a snapshot being the one kind left.
        const auto& snapshot = *desired.as_snapshot();
        const auto* recorded = std::get_if<std::string>(&snapshot.content);
        if (recorded == nullptr || !binding.composite_field)
            return std::unexpected(refusal(PlatformErrorKind::OperationFailed, "system setting value has an invalid type"));
        // The recorded text replaces the whole value, other fields included, unlike
        // write_composite_field, which merges a single field into what is stored now.
        written = set_text(*registry, key, binding.value_name, *recorded, "restore composite system setting value");
        if (written)
            core::log::info(log_target, "windows_composite_system_setting_restored setting_id={} restored_entry_count={}",
                            binding.setting_id, entry_count(*recorded));
    }
    if (!written) return written;
    // Announces a changed light or dark theme to open windows. A failed write has already
    // returned, so only a stored value is announced.
    if (binding.setting_id == "windows.personalization.dark-apps" || binding.setting_id == "windows.personalization.dark-system")
        broadcast_setting_change(immersive_color_set_area);
    return {};
}

// The checks run from the binding to the value, and all of them come before the write, so their
// errors do not claim a possible mutation.
PlatformSystemSettingChangeOutcome apply_change(const PlatformSystemSettingChangeRequest& request) {
    const auto* binding = find_binding(request.setting_id);
    if (binding == nullptr) return std::unexpected(refusal(PlatformErrorKind::Unsupported, "system setting identifier is unsupported"));
    const BuildReading build = os_build_number();
    if (!binding_available(*binding, build))
        return std::unexpected(refusal(PlatformErrorKind::Unsupported, "system setting is unavailable on this Windows version"));
    auto installed = component_installed(*binding);
    if (!installed) return std::unexpected(std::move(installed.error()));
    if (!*installed) return std::unexpected(refusal(PlatformErrorKind::Unsupported, "system setting component is not installed"));
    if (!desired_value_accepted(*binding, request.desired_value, build))
        return std::unexpected(refusal(PlatformErrorKind::OperationFailed, "system setting value has an invalid type"));
    auto current = read_stored_value(*binding, build);
    if (!current) return std::unexpected(std::move(current.error()));
    // Comes before the comparison with the expected value, so that repeating a request already
    // fulfilled succeeds, as unchanged and verified, even when its expected value is out of date.
    if (value_matches(*binding, *current, request.desired_value, build))
        return PlatformSystemSettingChangeResult{std::move(*current), false, true};
    // Protects a change made by someone else since the plan: if the plan saw 0 and wants 1 but 2
    // is stored now, nothing is written and the caller gets ItemChanged.
    if (*current != request.expected_value)
        return std::unexpected(refusal(PlatformErrorKind::ItemChanged, "system setting changed after plan creation"));
    if (auto written = write_value(*binding, request.desired_value); !written)
        return std::unexpected(with_mutation(std::move(written.error()), true));
    auto after = read_stored_value(*binding, build);
    if (!after) return std::unexpected(with_mutation(std::move(after.error()), true));
    // The two flags answer different questions: changed compares the stored values before and
    // after, while verified asks value_matches about the desired one. A write that did not take
    // effect is returned as a result with verified false, not as an error.
    const bool changed = *after != *current;
    const bool verified = value_matches(*binding, *after, request.desired_value, build);
    return PlatformSystemSettingChangeResult{std::move(*after), changed, verified};
}

// The registry decides, not the helper's answer. If the desired value is stored, the change
// succeeded even when the helper reported an error; if it is not, the helper's own error is passed
// on, and a claimed success becomes a failure that may have changed something.
PlatformSystemSettingChangeOutcome verify_elevated_change(const PlatformSystemSettingChangeRequest& request,
                                                          const PlatformSystemSettingChangeOutcome& helper_outcome) {
    const auto* binding = find_binding(request.setting_id);
    if (binding == nullptr)
        return std::unexpected(
            refusal(PlatformErrorKind::Unsupported, "system setting identifier is unsupported during post-elevation verification"));
    const BuildReading build = os_build_number();
    auto stored = read_stored_value(*binding, build);
    if (!stored) return std::unexpected(with_mutation(std::move(stored.error()), true));
    if (value_matches(*binding, *stored, request.desired_value, build)) {
        // This process did not read the value before the helper ran, so the value expected by the
        // plan stands in for the earlier state.
        const bool changed = *stored != request.expected_value;
        return PlatformSystemSettingChangeResult{std::move(*stored), changed, true};
    }
    if (!helper_outcome) return std::unexpected(helper_outcome.error());
    return std::unexpected(PlatformError::make(PlatformErrorKind::OperationFailed,
                                               "elevated system setting did not match the desired value during parent verification", true));
}

// Gives every request its own copy of the cancellation error, so the result can still be matched
// to the requests by position.
std::vector<PlatformSystemSettingChangeOutcome> cancelled_results(const std::vector<PlatformSystemSettingChangeRequest>& requests) {
    return std::vector<PlatformSystemSettingChangeOutcome>(requests.size(),
                                                           std::unexpected(refusal(PlatformErrorKind::UserCancelled, cancelled_text)));
}

PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> require_batch_result(
    std::vector<std::optional<PlatformSystemSettingChangeOutcome>> slots) {
    std::vector<PlatformSystemSettingChangeOutcome> outcomes;
    outcomes.reserve(slots.size());
    for (auto& slot : slots) {
        // One unfilled slot fails the whole batch: leaving it out would shift later outcomes onto
        // the wrong requests.
        if (!slot) return std::unexpected(refusal(PlatformErrorKind::InvalidData, "system settings batch result is missing"));
        outcomes.push_back(std::move(*slot));
    }
    return outcomes;
}

PlatformResult<std::vector<PlatformSystemSettingChangeOutcome>> apply_changes(const std::vector<PlatformSystemSettingChangeRequest>& requests,
                                                                              const ElevatedBatch& elevated) {
    // Starts with all slots empty, so that a position which no path below has filled can be told
    // from one that failed.
    std::vector<std::optional<PlatformSystemSettingChangeOutcome>> slots(requests.size());
    std::vector<std::size_t> elevated_positions;
    std::vector<std::size_t> direct_positions;
    std::size_t user_policy_count = 0;
    for (std::size_t i = 0; i < requests.size(); ++i) {
        const auto* binding = find_binding(requests[i].setting_id);
        // An unknown identifier goes to the direct list, where apply_change reports it as
        // unsupported; it is not sent to the elevated helper.
        if (binding != nullptr && binding->requires_elevation) {
            elevated_positions.push_back(i);
            user_policy_count += binding->hive == SettingHive::CurrentUser;
        } else {
            direct_positions.push_back(i);
        }
    }
    if (!elevated_positions.empty()) {
        const std::size_t count = elevated_positions.size();
        core::log::info(log_target,
                        "windows_system_settings_elevated_batch_started item_count={} machine_item_count={} user_policy_item_count={}",
                        count, count - user_policy_count, user_policy_count);
        std::vector<PlatformSystemSettingChangeRequest> batch;
        batch.reserve(count);
        // batch[i] belongs to request elevated_positions[i]. The verification loop below relies on
        // this pairing to put answers back in their places.
        for (auto position : elevated_positions) batch.push_back(requests[position]);
        auto answered = elevated(batch);
        if (!answered) {
            const auto& error = answered.error();
            core::log::warn(log_target, "windows_system_settings_elevated_batch_failed item_count={} code={} mutation_state={}", count,
                            core::shared::platform_error_kind_name(error.kind), error.mutation_possible ? "MayHaveChanged" : "NotAttempted");
            // Elevation runs before any direct change, so at this point this function has applied
            // nothing, and the cancellation can be reported for the direct requests too.
            if (error.kind == PlatformErrorKind::UserCancelled) return cancelled_results(requests);
            // Other failures touch only the elevated slots, and the direct requests are still
            // applied. The kind and the mutation flag are kept, while the message is replaced by a
            // general one.
            for (auto position : elevated_positions)
                slots[position] = std::unexpected(PlatformError::make(error.kind, "system settings privileged batch failed", error.mutation_possible));
        } else if (answered->size() != count) {
            // With a different number of answers there is no telling which belongs to which
            // request, so none is used. The helper did answer, so changes may have been made.
            for (auto position : elevated_positions)
                slots[position] = std::unexpected(
                    PlatformError::make(PlatformErrorKind::InvalidData, "system settings helper returned an invalid result count", true));
        } else {
            for (std::size_t i = 0; i < count; ++i)
                slots[elevated_positions[i]] = verify_elevated_change(batch[i], (*answered)[i]);
            core::log::info(log_target,
                            "windows_system_settings_elevated_batch_finished item_count={} user_policy_item_count={} uncertain_mutation_count={}",
                            answered->size(), user_policy_count, uncertain_count(slots, elevated_positions));
        }
    }
    // Each request stands alone: a failure is stored in its slot and the next one is still tried.
    for (auto position : direct_positions) slots[position] = apply_change(requests[position]);
    return require_batch_result(std::move(slots));
}

}  // namespace quillfern::platform::windows::system_settings
