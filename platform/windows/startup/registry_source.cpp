/*
 * Lists the startup commands held in nine registry keys and, on request, disables, enables or
 * removes one of them. A scan walks the table of keys, decodes each text value and builds an item
 * from it together with its approval state. A change begins again from the registry: it finds the
 * item by its id, compares it with the one the caller was shown, writes, then reads back to learn
 * whether the wanted state was reached. Both paths build items through the same function, which
 * gives the comparison its meaning. The constant table of keys is the only state this code keeps
 * between calls.
 */
#include "platform/windows/startup/registry_source.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/startup/executable_metadata.hpp"
#include "platform/windows/startup/rules.hpp"
#include "platform/windows/startup/source_support.hpp"

#include <algorithm>
#include <chrono>

namespace quillfern::platform::windows::startup::registry {

namespace {

using namespace core::startup;
namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;
using win32::PredefinedKey;

constexpr std::string_view run_path = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
constexpr std::string_view run_once_path = R"(Software\Microsoft\Windows\CurrentVersion\RunOnce)";
constexpr std::string_view policy_run_path = R"(Software\Microsoft\Windows\CurrentVersion\Policies\Explorer\Run)";
constexpr std::uint32_t name_capacity = 16384;         // the longest value name and its NUL
constexpr std::uint32_t data_capacity = 64 * 1024;     // the first try; larger data are asked again

// Three hive and view pairs times three key paths fill the nine places: hkcu/64 first, then
// hklm/64, then hklm/32, each as Run, RunOnce, policy Run. Another pair or path needs a larger
// array size here and in the header, because out[i++] does not check its bound.
std::array<RunKeyEntry, 9> make_entries() {
    struct Descriptor {
        std::string_view hive_label, view_label;
        PredefinedKey hive;
        std::uint32_t view;
        std::string_view approval;
        StartupScope scope;
        StartupControlCapability capability;
    };
    // The two machine views keep their approval states under different names, Run for 64 and Run32
    // for 32, so a view flag and its approval name must stay together.
    constexpr std::array<Descriptor, 3> descriptors{{
        {"hkcu", "64", PredefinedKey::CurrentUser, win32::key_access::wow64_64key, "Run", StartupScope::CurrentUser,
         StartupControlCapability::Toggleable},
        {"hklm", "64", PredefinedKey::LocalMachine, win32::key_access::wow64_64key, "Run", StartupScope::Machine,
         StartupControlCapability::ElevationRequired},
        {"hklm", "32", PredefinedKey::LocalMachine, win32::key_access::wow64_32key, "Run32", StartupScope::Machine,
         StartupControlCapability::ElevationRequired},
    }};
    std::array<RunKeyEntry, 9> out{};
    std::size_t i = 0;
    for (const auto& d : descriptors) {
        out[i++] = {d.hive_label, d.view_label, d.hive, d.view, run_path, d.approval, d.scope, d.capability};
        // RunOnce and policy values have no approval key. They are therefore reported as Enabled,
        // and apply_change refuses to toggle them because their capability is neither Toggleable
        // nor ElevationRequired.
        out[i++] = {d.hive_label, d.view_label, d.hive, d.view, run_once_path, std::nullopt, d.scope,
                    StartupControlCapability::RemoveOnly};
        out[i++] = {d.hive_label, d.view_label, d.hive, d.view, policy_run_path, std::nullopt, d.scope,
                    StartupControlCapability::PolicyManaged};
    }
    return out;
}

// Text made only of white space gives an empty string, which read_item uses to tell that a value
// has no usable name.
std::string trimmed(std::string_view text) {
    auto first = text.find_first_not_of(" \t\r\n\f\v");
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(" \t\r\n\f\v");
    return std::string(text.substr(first, last - first + 1));
}

// None means that no approval value could be had, with a null key as one such case. approval_state
// turns none into Enabled, so an item nobody has switched off needs no value of its own.
std::optional<std::vector<std::byte>> approval_value(const win32::RegistryKey* key, const std::string& name) {
    if (!key) return std::nullopt;
    auto registry = win32::registry();
    auto value = registry->query_value(*key, name, data_capacity);
    // The failed first try reports the size it needed, and one more try is made with it. If the
    // value has grown again by then, the status is still not zero and the result is none.
    if (value && value->status == win32::registry_error::more_data) value = registry->query_value(*key, name, value->size);
    if (!value || value->status != 0) return std::nullopt;
    return value->data;
}

// Each way out of a scan passes through here, so cancelled and partial reports still carry the
// items found so far and the time spent.
PlatformStartupSourceReport source_report(std::vector<PlatformStartupItem> items, StartupCoverageStatus status,
                                          std::optional<StartupCoverageReason> reason,
                                          std::chrono::steady_clock::time_point started) {
    PlatformStartupSourceReport report;
    report.source_id = std::string(source_id::registry_run);
    report.items = std::move(items);
    report.elapsed_ms = core::shared::elapsed_ms(started);
    report.required = true;
    report.status = status;
    report.reason = reason;
    return report;
}

}  // namespace

// Built on the first call and kept for the life of the process. LocatedItem holds a pointer into
// this array, so it must not become a temporary or be rebuilt.
const std::array<RunKeyEntry, 9>& run_key_entries() {
    static const std::array<RunKeyEntry, 9> entries = make_entries();
    return entries;
}

std::optional<std::string> value_text(std::uint32_t type, std::span<const std::byte> data) {
    if (type != win32::registry_type::sz && type != win32::registry_type::expand_sz &&
        type != win32::registry_type::multi_sz)
        return std::nullopt;
    std::u16string units;
    // Joins bytes in little-endian pairs and drops an odd last byte. For example 41 00 00 00 07
    // gives the units 0041 and 0000, the 07 is ignored, and removing the trailing NUL leaves "A".
    for (std::size_t i = 0; i + 1 < data.size(); i += 2)
        units.push_back(static_cast<char16_t>(std::to_integer<unsigned>(data[i]) | (std::to_integer<unsigned>(data[i + 1]) << 8)));
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    // Runs after the trailing NULs are gone, so only separators between entries become line feeds:
    // a\0b\0\0 ends as "a", a line feed and "b", with nothing after it.
    if (type == win32::registry_type::multi_sz)
        for (auto& unit : units)
            if (unit == u'\0') unit = u'\n';
    return unicode::to_utf8_lossy(unicode::from_utf16(units));
}

// Reads the registry approval state, the target file, its version data and its signature afresh at
// each call. apply_change compares a new result with an earlier one, so a field that varies
// between two reads of an unchanged value would make each change be refused.
PlatformStartupItem read_item(const RunKeyEntry& entry, const std::string& value_name, const std::string& command,
                              const win32::RegistryKey* approval_key) {
    PlatformStartupItem item;
    // Registry names ignore case, so the path and name are lower-cased to give one id per value. A
    // user Run value "MyApp" becomes
    // registry:hkcu:64:software\microsoft\windows\currentversion\run:myapp. locate compares this
    // text exactly, so its form must be the same in scan and change.
    item.provider_item_id = "registry:" + std::string(entry.hive_label) + ":" + std::string(entry.view_label) + ":" +
                            unicode::to_lower_full(entry.key_path) + ":" + unicode::to_lower_full(value_name);
    item.source_kind = StartupSourceKind::RegistryRun;
    item.scope = entry.scope;
    item.control_capability = entry.control_capability;
    item.triggers = {StartupTrigger::UserLogon};
    item.configured_state = entry.approval_key_name ? approval_state(approval_value(approval_key, value_name))
                                                    : StartupConfiguredState::Enabled;
    item.runtime_state = StartupRuntimeState::Unknown;

    // Passing the function itself would lose its default lookup argument; the lambda supplies the
    // one-argument form.
    const auto expand = [](std::string_view written) { return expand_environment_references(written); };
    const auto command_line = split_program_command_line(command, expand);
    const auto& arguments = command_line.words;
    std::optional<std::string> target_path;
    std::optional<std::string> unexpanded_first;
    if (!arguments.empty()) {
        unexpanded_first = arguments.front();
        // A program file found on disk wins, which settles unquoted paths with spaces. Otherwise
        // the first word is taken with its %NAME% references expanded. The remaining words are
        // kept as written, unexpanded.
        target_path = command_line.program_file.value_or(expand(arguments.front()));
        item.target.arguments.assign(arguments.begin() + 1, arguments.end());
    }
    item.target.path = target_path;
    item.target.kind = target_kind(target_path);
    // The file name as text (a view into the path, which must outlive it).
    auto file_name_of = [](const std::string& text) -> std::optional<std::string> {
        const fs::WindowsPath path(text);
        auto name = path.file_name();
        if (!name) return std::nullopt;
        return std::string(*name);
    };
    if (target_path) item.target.executable_name = file_name_of(*target_path);
    // Expansion can leave a path without a file name; the first word as written is then tried
    // instead.
    if (!item.target.executable_name && unexpanded_first) item.target.executable_name = file_name_of(*unexpanded_first);

    std::string comparison;
    if (target_path) {
        comparison = fs::path_identity::comparison_key(fs::WindowsPath(*target_path));
        // Target and owner share one key built from the comparison form of the path, so
        // differently written commands that reduce to the same form get the same identity.
        item.target.identity_key = "path:" + comparison;
        item.owner_identity_key = item.target.identity_key;
        item.identity_confidence = StartupIdentityConfidence::Strong;
    } else {
        // Reached only when the command yields no words. The owner key stays unset, and the
        // confidence tells readers not to group by this text as if it were a path.
        item.target.identity_key = "path:" + unicode::to_lower_full(trimmed(command));
        item.identity_confidence = StartupIdentityConfidence::Unresolved;
    }

    const bool named = !trimmed(value_name).empty();
    std::optional<ExecutableVersionInfo> version;
    if (target_path) version = version_info(*target_path);
    if (version) {
        item.owner_name = version->product_name;
        item.publisher = version->company_name;
        item.summary = version->file_description;
        item.version = version->product_version;
    }
    // The product name from the version data comes first, then the value name. With neither, the
    // owner stays unset.
    if (!item.owner_name && named) item.owner_name = value_name;
    item.summary_source = item.summary ? StartupSummarySource::VersionInfo : StartupSummarySource::SourceLabel;
    // A value may have an empty name, as the default value of a key does, so the file name and
    // then a fixed label stand in.
    if (named) item.display_name = value_name;
    else if (item.target.executable_name) item.display_name = *item.target.executable_name;
    else item.display_name = "Unnamed startup item";

    if (target_path) {
        auto facts = target_file_facts(*target_path);
        if (facts.metadata_readable) item.icon_path = target_path;
        item.modified_at_ms = facts.modified_at_ms;
    }
    // Tests the comparison key, not the path as written, against a lower-case prefix of 11
    // characters. Without a target path the key is empty and the answer is false.
    const bool system_location = comparison.size() > 10 && comparison.starts_with(R"(c:\windows\)");
    item.trust = signature_trust(target_path, system_location);

    // At most one issue is added. MissingTarget needs an absolute path, an Executable or Script
    // kind and a definite Missing answer; a probe that cannot tell adds nothing. apply_change
    // deletes only values that carry this mark, so loosening the test widens what can be removed.
    if (arguments.empty()) {
        item.issues.push_back(StartupItemDiagnostic::InvalidData);
    } else if (target_path && fs::WindowsPath(*target_path).is_absolute() &&
               (item.target.kind == StartupTargetKind::Executable || item.target.kind == StartupTargetKind::Script) &&
               target_missing(*target_path) == TargetPresence::Missing) {
        item.issues.push_back(StartupItemDiagnostic::MissingTarget);
    }
    return item;
}

// One bad key does not end the scan: the first failure is remembered, the other keys are still
// visited, and the report becomes Partial with that first reason. Cancellation is asked about once
// per key, not per value.
PlatformStartupSourceReport collect_items(const core::shared::CancellationCheck& cancelled) {
    const auto started = std::chrono::steady_clock::now();
    auto registry = win32::registry();
    std::vector<PlatformStartupItem> items;
    std::optional<StartupCoverageReason> first_failure;

    for (const auto& entry : run_key_entries()) {
        if (cancelled && cancelled())
            return source_report(std::move(items), StartupCoverageStatus::Cancelled, StartupCoverageReason::Cancelled, started);
        const std::uint32_t access = win32::key_access::read | entry.view_flag;
        auto key = registry->open_key(entry.hive, entry.key_path, access);
        if (!key) {
            const auto code = key.error().windows_code.value_or(0);
            // A key that does not exist simply holds no startup values, so it does not make the
            // report partial.
            if (code == win32::registry_error::file_not_found) continue;
            if (!first_failure)
                first_failure = code == win32::registry_error::access_denied ? StartupCoverageReason::AccessDenied
                                                                             : StartupCoverageReason::InvalidData;
            continue;
        }
        // Opened once per key and lent to read_item for each of its values. It must use the same
        // view flag as the key itself, or the states would come from the other view.
        std::optional<win32::RegistryKey> approval;
        if (entry.approval_key_name) {
            auto opened = registry->open_key(entry.hive, std::string(approval_root) + "\\" + std::string(*entry.approval_key_name), access);
            if (opened) approval = std::move(*opened);
        }
        // The index has no upper limit; the enumeration error ends the loop. no_more_items is the
        // normal end, and another error is recorded and ends this key only.
        for (std::uint32_t index = 0;; ++index) {
            auto value = registry->enum_value(*key, index, name_capacity, data_capacity);
            if (!value) {
                if (value.error().windows_code != win32::registry_error::no_more_items && !first_failure)
                    first_failure = StartupCoverageReason::InvalidData;
                break;
            }
            // The name arrived but the data did not fit, so the value is read again by name with
            // the size just reported.
            if (value->value.status == win32::registry_error::more_data) {
                auto whole = registry->query_value(*key, value->name, value->value.size);
                if (!whole || whole->status != 0) {
                    if (!first_failure) first_failure = StartupCoverageReason::InvalidData;
                    break;
                }
                value->value = std::move(*whole);
            }
            auto command = value_text(value->value.type, value->value.data);
            // Numbers and binary data cannot be commands; they are passed over without counting as
            // a failure.
            if (!command) continue;
            items.push_back(read_item(entry, value->name, *command, approval ? &*approval : nullptr));
        }
    }
    if (first_failure) return source_report(std::move(items), StartupCoverageStatus::Partial, first_failure, started);
    return source_report(std::move(items), StartupCoverageStatus::Complete, std::nullopt, started);
}

// With no current value the result starts from twelve zero bytes, so disabling gives 03 followed
// by eleven zeros. An existing value keeps its length and its other bytes: 06 becomes 07 when
// disabled, and 02 becomes 03.
core::shared::PlatformResult<std::vector<std::byte>> approval_bytes(const std::optional<std::vector<std::byte>>& current,
                                                                    StartupDesiredState desired) {
    using core::shared::PlatformError;
    using core::shared::PlatformErrorKind;
    std::vector<std::byte> bytes(12, std::byte{0});
    bool second_family = false;
    if (current) {
        // A value under twelve bytes is refused, not padded, so data of an unfamiliar shape is
        // never rewritten.
        if (current->size() < 12)
            return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidData, "startup approval state has an unsupported format"));
        bytes = *current;
        // Clearing bit 0 folds each enabled and disabled pair into one number: 7 gives 6, the
        // second family, while 3 gives 2, the first.
        second_family = (std::to_integer<unsigned>(bytes[0]) & ~1u) == 6;
    }
    switch (desired) {
    case StartupDesiredState::Enabled: bytes[0] = std::byte{static_cast<unsigned char>(second_family ? 6 : 2)}; break;
    case StartupDesiredState::Disabled: bytes[0] = std::byte{static_cast<unsigned char>(second_family ? 7 : 3)}; break;
    case StartupDesiredState::Removed:
        return std::unexpected(PlatformError::make(PlatformErrorKind::Unsupported, "removed startup items do not use approval state bytes"));
    }
    return bytes;
}

namespace {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;

PlatformError not_attempted(PlatformErrorKind kind, std::string message) { return PlatformError::make(kind, std::move(message)); }

// The entry pointer refers to the static table. value_name keeps the registry's own spelling,
// which the lower-cased id has lost.
struct LocatedItem {
    const RunKeyEntry* entry = nullptr;
    std::string value_name;
    PlatformStartupItem item;
};

// Reads approval_key_name without testing it, so callers must first check that the entry has one.
std::string approval_path(const RunKeyEntry& entry) {
    return std::string(approval_root) + "\\" + std::string(*entry.approval_key_name);
}

// Visits the keys in scan order and rebuilds items until an id matches. It is stricter than the
// scan: an open or enumeration error ends the search, since a key left unread might hold the item.
// An empty result, unlike an error, means that no readable text value matched.
core::shared::PlatformResult<std::optional<LocatedItem>> locate(std::string_view provider_item_id) {
    auto registry = win32::registry();
    for (const auto& entry : run_key_entries()) {
        const std::uint32_t access = win32::key_access::read | entry.view_flag;
        auto key = registry->open_key(entry.hive, entry.key_path, access);
        if (!key) {
            if (key.error().windows_code == win32::registry_error::file_not_found) continue;
            return std::unexpected(PlatformError::from_io("read registry startup item", key.error()));
        }
        std::optional<win32::RegistryKey> approval;
        if (entry.approval_key_name)
            if (auto opened = registry->open_key(entry.hive, approval_path(entry), access)) approval = std::move(*opened);
        for (std::uint32_t index = 0;; ++index) {
            auto value = registry->enum_value(*key, index, name_capacity, data_capacity);
            if (!value) {
                if (value.error().windows_code == win32::registry_error::no_more_items) break;
                return std::unexpected(PlatformError::from_io("enumerate registry startup item", value.error()));
            }
            if (value->value.status == win32::registry_error::more_data) {
                auto whole = registry->query_value(*key, value->name, value->value.size);
                if (!whole) return std::unexpected(PlatformError::from_io("enumerate registry startup item", whole.error()));
                // Passes over this one value and goes on with the next index, where the scan would
                // leave the key.
                if (whole->status != 0) continue;
                value->value = std::move(*whole);
            }
            auto command = value_text(value->value.type, value->value.data);
            if (!command) continue;
            // The full item is built before the ids are compared, so each text value ahead of the
            // match also costs its file, version and signature look-ups.
            auto item = read_item(entry, value->name, *command, approval ? &*approval : nullptr);
            if (item.provider_item_id == provider_item_id)
                return std::optional<LocatedItem>(LocatedItem{&entry, value->name, std::move(item)});
        }
    }
    return std::optional<LocatedItem>();
}

// The value's text now; none when it is gone, unreadable or not text.
std::optional<std::string> current_command(const win32::RegistryKey& key, const std::string& name) {
    auto registry = win32::registry();
    auto value = registry->query_value(key, name, data_capacity);
    if (value && value->status == win32::registry_error::more_data) value = registry->query_value(key, name, value->size);
    if (!value || value->status != 0) return std::nullopt;
    return value_text(value->type, value->data);
}

}  // namespace

// The order matters: locate, compare, check the capability, write, read back. No value is written
// or deleted before the fresh item equals the caller's. The outcome gives the state before, the
// state after and whether the wanted state was seen; a false there is a normal result, not an
// error.
PlatformStartupChangeResult apply_change(const PlatformStartupChange& change) {
    auto located = locate(change.provider_item_id);
    if (!located) return std::unexpected(std::move(located.error()));
    if (!*located) return std::unexpected(not_attempted(PlatformErrorKind::ItemChanged, "registry startup item no longer exists"));
    const RunKeyEntry& entry = *(*located)->entry;
    const std::string& name = (*located)->value_name;
    const PlatformStartupItem& found = (*located)->item;
    // The id covers hive, view, key path and name but not the command, so a value rewritten since
    // the scan still has the same id. This comparison is what catches it.
    if (!(found == change.item))
        return std::unexpected(not_attempted(PlatformErrorKind::ItemChanged, "registry startup item changed after preflight"));
    auto registry = win32::registry();

    if (change.desired_state == StartupDesiredState::Removed) {
        const auto capability = found.control_capability;
        // Removal is only for entries whose program is gone, judged from the fresh read. RunOnce
        // values may be removed although they cannot be toggled; policy values are refused.
        const bool missing = std::find(found.issues.begin(), found.issues.end(), StartupItemDiagnostic::MissingTarget) != found.issues.end();
        if (!missing || (capability != StartupControlCapability::Toggleable &&
                         capability != StartupControlCapability::ElevationRequired &&
                         capability != StartupControlCapability::RemoveOnly))
            return std::unexpected(not_attempted(PlatformErrorKind::ItemChanged, "registry startup item is no longer safely removable"));
        auto key = registry->open_key(entry.hive, entry.key_path,
                                      win32::key_access::read | win32::key_access::set_value | entry.view_flag);
        if (!key) return std::unexpected(PlatformError::from_io("open orphaned registry startup item", key.error()));
        if (auto deleted = registry->delete_value(*key, name); !deleted)
            return std::unexpected(PlatformError::from_io("remove orphaned registry startup item", deleted.error()));
        // Must follow the deletion of the command. Were the approval value removed first and the
        // command then not deleted, a disabled command would count as Enabled again. A failure
        // here is ignored because the command is already gone.
        if (entry.approval_key_name)
            if (auto approval = registry->open_key(entry.hive, approval_path(entry), win32::key_access::set_value | entry.view_flag))
                (void)registry->delete_value(*approval, name);
        auto after = registry->query_value(*key, name, std::nullopt);
        // Only file_not_found proves the removal. A value that is still there, or a read that
        // fails in another way, gives false.
        const bool verified = !after && after.error().windows_code == win32::registry_error::file_not_found;
        return PlatformStartupChangeOutcome{found.configured_state, StartupConfiguredState::NotApplicable, verified};
    }

    if (found.control_capability != StartupControlCapability::Toggleable &&
        found.control_capability != StartupControlCapability::ElevationRequired)
        return std::unexpected(not_attempted(PlatformErrorKind::Unsupported, "registry startup item is not toggleable"));
    // Also guards the next call, since approval_path needs the name to be present.
    if (!entry.approval_key_name)
        return std::unexpected(not_attempted(PlatformErrorKind::Unsupported, "registry startup item has no compatible state store"));
    // Created, not just opened, so that a first disable works where the approval key does not
    // exist yet. The object must live to the end of the function because approval_key refers into
    // it.
    auto approval = registry->create_key(entry.hive, approval_path(entry),
                                         win32::key_access::read | win32::key_access::set_value | entry.view_flag);
    if (!approval) return std::unexpected(PlatformError::from_io("open startup approval state", approval.error()));
    const win32::RegistryKey& approval_key = approval->key;
    std::optional<std::vector<std::byte>> current;
    {
        auto value = registry->query_value(approval_key, name, data_capacity);
        if (value && value->status == win32::registry_error::more_data) value = registry->query_value(approval_key, name, value->size);
        // With no value, current stays empty and approval_bytes starts from zeros. A value that is
        // not binary stops the change before anything is overwritten.
        if (value && value->status == 0) {
            if (value->type != win32::registry_type::binary)
                return std::unexpected(not_attempted(PlatformErrorKind::InvalidData, "startup approval state has an unsupported registry type"));
            current = std::move(value->data);
        }
    }
    if (change.desired_state == StartupDesiredState::Disabled) {
        // An item already disabled is left untouched. An Unknown state does lead to a write:
        // twelve bytes starting with 9 belong to neither family, so the first byte becomes 3.
        if (found.configured_state != StartupConfiguredState::Disabled) {
            auto bytes = approval_bytes(current, StartupDesiredState::Disabled);
            if (!bytes) return std::unexpected(std::move(bytes.error()));
            if (auto written = registry->set_value(approval_key, name, win32::registry_type::binary, *bytes); !written)
                return std::unexpected(PlatformError::from_io("write startup approval state", written.error()));
        }
    } else if (found.configured_state != StartupConfiguredState::Enabled) {
        // Enabling deletes the approval value, because none already reads as Enabled.
        // file_not_found is therefore success: the value is absent, as wanted.
        auto deleted = registry->delete_value(approval_key, name);
        if (!deleted && deleted.error().windows_code != win32::registry_error::file_not_found)
            return std::unexpected(PlatformError::from_io("remove startup approval state", deleted.error()));
    }

    // The reported state comes from a new read of the command and its approval value, not from the
    // bytes just written.
    auto key = registry->open_key(entry.hive, entry.key_path, win32::key_access::read | entry.view_flag);
    if (!key) return std::unexpected(PlatformError::from_io("reopen registry startup item", key.error()));
    auto command = current_command(*key, name);
    if (!command) return std::unexpected(not_attempted(PlatformErrorKind::ItemChanged, "registry startup item disappeared"));
    const auto rebuilt = read_item(entry, name, *command, &approval_key);
    const auto wanted = change.desired_state == StartupDesiredState::Enabled ? StartupConfiguredState::Enabled
                                                                              : StartupConfiguredState::Disabled;
    return PlatformStartupChangeOutcome{found.configured_state, rebuilt.configured_state, rebuilt.configured_state == wanted};
}

}  // namespace quillfern::platform::windows::startup::registry
