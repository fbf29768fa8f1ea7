/*
 * Collects programs and libraries that Windows loads from less common registry places, as
 * view-only startup items. A fixed table says where to look and how each key is laid out; a reader
 * made for one collection walks it row by row, cuts value texts into entries, expands and resolves
 * each to a target file, and describes it from the file's version information. Items and the first
 * recorded failure gather in that reader, so one unreadable key does not stop the rest. The report
 * is built from both at the end, or earlier on cancellation.
 */
#include "platform/windows/startup/advanced_source.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/startup/executable_metadata.hpp"
#include "platform/windows/startup/registry_source.hpp"
#include "platform/windows/startup/rules.hpp"
#include "platform/windows/startup/source_support.hpp"

namespace quillfern::platform::windows::startup::advanced {

namespace {

using namespace core::startup;
namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;
using win32::PredefinedKey;

constexpr std::uint32_t name_capacity = 16384;
// A first try, not a limit: larger data is asked for again at the size the registry reports.
constexpr std::uint32_t data_capacity = 64 * 1024;
// One of the two views goes with every key opened here, so what is read does not depend on whether
// this process is 32-bit or 64-bit.
constexpr std::uint32_t view64 = win32::key_access::wow64_64key;
constexpr std::uint32_t view32 = win32::key_access::wow64_32key;

constexpr std::string_view winlogon = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon)";
constexpr std::string_view windows_nt = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Windows)";
constexpr std::string_view drivers32 = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Drivers32)";
constexpr std::string_view delay_load = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\ShellServiceObjectDelayLoad)";
constexpr std::string_view image_options = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Image File Execution Options)";
constexpr std::string_view approved = R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Shell Extensions\Approved)";

// Rows are read in this order, which is also the order of the items. The view label and the view
// flag of a row must agree: the label goes into item ids, the flag into the opening of keys. The
// same key listed under both views gives separate items, told apart by that label. Empty value
// names only fill up a row.
std::vector<AdvancedLocation> make_locations() {
    using K = LocationKind;
    using T = StartupTrigger;
    using S = StartupScope;
    const auto lm = PredefinedKey::LocalMachine;
    const auto cu = PredefinedKey::CurrentUser;
    return {
        {"hklm", lm, winlogon, "64", view64, T::ShellLoad, S::Machine, K::NamedValues, {"Shell", "Userinit", "Taskman"}},
        {"hkcu", cu, winlogon, "64", view64, T::ShellLoad, S::CurrentUser, K::NamedValues, {"Shell", "Userinit", "Taskman"}},
        {"hklm", lm, windows_nt, "64", view64, T::UserLogon, S::Machine, K::NamedValues, {"AppInit_DLLs", "Load", "Run"}},
        {"hklm", lm, windows_nt, "32", view32, T::UserLogon, S::Machine, K::NamedValues, {"AppInit_DLLs", "Load", "Run"}},
        {"hkcu", cu, windows_nt, "64", view64, T::UserLogon, S::CurrentUser, K::NamedValues, {"Load", "Run", {}}},
        {"hklm", lm, R"(SYSTEM\CurrentControlSet\Control\Session Manager)", "64", view64, T::Boot, S::System, K::NamedValues,
         {"BootExecute", {}, {}}},
        {"hklm", lm, R"(SYSTEM\CurrentControlSet\Control\Lsa)", "64", view64, T::Boot, S::System, K::NamedValues,
         {"Authentication Packages", "Notification Packages", "Security Packages"}},
        {"hklm", lm, R"(SYSTEM\CurrentControlSet\Control\SecurityProviders)", "64", view64, T::Boot, S::System, K::NamedValues,
         {"SecurityProviders", {}, {}}},
        {"hklm", lm, R"(SYSTEM\CurrentControlSet\Control\Session Manager\KnownDLLs)", "64", view64, T::Boot, S::System, K::AllValues, {}},
        {"hklm", lm, R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\ShellExecuteHooks)", "64", view64, T::ShellLoad, S::Machine,
         K::AllValues, {}},
        {"hklm", lm, delay_load, "64", view64, T::ShellLoad, S::Machine, K::AllValues, {}},
        {"hkcu", cu, delay_load, "64", view64, T::ShellLoad, S::CurrentUser, K::AllValues, {}},
        {"hklm", lm, drivers32, "64", view64, T::ApplicationLaunch, S::Machine, K::AllValues, {}},
        {"hklm", lm, drivers32, "32", view32, T::ApplicationLaunch, S::Machine, K::AllValues, {}},
        {"hkcu", cu, drivers32, "64", view64, T::ApplicationLaunch, S::CurrentUser, K::AllValues, {}},
        {"hkcu", cu, drivers32, "32", view32, T::ApplicationLaunch, S::CurrentUser, K::AllValues, {}},
        {"hklm", lm, image_options, "64", view64, T::ShellLoad, S::System, K::SubkeyValue, {"Debugger", {}, {}}},
        {"hklm", lm, image_options, "32", view32, T::ShellLoad, S::System, K::SubkeyValue, {"Debugger", {}, {}}},
        {"hklm", lm, R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon\Notify)", "64", view64, T::ShellLoad, S::System,
         K::SubkeyValue, {"DLLName", {}, {}}},
        {"hklm", lm, R"(SYSTEM\CurrentControlSet\Control\Print\Monitors)", "64", view64, T::Boot, S::System, K::SubkeyValue,
         {"Driver", {}, {}}},
        {"hklm", lm, R"(SYSTEM\CurrentControlSet\Services)", "64", view64, T::Boot, S::System, K::ServiceDrivers, {"ImagePath", {}, {}}},
        {"hklm", lm, R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\Browser Helper Objects)", "64", view64, T::ShellLoad,
         S::System, K::ClassSubkeys, {}},
        {"hklm", lm, approved, "64", view64, T::ShellLoad, S::Machine, K::ApprovedExtensions, {}},
        {"hklm", lm, approved, "32", view32, T::ShellLoad, S::Machine, K::ApprovedExtensions, {}},
        {"hkcu", cu, approved, "64", view64, T::ShellLoad, S::CurrentUser, K::ApprovedExtensions, {}},
        {"hkcu", cu, approved, "32", view32, T::ShellLoad, S::CurrentUser, K::ApprovedExtensions, {}},
    };
}

// The result points into the caller's text, which must outlive it. Text of nothing but spaces
// gives an empty view; " a b " has first 1 and last 3, so three characters, "a b", remain.
std::string_view trim_view(std::string_view text) {
    constexpr std::string_view spaces = " \t\r\n\f\v";
    auto first = text.find_first_not_of(spaces);
    if (first == std::string_view::npos) return {};
    auto last = text.find_last_not_of(spaces);
    return text.substr(first, last - first + 1);
}

// The length is compared first, so a text shorter than the prefix is a plain no.
bool starts_with_ascii_case(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && unicode::ascii_iequals(text.substr(0, prefix.size()), prefix);
}

// One collection's view of the machine: its registry, environment block and SystemRoot.
struct Reader {
    std::shared_ptr<win32::Registry> keys = win32::registry();
    // Taken once, so all entries of a collection are expanded against the same variables.
    std::vector<std::pair<std::string, std::string>> variables = win32::environment()->variables();
    // Without it, paths relative to the Windows folder stay as written and bare names are not
    // looked for in System32.
    std::optional<std::string> system_root;
    std::vector<PlatformStartupItem> items;
    // Later failures do not replace it: the report has room for one reason.
    std::optional<StartupCoverageReason> first_failure;

    Reader() {
        if (auto value = win32::environment()->variable("SystemRoot")) system_root = *value;
    }

    void record(StartupCoverageReason reason) {
        if (!first_failure) first_failure = reason;
    }

    // Reads at most twice: when the data outgrows the first buffer, the second query uses the size
    // the first one returned. An absent value and one that cannot be read both come back as
    // nothing, and neither is recorded as a failure.
    std::optional<std::string> value_text(const win32::RegistryKey& key, std::string_view name) {
        auto value = keys->query_value(key, name, data_capacity);
        if (value && value->status == win32::registry_error::more_data) value = keys->query_value(key, name, value->size);
        if (!value || value->status != 0) return std::nullopt;
        return registry::value_text(value->type, value->data);
    }

    std::optional<std::uint32_t> dword(const win32::RegistryKey& key, std::string_view name) {
        auto value = keys->query_value(key, name, 8);
        if (!value || value->status != 0 || value->type != win32::registry_type::dword || value->data.size() < 4) return std::nullopt;
        std::uint32_t out = 0;
        // The registry stores the number with its lowest byte first, so the bytes are taken from
        // the last to the first: 34 12 00 00 becomes 0x12 after the third step and 0x1234 after
        // the fourth.
        for (int i = 3; i >= 0; --i) out = (out << 8) | std::to_integer<std::uint32_t>(value->data[static_cast<std::size_t>(i)]);
        return out;
    }

    // Stands for "the file is there" throughout the reader; a file whose metadata cannot be read
    // counts as not there.
    bool readable(const std::string& path) { return target_file_facts(path).metadata_readable; }

    // A COM class names its library under its InprocServer32 key. The view must be that of the
    // entry that names the class, since the 32-bit and 64-bit registrations of one class may name
    // different files.
    std::optional<std::string> resolve_class_path(std::string_view class_id, std::uint32_t view) {
        auto key = keys->open_key(PredefinedKey::ClassesRoot, "CLSID\\" + std::string(trim_view(class_id)) + "\\InprocServer32",
                                      win32::key_access::read | view);
        if (!key) return std::nullopt;
        // The empty name asks for the key's default value, which holds the library's path.
        auto text = value_text(*key, "");
        if (!text) return std::nullopt;
        return normalize_path(expand_environment(*text, variables), system_root);
    }

    // Goes from the most certain reading of the text to the least: a class id, the whole text as
    // one file, the first word as a class id, the program the splitter found, the first word as a
    // path, and last a bare name in System32. Moving a step up would change which file an
    // ambiguous entry is taken for.
    std::optional<std::string> resolve_target(const std::string& expanded, const ProgramCommandLine& command_line,
                                              const AdvancedLocation& location) {
        if (is_braced_class_id(trim_view(expanded))) return resolve_class_path(expanded, location.view_flag);
        // Tried before any splitting counts, so that an unquoted path with spaces, such as
        // C:\Program Files\Tool\hook.dll, is not cut at its first space.
        auto whole = normalize_path(expanded, system_root);
        if (readable(whole)) return whole;
        const auto& arguments = command_line.words;
        const std::string first = arguments.empty() ? expanded : arguments.front();
        if (is_braced_class_id(trim_view(first))) return resolve_class_path(first, location.view_flag);
        if (command_line.program_file) return command_line.program_file;
        auto normalized = normalize_path(first, system_root);
        // A path is returned even where no file is found, so that the item can be marked as
        // missing its target; a bare name has to be found first.
        if (fs::WindowsPath(normalized).is_absolute() || first.find_first_of("\\/") != std::string::npos) return normalized;
        if (!system_root) return std::nullopt;
        auto in_system = fs::WindowsPath(*system_root).join(fs::WindowsPath("System32")).join(fs::WindowsPath(first)).text();
        if (readable(in_system)) return in_system;
        // Library lists often leave out the extension: with SystemRoot C:\Windows, a bare "msv1_0"
        // not found as such is tried as C:\Windows\System32\msv1_0.dll. A name that already has a
        // dot gets no second try.
        if (first.find('.') == std::string::npos && readable(in_system + ".dll")) return in_system + ".dll";
        return std::nullopt;
    }

    // Turns one piece of text into one item, or into none when it is blank. Nothing here fails: an
    // entry whose target cannot be worked out is still listed, with an unknown target kind and its
    // text as identity.
    void read_entry(const AdvancedLocation& location, std::string_view key_path, std::string_view value_name, std::size_t index,
                    std::string_view entry_text, std::string_view label) {
        auto trimmed = trim_view(entry_text);
        if (trimmed.empty()) return;
        // Expanded before splitting and resolving, as both need real paths rather than variable
        // names.
        const std::string expanded = expand_environment(trimmed, variables);
        const auto command_line =
            split_program_command_line(expanded, [&](std::string_view written) { return normalize_path(written, system_root); });
        const auto& arguments = command_line.words;
        const auto target = resolve_target(expanded, command_line, location);

        PlatformStartupItem item;
        // The index keeps two equal entries of one value apart, and the hive and view labels keep
        // equal keys apart. As the expanded text is part of the id, an entry that is edited
        // becomes another item.
        item.provider_item_id = std::string(location.hive_label) + "|" + std::string(location.view_label) + "|" + std::string(key_path) +
                                "|" + std::string(value_name) + "|" + std::to_string(index) + "|" + expanded;
        item.source_kind = StartupSourceKind::AdvancedAutoRun;
        item.scope = location.scope;
        item.triggers = {location.trigger};
        // The first word is the program itself, so only the words after it are arguments.
        if (arguments.size() > 1) item.target.arguments.assign(arguments.begin() + 1, arguments.end());
        item.target.path = target;
        item.target.kind = target ? target_kind(target) : StartupTargetKind::Unknown;
        if (target) {
            item.target.identity_key = fs::path_identity::comparison_key(fs::WindowsPath(*target));
            if (auto name = file_name_of(*target); name && !unicode::has_unpaired_surrogate(*name)) item.target.executable_name = name;
        } else {
            // With no file to identify, the lower-cased text serves, so entries that differ only
            // in case share a key.
            item.target.identity_key = unicode::to_lower_full(expanded);
        }
        // Reached without a target, and also when the target's name was left out above for not
        // being valid Unicode.
        if (!item.target.executable_name) item.target.executable_name = file_name_of(expanded);

        std::optional<ExecutableVersionInfo> version;
        if (target) version = version_info(*target);
        if (version) {
            item.owner_name = version->product_name;
            item.publisher = version->company_name;
            item.summary = version->file_description;
            item.version = version->product_version;
        }
        // The name falls back from product name to file description, then to the file name, and
        // last to the label of the registry entry, so there is a source for it in each case.
        if (version && version->product_name) item.display_name = *version->product_name;
        else if (version && version->file_description) item.display_name = *version->file_description;
        else if (item.target.executable_name) item.display_name = *item.target.executable_name;
        else item.display_name = std::string(label);
        item.summary_source = version ? StartupSummarySource::VersionInfo : StartupSummarySource::SourceLabel;
        // Only version information read from the file itself makes the identity strong; a resolved
        // path alone does not.
        item.identity_confidence = version ? StartupIdentityConfidence::Strong : StartupIdentityConfidence::Unresolved;
        // Being listed in the registry is what counts as enabled here; no separate switch is
        // looked up.
        item.configured_state = StartupConfiguredState::Enabled;
        item.runtime_state = StartupRuntimeState::Unknown;
        item.control_capability = StartupControlCapability::ViewOnly;
        item.trust = signature_trust(target, location.scope == StartupScope::System);
        // Only a resolved path can be missing. An entry that resolved to nothing keeps its unknown
        // kind and gets no such mark.
        if (target && !readable(*target)) item.issues.push_back(StartupItemDiagnostic::MissingTarget);
        items.push_back(std::move(item));
    }

    // Cuts a value at semicolons and commas and counts blank pieces too, so an entry's index is
    // its place in the value: "a.dll,,b.dll" gives items with index 0 and 2, the blank piece 1
    // being dropped by read_entry.
    void read_value_text(const AdvancedLocation& location, std::string_view key_path, std::string_view value_name,
                         std::string_view text, std::string_view label) {
        std::size_t index = 0;
        std::size_t start = 0;
        while (true) {
            auto end = text.find_first_of(";,", start);
            auto piece = text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start);
            read_entry(location, key_path, value_name, index, piece, label);
            ++index;
            if (end == std::string_view::npos) break;
            // After a trailing separator this equals the length of the text, which substr accepts:
            // one last blank piece follows and the loop ends.
            start = end + 1;
        }
    }

    // A key that does not exist is normal and leaves no trace; any other failure is recorded for
    // the report, and the location is skipped.
    std::optional<win32::RegistryKey> open(const AdvancedLocation& location) {
        auto key = keys->open_key(location.hive, location.key_path, win32::key_access::read | location.view_flag);
        if (key) return std::move(*key);
        // An error without a Windows code becomes 0, which matches neither code below and so is
        // recorded as invalid data.
        const auto code = key.error().windows_code.value_or(0);
        if (code == win32::registry_error::file_not_found) return std::nullopt;
        record(code == win32::registry_error::access_denied ? StartupCoverageReason::AccessDenied : StartupCoverageReason::InvalidData);
        return std::nullopt;
    }

    void read_location(const AdvancedLocation& location) {
        auto key = open(location);
        if (!key) return;
        const std::uint32_t access = win32::key_access::read | location.view_flag;
        switch (location.kind) {
        case LocationKind::NamedValues:
            for (auto name : location.values) {
                // An empty slot has to be skipped, since querying an empty name would read the
                // key's default value.
                if (name.empty()) continue;
                if (auto text = value_text(*key, name)) read_value_text(location, location.key_path, name, *text, name);
            }
            return;
        case LocationKind::AllValues:
        case LocationKind::ApprovedExtensions:
            // There is no count to rely on: the loop runs until the system says there are no more
            // items. Any other error is recorded and ends this key, while the items already read
            // stay.
            for (std::uint32_t index = 0;; ++index) {
                auto value = keys->enum_value(*key, index, name_capacity, data_capacity);
                if (!value) {
                    if (value.error().windows_code != win32::registry_error::no_more_items) record(StartupCoverageReason::InvalidData);
                    return;
                }
                if (value->value.status == win32::registry_error::more_data) {
                    // Asked for by name, as the enumeration has already returned the name in full
                    // and only the data did not fit.
                    auto whole = keys->query_value(*key, value->name, value->value.size);
                    if (!whole || whole->status != 0) {
                        record(StartupCoverageReason::InvalidData);
                        return;
                    }
                    value->value = std::move(*whole);
                }
                auto text = registry::value_text(value->value.type, value->value.data);
                if (location.kind == LocationKind::AllValues) {
                    if (text) read_value_text(location, location.key_path, value->name, *text, value->name);
                } else if (is_braced_class_id(trim_view(value->name))) {
                    // In these keys the value's name is the class id and its data a description,
                    // so the data serves only as a label, and a blank one gives way to the id.
                    const std::string label = text && !is_blank(*text) ? *text : value->name;
                    // The class id goes in whole, not through the splitting at separators, and is
                    // resolved to its library by read_entry.
                    read_entry(location, location.key_path, value->name, index, value->name, label);
                }
            }
        case LocationKind::SubkeyValue:
        case LocationKind::ServiceDrivers:
        case LocationKind::ClassSubkeys:
            for (std::uint32_t index = 0;; ++index) {
                auto subkey = keys->enum_key(*key, index, 256);
                if (!subkey) {
                    if (subkey.error().windows_code != win32::registry_error::no_more_items) record(StartupCoverageReason::InvalidData);
                    return;
                }
                // Opened with the same view as its parent. A subkey that cannot be opened is
                // passed over, and the walk goes on with the next.
                auto opened = keys->open_key(*key, subkey->name, access);
                if (!opened) continue;
                const std::string key_path = std::string(location.key_path) + "\\" + subkey->name;
                if (location.kind == LocationKind::ClassSubkeys) {
                    // The subkey's name is itself the class id, so no value of the subkey is read.
                    read_entry(location, key_path, subkey->name, 0, subkey->name, subkey->name);
                    continue;
                }
                if (location.kind == LocationKind::ServiceDrivers) {
                    auto type = dword(*opened, "Type");
                    // The two lowest bits mark kernel and file system drivers: type 0x1 passes,
                    // while an ordinary service of type 0x10 gives 0 and is left out.
                    if (!type || (*type & 0x3u) == 0) continue;
                    auto start = dword(*opened, "Start");
                    // Start values 0, 1 and 2 are boot, system and automatic; 3 (on demand) and 4
                    // (disabled) do not start by themselves.
                    if (!start || *start >= 3) continue;
                }
                // Rows of these kinds must name their value in the first slot, as the other slots
                // are not read. The subkey's name is the label.
                if (auto text = value_text(*opened, location.values[0]))
                    read_value_text(location, key_path, location.values[0], *text, subkey->name);
            }
        }
    }
};

}  // namespace

const std::vector<AdvancedLocation>& advanced_locations() {
    // Built on the first call and then shared; the language makes that first call safe between
    // threads, and callers may keep the reference.
    static const std::vector<AdvancedLocation> locations = make_locations();
    return locations;
}

// Makes one pass over the text for each variable, in the order given, ignoring ASCII case. A value
// put in is not searched again for the same name, but later variables do see it: with A=%B% before
// B=C:\b, "%A%\x" ends as "C:\b\x"; in the other order it stays "%B%\x". Unknown names stay as
// written.
std::string expand_environment(std::string_view text, const std::vector<std::pair<std::string, std::string>>& variables) {
    std::string out(text);
    for (const auto& [name, value] : variables) {
        const std::string pattern = "%" + name + "%";
        std::string next;
        std::size_t position = 0;
        bool replaced = false;
        while (position < out.size()) {
            if (out.size() - position >= pattern.size() && unicode::ascii_iequals(std::string_view(out).substr(position, pattern.size()), pattern)) {
                next += value;
                position += pattern.size();
                replaced = true;
            } else {
                next += out[position++];
            }
        }
        if (replaced) out = std::move(next);
    }
    return out;
}

// Works on the text alone and does not look whether the file exists. Quotes go first, since a
// leading one would hide the prefixes tested below.
std::string normalize_path(std::string_view text, const std::optional<std::string>& system_root) {
    auto trimmed = trim_view(text);
    while (!trimmed.empty() && trimmed.front() == '"') trimmed.remove_prefix(1);
    while (!trimmed.empty() && trimmed.back() == '"') trimmed.remove_suffix(1);
    // Drivers are often written relative to the Windows folder. With C:\Windows, \SystemRoot\a.sys
    // loses its 12-character prefix and becomes C:\Windows\a.sys, while system32\a.sys is joined
    // whole, as its first folder belongs to the path.
    if (system_root) {
        if (starts_with_ascii_case(trimmed, R"(\SystemRoot\)"))
            return fs::WindowsPath(*system_root).join(fs::WindowsPath(std::string(trimmed.substr(12)))).text();
        if (starts_with_ascii_case(trimmed, R"(system32\)"))
            return fs::WindowsPath(*system_root).join(fs::WindowsPath(std::string(trimmed))).text();
    }
    return std::string(trimmed);
}

// Tests the shape only: 36 characters of id and two braces make 38. The caller trims spaces
// beforehand, or the length would not match.
bool is_braced_class_id(std::string_view text) { return text.size() == 38 && text.front() == '{' && text.back() == '}'; }

PlatformStartupSourceReport collect_items(const core::shared::CancellationCheck& cancelled) {
    const auto started = std::chrono::steady_clock::now();
    Reader reader;
    for (const auto& location : advanced_locations()) {
        // Asked between locations, so a location once begun is read to its end; the items found so
        // far are handed over with the cancelled report.
        if (cancelled && cancelled())
            return make_report(source_id::advanced_autoruns, false, std::move(reader.items), StartupCoverageStatus::Cancelled,
                               StartupCoverageReason::Cancelled, started);
        reader.read_location(location);
    }
    // A finished run is reported as partial even when nothing failed; the reason is then
    // NotImplemented, otherwise the first failure recorded.
    return make_report(source_id::advanced_autoruns, false, std::move(reader.items), StartupCoverageStatus::Partial,
                       reader.first_failure.value_or(StartupCoverageReason::NotImplemented), started);
}

}  // namespace quillfern::platform::windows::startup::advanced
