/*
 * Turns the state of the installed-software sources into digests that change when those sources
 * change. inventory_revision collects one text part for each Uninstall view, one for packaged
 * applications and one for the package folders, joins them in a fixed order and hashes the result
 * with BLAKE3. The package part comes from package_sources::revision, which hashes folder metadata
 * and direct entries. Listings are sorted before hashing so that enumeration order has no effect,
 * and most read failures are hashed as marker words instead of being returned. Labels, separators
 * and order all feed the digest, so altering one changes the revision on an unchanged machine.
 */
#include "platform/windows/inventory/revision.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"
#include "platform/windows/inventory/uninstall_registry.hpp"
#include "platform/windows/package_sources/package_files.hpp"
#include "platform/windows/package_sources/package_locations.hpp"
#include "platform/windows/package_sources/package_sources.hpp"

#include <algorithm>
#include <array>
#include <chrono>
#include <tuple>

namespace quillfern::platform::windows::inventory {

namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;
using core::shared::Blake3Hasher;
using Clock = std::chrono::steady_clock;

namespace {

std::string error_text(const fs::IoError& error) {
    if (error.windows_code) return "Windows error " + std::to_string(*error.windows_code);
    return "I/O error";
}

// One view's part, or the failure text.
std::expected<std::string, std::string> view_part(win32::PredefinedKey root, std::uint32_t view,
                                                  const core::shared::CancellationCheck& cancelled) {
    // The prefix holds the view flag alone, so both hives give the same prefix and are told apart
    // by their position in the joined text.
    const std::string prefix = std::to_string(view) + ":";
    auto registry = win32::registry();
    auto key = registry->open_key(root, uninstall_key_path, win32::key_access::read | view);
    // An absent Uninstall key is a normal state, so failing to open it is part of the fingerprint.
    // Failing to query a key that did open is an error and ends the whole revision.
    if (!key) return prefix + "missing";
    auto info = registry->query_info_key(*key);
    if (!info) return std::unexpected("windows_inventory_revision_failed error=" + error_text(info.error()));
    Blake3Hasher hasher;
    hasher.update(render_file_time(info->last_write_time));
    hasher.update_u32_le(info->subkeys);
    std::vector<std::string> names;
    for (std::uint32_t index = 0;; ++index) {
        auto subkey = registry->enum_key(*key, index, 2048);
        if (subkey) {
            names.push_back(std::move(subkey->name));
            continue;
        }
        // A failure below the subkey count skips that index and goes on; at or past the count it
        // ends the loop, so a key that keeps failing cannot loop forever. With 3 subkeys and a
        // failure at each index, the loop stops at index 3. Successful reads past the count are
        // still taken, which covers keys added meanwhile.
        if (subkey.error().windows_code == win32::registry_error::no_more_items || index >= info->subkeys) break;
    }
    // The digest depends on the order of its input, and registry enumeration promises no sorted
    // order.
    std::ranges::sort(names, [](const auto& a, const auto& b) { return unicode::ascii_lower(a) < unicode::ascii_lower(b); });
    for (const auto& name : names) {
        // Asked before each subkey is opened, so a cancellation need not wait for a long list to
        // finish.
        if (cancelled && cancelled()) return std::unexpected(std::string(revision_cancelled));
        hasher.update(unicode::ascii_lower(name));
        auto entry = registry->open_key(*key, name, win32::key_access::read);
        auto entry_info = entry ? registry->query_info_key(*entry) : std::unexpected(entry.error());
        if (entry_info) {
            hasher.update(render_file_time(entry_info->last_write_time));
            hasher.update_u32_le(entry_info->values);
        } else {
            // The name has already been hashed, so an entry that becomes readable or unreadable
            // changes the digest.
            hasher.update("unavailable");
        }
    }
    return prefix + core::shared::hex_lower(hasher.finalize());
}

// Failures become the word "unavailable", so this part cannot make the revision fail, yet a change
// between readable and unreadable still shows.
std::string packaged_part() {
    auto registry = win32::registry();
    auto key = registry->open_key(win32::PredefinedKey::CurrentUser, packaged_repository_key, win32::key_access::read);
    if (!key) return "appx:unavailable";
    auto info = registry->query_info_key(*key);
    if (!info) return "appx:unavailable";
    return "appx:" + render_file_time(info->last_write_time) + ":" + std::to_string(info->subkeys);
}

}  // namespace

// The text is hashed as it stands, so its exact wording is part of the revision. The value
// 4294967298 (0x100000002) gives low 2 and high 1.
std::string render_file_time(std::uint64_t file_time) {
    return "FILETIME { dwLowDateTime: " + std::to_string(static_cast<std::uint32_t>(file_time)) +
           ", dwHighDateTime: " + std::to_string(static_cast<std::uint32_t>(file_time >> 32)) + " }";
}

// An empty cancellation check means the run cannot be cancelled. The check is asked between stages
// and inside the registry views; the packaged and package-folder stages run to their end once
// started.
std::expected<std::string, std::string> inventory_revision(const core::shared::CancellationCheck& cancelled) {
    const auto started = Clock::now();
    const auto asked = [&] { return cancelled && cancelled(); };
    const auto cancelled_text = [] { return std::unexpected(std::string(revision_cancelled)); };
    // The order of these four views is fixed, because the parts are joined in this order and
    // nothing else records the hive.
    static constexpr std::array<std::pair<win32::PredefinedKey, std::uint32_t>, 4> views{{
        {win32::PredefinedKey::CurrentUser, win32::key_access::wow64_64key},
        {win32::PredefinedKey::CurrentUser, win32::key_access::wow64_32key},
        {win32::PredefinedKey::LocalMachine, win32::key_access::wow64_64key},
        {win32::PredefinedKey::LocalMachine, win32::key_access::wow64_32key},
    }};
    std::vector<std::string> parts;
    for (const auto& [root, view] : views) {
        if (asked()) return cancelled_text();
        auto part = view_part(root, view, cancelled);
        if (!part) return std::unexpected(std::move(part.error()));
        parts.push_back(std::move(*part));
    }
    const auto registry_elapsed = core::shared::elapsed_ms(started);
    if (asked()) return cancelled_text();
    const auto packaged_started = Clock::now();
    parts.push_back(packaged_part());
    const auto packaged_elapsed = core::shared::elapsed_ms(packaged_started);
    const auto sources_started = Clock::now();
    if (asked()) return cancelled_text();
    parts.push_back("package-sources:" + package_sources::revision());
    const auto sources_elapsed = core::shared::elapsed_ms(sources_started);
    if (asked()) return cancelled_text();
    std::string joined;
    for (const auto& part : parts) {
        if (!joined.empty()) joined.push_back('|');
        joined += part;
    }
    auto revision = core::shared::hex_lower(core::shared::blake3(joined));
    core::log::debug(log_target,
                             "windows_application_inventory_revision_ready registry_elapsed_ms={} appx_elapsed_ms={} "
                             "package_sources_elapsed_ms={} elapsed_ms={}",
                             registry_elapsed, packaged_elapsed, sources_elapsed, core::shared::elapsed_ms(started));
    return revision;
}

}  // namespace quillfern::platform::windows::inventory

namespace quillfern::platform::windows::package_sources {

namespace {
// 44 bytes naming the digest's purpose and version.
constexpr std::string_view revision_domain = "quillfern package-source revision digest v01";
// Catches an accidental edit that changes the length. An edit that keeps the length compiles and
// still changes the digest on all machines.
static_assert(revision_domain.size() == 44);
// Bounds the listing of one folder. Entries beyond it are not hashed, so a change there shows only
// if it also alters the folder's own metadata.
constexpr std::size_t entry_limit = 10'000;
}  // namespace

// Hashes, for each location, its comparison key, its size and time, and then the name, size and
// time of its direct entries. Nothing below that level is visited, so a change deeper down shows
// only through the metadata of an entry at this level.
std::string revision() {
    namespace fs = core::filesystem;
    namespace unicode = core::shared::unicode;
    std::vector<WindowsPath> locations;
    for (const auto& root : package_locations::scoop_roots()) locations.push_back(root.path.join(WindowsPath("apps")));
    if (auto steam = steam_root()) {
        // The library list is hashed as a file of its own, so editing it changes the digest even
        // when the library folders stay the same.
        locations.push_back(steam->join(WindowsPath("steamapps")).join(WindowsPath("libraryfolders.vdf")));
        for (const auto& library : steam_library_folders(*steam).folders) locations.push_back(library.join(WindowsPath("steamapps")));
    }
    if (auto chocolatey = package_locations::chocolatey_root()) locations.push_back(chocolatey->join(WindowsPath("lib")));
    std::vector<std::pair<std::string, WindowsPath>> keyed;
    // Moving the location in the same call is fine because std::move is just a cast; the key is
    // computed before the pair takes the path.
    for (auto& location : locations) keyed.emplace_back(fs::path_identity::comparison_key(location), std::move(location));
    std::ranges::stable_sort(keyed, [](const auto& a, const auto& b) { return a.first < b.first; });
    // std::unique drops only neighbouring duplicates, so it relies on the sort above. Without it,
    // a folder reached in two ways would be listed and hashed twice.
    keyed.erase(std::unique(keyed.begin(), keyed.end(), [](const auto& a, const auto& b) { return a.first == b.first; }), keyed.end());

    core::shared::Blake3Hasher hasher;
    hasher.update(revision_domain);
    auto files = win32::files();
    for (const auto& [key, location] : keyed) {
        // The key goes in before the state, so a "missing" marker is tied to the location it
        // belongs to.
        hasher.update(key);
        auto handle = files->create_file(location, fs::OpenRequest::following_links());
        auto information = handle ? files->file_information(*handle) : std::unexpected(handle.error());
        if (!information) {
            hasher.update("missing");
            continue;
        }
        hasher.update_u64_le(information->size);
        if (auto time = fs::metadata::unix_time_of_file_time(information->last_write_time)) {
            // One second and 500 nanoseconds become 1'000'000'500. The zero word after it is part
            // of the hashed layout. A time that cannot be converted leaves out both words here,
            // while the entries below use 0 for it.
            hasher.update_u64_le(time->seconds * 1'000'000'000ULL + time->nanoseconds);
            hasher.update_u64_le(0);
        }
        // A plain file, or a link standing for another place, is described by the metadata above
        // and has no listing of its own.
        if (!information->is_directory() || fs::is_name_surrogate_reparse_point(information->attributes, information->reparse_tag))
            continue;
        std::vector<fs::FindData> listed;
        bool unreadable = false;
        while (listed.size() < entry_limit) {
            auto batch = files->list_directory_batch(*handle, entry_limit - listed.size());
            if (!batch) {
                // A failure after some entries keeps those entries; "unreadable" is recorded only
                // when none arrived. An empty folder ends through the empty batch instead and
                // hashes no marker, so the two cases differ.
                unreadable = listed.empty();
                break;
            }
            if (batch->empty()) break;
            for (auto& entry : *batch) listed.push_back(std::move(entry));
        }
        if (unreadable) {
            hasher.update("unreadable");
            continue;
        }
        std::vector<std::tuple<std::string, std::uint64_t, std::uint64_t>> entries;
        for (const auto& entry : listed) {
            std::uint64_t ns = 0;
            if (auto time = fs::metadata::unix_time_of_file_time(entry.last_write_time)) ns = time->seconds * 1'000'000'000ULL + time->nanoseconds;
            entries.emplace_back(unicode::ascii_lower(unicode::to_utf8_lossy(entry.name)), entry.size, ns);
        }
        // Tuples sort by name, then size, then time, so the order stays fixed even when two names
        // become equal after lower-casing or lossy conversion.
        std::ranges::sort(entries);
        for (const auto& [name, size, ns] : entries) {
            hasher.update(name);
            hasher.update_u64_le(size);
            hasher.update_u64_le(ns);
            hasher.update_u64_le(0);
        }
    }
    return core::shared::hex_lower(hasher.finalize());
}

}  // namespace quillfern::platform::windows::package_sources
