/*
 * Reads the Uninstall registry keys and turns each usable subkey into an application record.
 * read_uninstall_registry walks one hive and view, process_entry filters a subkey and derives its
 * fields, and merge_entry joins registrations that share a scope and key name. The caller must
 * pass the same records and conflicting sets for all views, because a disagreement found in one
 * view has to hold in the later ones. The text helpers clean raw registry values, and
 * directory_reclaimable_bytes measures a folder when the registry gives no size for a per-user
 * entry.
 */
#include "platform/windows/inventory/uninstall_registry.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/command/controlled.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/directories.hpp"
#include "platform/windows/msi_products.hpp"
#include "platform/windows/native_uninstall/registered_command.hpp"
#include "platform/windows/package_sources/package_files.hpp"
#include "platform/windows/package_sources/package_locations.hpp"
#include "platform/windows/package_sources/package_sources.hpp"

#include <algorithm>
#include <cstring>
#include <map>

namespace quillfern::platform::windows::inventory {

namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;
namespace apps = core::applications;
using apps::ApplicationSource;

namespace {

constexpr std::uint32_t name_capacity = 2048;
constexpr std::uint32_t first_value_capacity = 2048;
// Past this many entries the measurement gives up with no figure, so a huge tree cannot hold up
// the inventory or yield a partial size.
constexpr std::uint64_t measure_entry_limit = 500'000;

// A value longer than the first buffer reports its size, and the next attempt uses that: 5000
// bytes need two attempts. The value can grow between calls, so the retry repeats, but at most
// four attempts are made before the value counts as absent.
std::optional<win32::RegistryValueData> read_value(const win32::RegistryKey& key, std::string_view name) {
    auto registry = win32::registry();
    std::uint32_t capacity = first_value_capacity;
    for (int attempt = 0; attempt < 4; ++attempt) {
        auto value = registry->query_value(key, name, capacity);
        if (!value) return std::nullopt;
        if (value->status == win32::registry_error::more_data) {
            capacity = value->size;
            continue;
        }
        if (value->status != 0) return std::nullopt;
        return std::move(*value);
    }
    return std::nullopt;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }
bool is_hex(char c) { return is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// A decimal 32-bit signed integer: an optional sign and at least one digit, no overflow.
bool is_icon_index(std::string_view text) {
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) text.remove_prefix(1);
    if (text.empty()) return false;
    std::int64_t value = 0;
    for (char c : text) {
        if (!is_digit(c)) return false;
        value = value * 10 + (c - '0');
        // Checked after each digit, so the 64-bit value cannot overflow however long the text is.
        if (value > 2'147'483'648LL) return false;
    }
    return true;
}

bool is_leap(int year) { return (year % 4 == 0 && year % 100 != 0) || year % 400 == 0; }

// Days since 1970-01-01 of a valid civil date.
std::int64_t days_from_civil(int y, int m, int d) {
    // Years are counted from March, which puts the leap day at the end; January and February
    // therefore belong to the year before.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const unsigned yoe = static_cast<unsigned>(y - era * 400);
    // The day within the March-based year. With March as month 0, (153 * month + 2) / 5 gives the
    // days before a month: April is month 1, and 155 / 5 is 31.
    const unsigned doy = (153 * (m + (m > 2 ? -3 : 9)) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    // A 400-year era has 146097 days, and 719468 days lie between 0000-03-01 and 1970-01-01. For
    // 1970-01-01 the year becomes 1969, the era 4 and the day of era 135080; 584388 + 135080 -
    // 719468 is 0.
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

bool has_exe_extension(const WindowsPath& path) {
    const auto name = path.file_name();
    if (!name) return false;
    const auto dot = name->rfind('.');
    return dot != std::string_view::npos && unicode::ascii_iequals(name->substr(dot + 1), "exe");
}

std::optional<WindowsPath> canonical(const WindowsPath& path) {
    auto result = fs::canonical_path(*win32::files(), path);
    if (!result) return std::nullopt;
    return std::move(*result);
}

// The measured size of a per-user registered entry's install folder, or 0.
std::uint64_t measured_install_bytes(const std::optional<WindowsPath>& install_location, const std::optional<WindowsPath>& icon_path) {
    // Zero means that no size is known, and each failed condition below returns it. Paths are
    // compared in canonical form, so a link or another spelling does not defeat the containment
    // checks.
    if (!install_location || !icon_path) return 0;
    auto location = canonical(*install_location);
    auto icon = canonical(*icon_path);
    if (!location || !icon) return 0;
    auto folders = directories::known_folders();
    if (!folders) return 0;
    auto profile = canonical(folders->user_profile);
    if (!profile) return 0;
    using fs::path_identity::path_is_within;
    using fs::path_identity::paths_equal;
    // The folder has to lie strictly below the user profile. The profile itself would count all of
    // the user's files as the application's.
    if (paths_equal(*location, *profile) || !path_is_within(*location, *profile)) return 0;
    // An icon outside the folder leaves nothing to tie the folder to this application, so it is
    // not measured.
    if (!paths_equal(*icon, *location) && !path_is_within(*icon, *location)) return 0;
    std::vector<WindowsPath> excluded = folders->application_data_directories;
    excluded.push_back(folders->temp_directory);
    // Only an exact match is refused: a shared application-data folder is not measured, but an
    // application's own folder inside it is.
    for (const auto& folder : excluded)
        if (auto resolved = canonical(folder); resolved && paths_equal(*location, *resolved)) return 0;
    return directory_reclaimable_bytes(*location).value_or(0);
}

std::optional<std::string> product_icon(std::string_view product_code) {
    auto installer = win32::installer();
    // The first call passes no buffer and asks for the length alone, so a more-data status is
    // acceptable here. The second call adds one for the terminating null: a length of 20 asks for
    // 21.
    auto sized = installer->get_product_info(product_code, "ProductIcon", std::nullopt);
    if (!sized || (sized->status != 0 && sized->status != win32::registry_error::more_data) || sized->length == 0) return std::nullopt;
    auto value = installer->get_product_info(product_code, "ProductIcon", sized->length + 1);
    if (!value || value->status != 0) return std::nullopt;
    // Windows Installer can still name an icon file that is gone; such a path is dropped so that
    // the caller falls back to the install folder.
    if (!package_sources::files::is_file(WindowsPath(value->value))) return std::nullopt;
    return value->value;
}

// An MSI product's own context outranks the hive in which the entry was found, and a Chocolatey
// package counts as machine-wide. The record key is built from this scope, so the same key name
// seen under both hives can meet in one record.
std::string scope_of(const std::optional<NativeUninstaller>& uninstaller, std::string_view root_scope) {
    if (!uninstaller) return std::string(root_scope);
    if (const auto* msi = std::get_if<apps::MsiUninstaller>(&*uninstaller)) return msi->machine ? "machine" : "current-user";
    if (std::holds_alternative<apps::ChocolateyUninstaller>(*uninstaller)) return "machine";
    return std::string(root_scope);
}

// "Steam App 440" gives "440"; "Steam App 44a" gives nothing. The length check is needed because
// all_of accepts an empty range.
std::optional<std::string> steam_app_number(std::string_view key_name) {
    constexpr std::string_view prefix = "Steam App ";
    if (!key_name.starts_with(prefix) || key_name.size() == prefix.size()) return std::nullopt;
    const auto digits = key_name.substr(prefix.size());
    if (!std::ranges::all_of(digits, is_digit)) return std::nullopt;
    return std::string(digits);
}

// The steps depend on their order. The uninstaller is chosen first because it decides the scope,
// the scope forms the record key and identities, and the icon and location must be known before a
// size is measured or a date is taken from a folder.
void process_entry(const win32::RegistryKey& key, const std::string& key_name, bool machine, bool view_64, RecordsByKey& records,
                   ConflictingKeys& conflicting) {
    // A missing value compares unequal to 1, so only an explicit 1 hides the entry. The mere
    // presence of ParentKeyName as a string, even an empty one, drops it, as it then belongs under
    // another entry.
    if (read_dword_value(key, "SystemComponent") == 1u) return;
    if (read_string_value(key, "ParentKeyName")) return;
    if (auto release = read_string_value(key, "ReleaseType"); release && (*release == "Security Update" || *release == "Update" || *release == "Hotfix"))
        return;
    // QuietDisplayName is used just when DisplayName is absent; a blank DisplayName drops the
    // entry instead of falling back.
    auto name = read_string_value(key, "DisplayName");
    if (!name) name = read_string_value(key, "QuietDisplayName");
    if (!name || unicode::is_blank(*name)) return;

    const std::string_view root_scope = machine ? "machine" : "current-user";
    const auto size_kib = read_dword_value(key, "EstimatedSize");
    // EstimatedSize counts KiB. It is widened before multiplying, since 4'194'304 KiB is already
    // 4'294'967'296 bytes, one more than 32 bits can hold.
    const std::uint64_t registry_bytes = size_kib ? std::uint64_t(*size_kib) * 1024 : 0;
    std::optional<std::uint64_t> installed_at;
    if (auto date = read_string_value(key, "InstallDate")) installed_at = install_date_ms(*date);

    std::optional<NativeUninstaller> uninstaller;
    bool msi_chosen = false;
    if (read_dword_value(key, "WindowsInstaller") == 1u && is_braced_guid(key_name)) {
        std::string product_code;
        // The product code is upper-cased for the installer, while key_name keeps the registry's
        // spelling for the record.
        for (char c : key_name) product_code.push_back(c >= 'a' && c <= 'z' ? char(c - 32) : c);
        auto context = msi_product_context(product_code);
        // Three outcomes are possible: a context, no context, or a failed query. Only the first
        // selects the MSI uninstaller; the other two fall back to UninstallString, and a failure
        // is also logged.
        if (context && *context) {
            uninstaller = apps::MsiUninstaller{product_code, registry_bytes, **context};
            msi_chosen = true;
        } else if (!context) {
            core::log::warn(log_target, "windows_msi_context_query_failed error_digest={}",
                                    core::log::error_digest(core::applications::native_uninstall_failure_name(context.error().kind)));
        }
    }
    if (!msi_chosen) {
        if (auto command = read_string_value(key, "UninstallString")) {
            if (auto parsed = native_uninstall::registered_uninstaller_command(*command, key_name, machine))
                uninstaller = apps::RegisteredUninstaller{key_name, parsed->kind, parsed->fingerprint, 0, machine, view_64};
        }
    }
    std::optional<std::string> chocolatey_id = read_string_value(key, "ChocolateyPackageName");
    if (!chocolatey_id)
        if (auto source = read_string_value(key, "InstallSource")) chocolatey_id = chocolatey_package_from_install_source(*source);
    // A Chocolatey component replaces the MSI or registered uninstaller, but only if it can be
    // built. Otherwise the earlier choice stays, and the package id is still recorded as a source
    // identity below.
    if (chocolatey_id)
        if (auto component = chocolatey_uninstaller(*chocolatey_id, registry_bytes)) uninstaller = std::move(*component);

    const std::string scope = scope_of(uninstaller, root_scope);
    // Lower-casing lets registrations that differ only in letter case meet under one key, such as
    // "machine:7-zip" for "7-Zip".
    const std::string entry_key = scope + ":" + unicode::ascii_lower(key_name);
    const auto publisher = read_string_value(key, "Publisher");

    InstalledApplication entry;
    entry.id = "windows-registry:" + entry_key;
    entry.primary_identifier = key_name;
    entry.display_name = *name;
    entry.version = read_string_value(key, "DisplayVersion");
    entry.publisher = publisher;
    std::vector<std::string> keys{key_name, *name, "windows-registry/" + scope + "/" + key_name};
    if (publisher) keys.push_back(*publisher + "/" + *name);
    // The loop below compares each key with the last one kept, so equal names must be neighbours.
    // The stable sort leaves key_name ahead of a display name that differs just in case, so the
    // key's spelling is the one kept.
    std::ranges::stable_sort(keys, [](const auto& a, const auto& b) { return unicode::ascii_lower(a) < unicode::ascii_lower(b); });
    for (auto& k : keys)
        if (entry.identifiers.empty() || !unicode::ascii_iequals(entry.identifiers.back(), k)) entry.identifiers.push_back(std::move(k));

    if (auto location = read_string_value(key, "InstallLocation"))
        if (auto cleaned = clean_install_location(*location)) entry.install_location = WindowsPath(*cleaned);

    std::optional<std::string> icon;
    if (auto display_icon = read_string_value(key, "DisplayIcon")) icon = display_icon_candidate(*display_icon);
    // The installer is asked for an icon just when DisplayIcon gives none and the entry is an MSI
    // product.
    if (!icon)
        if (const auto* msi = uninstaller ? std::get_if<apps::MsiUninstaller>(&*uninstaller) : nullptr) icon = product_icon(msi->product_code);
    if (icon) {
        entry.icon_path = WindowsPath(*icon);
    } else if (entry.install_location) {
        entry.icon_path = entry.install_location;
    }
    // An icon that is itself an .exe is taken as the application's executable. Its folder is later
    // used for the install date and for matching package facts by location.
    if (entry.icon_path && has_exe_extension(*entry.icon_path)) entry.executables.push_back(*entry.icon_path);

    std::uint64_t estimated = registry_bytes;
    auto* registered = uninstaller ? std::get_if<apps::RegisteredUninstaller>(&*uninstaller) : nullptr;
    // Measuring walks the whole folder, so it is kept for per-user registered entries with no
    // registry size. The result also goes into the uninstaller, so both show the same figure.
    if (estimated == 0 && registered && !machine) estimated = measured_install_bytes(entry.install_location, entry.icon_path);
    if (registered) registered->estimated_bytes = estimated;
    entry.estimated_bytes = estimated;

    // Without a usable InstallDate, the creation time of the install folder serves. The
    // executable's folder is tried only when there is no install folder, not when reading that
    // folder's time fails.
    if (!installed_at) {
        if (entry.install_location) {
            installed_at = package_sources::files::creation_ms(*entry.install_location);
        } else if (!entry.executables.empty()) {
            if (auto folder = entry.executables.front().parent()) installed_at = package_sources::files::creation_ms(*folder);
        }
    }
    entry.installed_at_ms = installed_at;

    entry.source_identities.push_back({ApplicationSource::WindowsRegistry, scope + ":" + key_name});
    if (const auto* msi = uninstaller ? std::get_if<apps::MsiUninstaller>(&*uninstaller) : nullptr)
        entry.source_identities.push_back({ApplicationSource::WindowsMsi, msi->product_code});
    if (auto winget = read_string_value(key, "WinGetPackageIdentifier")) add_source_identity(entry.source_identities, {ApplicationSource::Winget, *winget});
    // The prefix is the hive's scope, not the one derived from the uninstaller, giving for example
    // "current-user:git" for a per-user entry.
    if (auto scoop = read_string_value(key, "ScoopPackageName"))
        add_source_identity(entry.source_identities, {ApplicationSource::Scoop, std::string(root_scope) + ":" + *scoop});
    if (chocolatey_id) add_source_identity(entry.source_identities, {ApplicationSource::Chocolatey, *chocolatey_id});
    if (auto steam = steam_app_number(key_name)) add_source_identity(entry.source_identities, {ApplicationSource::Steam, *steam});

    // Moved last, because the pointers taken above point into this object and the identities are
    // still read from it.
    entry.uninstaller = std::move(uninstaller);
    merge_entry(records, conflicting, entry_key, std::move(entry));
}

}  // namespace

// Gives the text of a string value, or nothing for other types. References such as %ProgramFiles%
// stay unexpanded in the result; callers that need a path expand them.
std::optional<std::string> read_string_value(const win32::RegistryKey& key, std::string_view name) {
    auto value = read_value(key, name);
    if (!value) return std::nullopt;
    if (value->type != win32::registry_type::sz && value->type != win32::registry_type::expand_sz &&
        value->type != win32::registry_type::multi_sz)
        return std::nullopt;
    // An odd last byte is left out, so the copy never reads past the data.
    std::u16string units(value->data.size() / 2, u'\0');
    std::memcpy(units.data(), value->data.data(), units.size() * 2);
    while (!units.empty() && units.back() == u'\0') units.pop_back();
    // Trailing nulls are gone by now, so only the separators between strings become line breaks:
    // "a", null, "b", null, null gives "a" and "b" on two lines.
    if (value->type == win32::registry_type::multi_sz)
        for (auto& unit : units)
            if (unit == u'\0') unit = u'\n';
    return unicode::to_utf8_lossy(unicode::from_utf16(units));
}

// Data of any length but four bytes is refused, whatever type it claims. The bytes 00 00 00 01
// give 1 when the type is big-endian and 16777216 when it is the ordinary little-endian one.
std::optional<std::uint32_t> read_dword_value(const win32::RegistryKey& key, std::string_view name) {
    auto value = read_value(key, name);
    if (!value || value->data.size() != 4) return std::nullopt;
    std::array<std::uint8_t, 4> b{};
    std::memcpy(b.data(), value->data.data(), 4);
    if (value->type == win32::registry_type::dword) return b[0] | (b[1] << 8) | (b[2] << 16) | (std::uint32_t(b[3]) << 24);
    if (value->type == win32::registry_type::dword_big_endian) return b[3] | (b[2] << 8) | (b[1] << 16) | (std::uint32_t(b[0]) << 24);
    return std::nullopt;
}

// Reads eight digits as year, month and day and gives midnight of that day: "19700102" becomes
// 86'400'000. "20240229" is accepted and "20230229" refused, so a malformed date leaves the
// install time to the folder fallback.
std::optional<std::uint64_t> install_date_ms(std::string_view text) {
    text = unicode::trim_white_space(text);
    if (text.size() != 8 || !std::ranges::all_of(text, is_digit)) return std::nullopt;
    const auto number = [&](std::size_t at, std::size_t n) {
        int v = 0;
        for (std::size_t i = at; i < at + n; ++i) v = v * 10 + (text[i] - '0');
        return v;
    };
    const int year = number(0, 4), month = number(4, 2), day = number(6, 2);
    static constexpr std::array<int, 12> lengths{31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (month < 1 || month > 12) return std::nullopt;
    const int length = month == 2 && is_leap(year) ? 29 : lengths[month - 1];
    if (day < 1 || day > length) return std::nullopt;
    const auto days = days_from_civil(year, month, day);
    // The result is unsigned, so a date before 1970 has no value here and would otherwise wrap to
    // a huge time.
    if (days < 0) return std::nullopt;
    return static_cast<std::uint64_t>(days) * 86'400'000ULL;
}

// For quoted text, what follows the closing quote is ignored, so "C:\App\a.exe",0 gives
// C:\App\a.exe. Without a closing quote there is no candidate.
std::optional<std::string> display_icon_candidate(std::string_view text) {
    text = unicode::trim_white_space(text);
    if (text.empty()) return std::nullopt;
    std::string_view candidate;
    if (text.starts_with('"')) {
        const auto close = text.find('"', 1);
        if (close == std::string_view::npos) return std::nullopt;
        candidate = unicode::trim_white_space(text.substr(1, close - 1));
    } else {
        candidate = text;
        // The last comma is cut only when an icon index follows. C:\App\a.exe,-1 loses its end,
        // while C:\A,B\app.ico stays whole because "B\app.ico" is not a number.
        if (const auto comma = text.rfind(','); comma != std::string_view::npos && is_icon_index(unicode::trim_white_space(text.substr(comma + 1))))
            candidate = text.substr(0, comma);
        candidate = unicode::trim_white_space(candidate);
    }
    if (candidate.empty()) return std::nullopt;
    return expand_environment_variables(candidate);
}

std::optional<std::string> clean_install_location(std::string_view text) {
    text = unicode::trim_white_space(text);
    if (text.empty()) return std::nullopt;
    if (text.starts_with('"')) {
        // A lone quote both starts and ends with a quote, so the length check comes first; without
        // it the size below would wrap around.
        if (text.size() < 2 || !text.ends_with('"')) return std::nullopt;
        text = unicode::trim_white_space(text.substr(1, text.size() - 2));
        if (text.empty()) return std::nullopt;
    }
    return expand_environment_variables(text);
}

// 36 characters and two braces make 38. The groups of 8, 4, 4, 4 and 12 digits, shifted by the
// opening brace, put the dashes at 9, 14, 19 and 24.
bool is_braced_guid(std::string_view text) {
    if (text.size() != 38 || text.front() != '{' || text.back() != '}') return false;
    for (std::size_t i = 1; i < 37; ++i) {
        const bool dash = i == 9 || i == 14 || i == 19 || i == 24;
        if (dash ? text[i] != '-' : !is_hex(text[i])) return false;
    }
    return true;
}

std::string expand_environment_variables(std::string_view text) { return native_uninstall::expand_environment_references(text); }

// The first spelling of an identity is kept when a later one differs just in letter case. Sorting
// after each insertion makes the order depend on source and identifier instead of on which view
// was read first.
void add_source_identity(std::vector<ApplicationSourceIdentity>& list, ApplicationSourceIdentity identity) {
    for (const auto& existing : list)
        if (existing.source == identity.source && unicode::ascii_iequals(existing.identifier, identity.identifier)) return;
    list.push_back(std::move(identity));
    std::ranges::stable_sort(list, [](const auto& a, const auto& b) {
        if (a.source != b.source) return a.source < b.source;
        return unicode::ascii_lower(a.identifier) < unicode::ascii_lower(b.identifier);
    });
}

// Adds up the bytes that deleting the tree would free. A folder that cannot be listed, an entry
// without metadata or too many entries gives no result instead of a low figure, and a root that is
// a file or a link is refused.
std::optional<std::uint64_t> directory_reclaimable_bytes(const WindowsPath& path) {
    auto files = win32::files();
    auto root = fs::link_metadata(*files, path);
    if (!root || !root->is_directory() || root->is_reparse_point()) return std::nullopt;
    struct Seen {
        std::uint64_t size = 0;
        std::uint32_t times = 0;
        std::uint32_t links = 1;
    };
    // Keyed by volume serial and file index, which hard links to one file share, so several names
    // of a file end up in one row.
    std::map<std::pair<std::uint32_t, std::uint64_t>, Seen> table;
    std::vector<WindowsPath> stack{path};
    std::uint64_t total = 0;
    std::uint64_t entries = 0;
    // Stops at the maximum instead of wrapping to a small total.
    const auto add = [&total](std::uint64_t bytes) { total = bytes > UINT64_MAX - total ? UINT64_MAX : total + bytes; };
    while (!stack.empty()) {
        const auto folder = std::move(stack.back());
        stack.pop_back();
        auto listed = fs::list_directory(*files, folder);
        if (!listed) return std::nullopt;
        for (const auto& found : *listed) {
            if (++entries > measure_entry_limit) return std::nullopt;
            const auto child = folder.join(WindowsPath(found.name));
            auto information = fs::link_metadata(*files, child);
            if (!information) return std::nullopt;
            // Links and junctions are not followed; they could lead out of the tree, or back into
            // it and never end.
            if (information->is_reparse_point()) continue;
            if (information->is_directory()) {
                stack.push_back(child);
                continue;
            }
            // The handle serves only to identify the file. One that cannot be opened is counted by
            // its listed size, without any hard-link check.
            auto handle = files->create_file(child, fs::OpenRequest::entry_itself());
            auto identity = handle ? files->file_information(*handle) : fs::IoResult<fs::FileInformation>(std::unexpected(handle.error()));
            if (!identity) {
                add(information->size);
                continue;
            }
            auto& seen = table[{identity->volume_serial, identity->file_index}];
            seen.size = information->size;
            if (seen.times < UINT32_MAX) ++seen.times;
            seen.links = std::max(seen.links, std::max<std::uint32_t>(identity->number_of_links, 1));
        }
    }
    // A file's data is freed only when its last link goes. With 2 links both inside the tree its
    // size counts once; with 3 links and 2 inside, it does not count.
    for (const auto& [key, seen] : table)
        if (seen.times >= seen.links) add(seen.size);
    return total;
}

// With a root of C:\ProgramData\chocolatey, a source of C:\ProgramData\chocolatey\lib\foo\tools
// gives "foo". The first folder below lib is the package id, and it counts only if that folder
// holds the matching .nuspec or .nupkg file.
std::optional<std::string> chocolatey_package_from_install_source(std::string_view text) {
    auto value = unicode::trim_white_space(text);
    while (!value.empty() && value.front() == '"') value.remove_prefix(1);
    while (!value.empty() && value.back() == '"') value.remove_suffix(1);
    const WindowsPath path(value);
    if (!package_locations::is_absolute(path)) return std::nullopt;
    auto root = package_locations::chocolatey_root();
    if (!root) return std::nullopt;
    const auto lib = root->join(WindowsPath("lib"));
    auto remainder = fs::path_identity::strip_root(path, lib);
    if (!remainder) return std::nullopt;
    std::string_view rest = *remainder;
    std::string id;
    // Skips empty segments, such as those left by a leading or doubled backslash, and stops at the
    // first real name.
    while (!rest.empty()) {
        const auto cut = rest.find('\\');
        const auto segment = unicode::trim_white_space(rest.substr(0, cut));
        if (!segment.empty()) {
            id = std::string(segment);
            break;
        }
        if (cut == std::string_view::npos) break;
        rest.remove_prefix(cut + 1);
    }
    if (id.empty() || !std::ranges::all_of(id, [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || is_digit(c) || c == '-' || c == '.' || c == '_';
        }))
        return std::nullopt;
    const auto folder = lib.join(WindowsPath(id));
    if (package_sources::files::is_file(folder.join(WindowsPath(id + ".nuspec"))) ||
        package_sources::files::is_file(folder.join(WindowsPath(id + ".nupkg"))))
        return id;
    return std::nullopt;
}

// The root, the executable, its identity and the component must all be available; if one is
// absent, process_entry keeps the uninstaller it had already chosen.
std::optional<NativeUninstaller> chocolatey_uninstaller(std::string_view package_id, std::uint64_t estimated_bytes) {
    auto root = package_locations::chocolatey_root();
    if (!root) return std::nullopt;
    auto executable = package_sources::chocolatey_executable();
    if (!executable) return std::nullopt;
    auto identity = command::controlled::capture_executable_identity(*executable);
    if (!identity) return std::nullopt;
    auto component = package_sources::chocolatey_component(package_id, *root, *identity, estimated_bytes);
    if (!component) return std::nullopt;
    return NativeUninstaller(std::move(*component));
}

// Decides whether two registrations remove the application in the same way. For a registered
// command, the view and the size are left out, because one registration seen through both registry
// views may differ there. For Chocolatey, the size does count.
bool same_uninstaller(const NativeUninstaller& a, const NativeUninstaller& b) {
    // Equal indexes make the std::get calls on b below valid; a different alternative would throw.
    if (a.index() != b.index()) return false;
    if (const auto* left = std::get_if<apps::RegisteredUninstaller>(&a)) {
        const auto& right = std::get<apps::RegisteredUninstaller>(b);
        return unicode::ascii_iequals(left->key_name, right.key_name) && left->machine == right.machine &&
               left->command_kind == right.command_kind && left->command_fingerprint == right.command_fingerprint;
    }
    if (const auto* left = std::get_if<apps::ChocolateyUninstaller>(&a)) {
        const auto& right = std::get<apps::ChocolateyUninstaller>(b);
        return left->package_id == right.package_id && fs::path_identity::paths_equal(left->root, right.root) &&
               left->nuspec_marker == right.nuspec_marker && left->estimated_bytes == right.estimated_bytes &&
               left->executable == right.executable;
    }
    return a == b;
}

// Lists are united, the larger size wins, and the other fields keep the first value seen, with
// later views only filling gaps. The version, name and publisher always stay with the first
// registration.
void merge_entry(RecordsByKey& records, ConflictingKeys& conflicting, const std::string& entry_key, InstalledApplication entry) {
    // Once two registrations have disagreed, the record has no uninstaller, and a third view would
    // otherwise fill the gap with its own. The set keeps it empty for good.
    if (conflicting.contains(entry_key)) entry.uninstaller.reset();
    auto found = records.find(entry_key);
    if (found == records.end()) {
        records.emplace(entry_key, std::move(entry));
        return;
    }
    auto& record = found->second;
    for (auto& identity : entry.source_identities) add_source_identity(record.source_identities, std::move(identity));
    for (auto& key : entry.identifiers)
        if (std::ranges::none_of(record.identifiers, [&](const auto& k) { return unicode::ascii_iequals(k, key); }))
            record.identifiers.push_back(std::move(key));
    for (auto& executable : entry.executables)
        if (std::ranges::none_of(record.executables, [&](const auto& e) { return fs::same_components(e, executable); }))
            record.executables.push_back(std::move(executable));
    if (!record.uninstaller) {
        record.uninstaller = std::move(entry.uninstaller);
    } else if (entry.uninstaller && !same_uninstaller(*record.uninstaller, *entry.uninstaller)) {
        conflicting.insert(entry_key);
        record.uninstaller.reset();
    } else if (entry.uninstaller) {
        auto* kept = std::get_if<apps::RegisteredUninstaller>(&*record.uninstaller);
        const auto* other = std::get_if<apps::RegisteredUninstaller>(&*entry.uninstaller);
        // The same command found in the 64-bit and the 32-bit view is one uninstaller registered
        // twice, and the flag records that.
        if (kept && other && kept->view_64 != other->view_64) kept->both_views = true;
    }
    record.estimated_bytes = std::max(record.estimated_bytes, entry.estimated_bytes);
    // One figure for the application: what the list shows is what its uninstall counts as freed.
    if (auto* kept = record.uninstaller ? std::get_if<apps::RegisteredUninstaller>(&*record.uninstaller) : nullptr)
        kept->estimated_bytes = record.estimated_bytes;
    if (!record.installed_at_ms) record.installed_at_ms = entry.installed_at_ms;
    if (!record.icon_path) record.icon_path = std::move(entry.icon_path);
    if (!record.install_location) record.install_location = std::move(entry.install_location);
}

// A key that cannot be opened gives a default result and leaves the records untouched. Subkeys
// that cannot be used are either listed in unreadable or clear the complete flag, so the caller
// can tell a full reading from a partial one.
ViewRead read_uninstall_registry(win32::PredefinedKey root, std::uint32_t view, bool machine, RecordsByKey& records,
                                 ConflictingKeys& conflicting, std::vector<core::applications::UnreadableRegistration>& unreadable) {
    auto registry = win32::registry();
    auto uninstall = registry->open_key(root, uninstall_key_path, win32::key_access::read | view);
    if (!uninstall) return {};
    ViewRead read{true, true};
    const bool view_64 = view != win32::key_access::wow64_32key;
    for (std::uint32_t index = 0;; ++index) {
        auto subkey = registry->enum_key(*uninstall, index, name_capacity);
        if (!subkey) {
            if (subkey.error().windows_code == win32::registry_error::no_more_items) break;
            read.complete = false;
            // A key that keeps failing past every index would never end; the facility answers 259
            // past the last one, so a run of failures is bounded by the key's subkey count.
            auto info = registry->query_info_key(*uninstall);
            if (!info || index >= info->subkeys) break;
            continue;
        }
        // Such a name does not survive conversion to UTF-8, so the key is not opened by it and is
        // reported with a lossy form. The last field separates the reasons: false here, true for
        // denied access.
        if (unicode::has_unpaired_surrogate(subkey->name)) {
            unreadable.push_back({unicode::to_utf8_lossy(subkey->name), machine, view_64, false});
            continue;
        }
        auto entry = registry->open_key(*uninstall, subkey->name, win32::key_access::read | view);
        if (!entry) {
            // Denied access is reported by name and leaves the reading complete. Other failures,
            // such as a key deleted after it was listed, mark the reading incomplete instead.
            if (entry.error().windows_code == win32::registry_error::access_denied)
                unreadable.push_back({subkey->name, machine, view_64, true});
            else
                read.complete = false;
            continue;
        }
        process_entry(*entry, subkey->name, machine, view_64, records, conflicting);
    }
    return read;
}

}  // namespace quillfern::platform::windows::inventory
