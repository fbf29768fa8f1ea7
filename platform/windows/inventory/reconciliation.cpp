/*
 * Folds what package managers and Steam report into the application records already captured from
 * the registry. For each fact, reconcile tries the find functions from strongest evidence to
 * weakest; each returns the keys of all matching records, and a step counts just when it yields
 * one key. merge then fills gaps in that record, taking more or less from the fact depending on
 * which step matched. The records change as the loop runs, so a later fact can match an entry that
 * an earlier fact added or completed. One CanonicalPaths serves the whole run, so a folder
 * compared against many records is resolved once.
 */
#include "platform/windows/inventory/reconciliation.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"

#include <algorithm>

namespace quillfern::platform::windows::package_reconciliation {

namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;
using core::applications::ApplicationSource;

namespace {

constexpr std::string_view log_target = "quillfern_platform::windows::package_reconciliation";

// A missing version equals nothing, not even another missing one, so two entries of unknown
// version never match on it. The text is compared, not the number: " 1.2" equals "1.2", but "1.2"
// and "1.2.0" differ.
bool versions_equal(const std::optional<std::string>& a, const std::optional<std::string>& b) {
    return a && b && unicode::ascii_iequals(unicode::trim_white_space(*a), unicode::trim_white_space(*b));
}

// "Mozilla.Firefox" gives "mozilla" and "firefox". Pieces of three or fewer UTF-16 units are
// dropped because they would turn up inside many unrelated names, so "Git.Git" gives an empty list
// and cannot match by segments.
std::vector<std::string> identifier_segments(std::string_view identifier) {
    std::vector<std::string> segments;
    while (true) {
        const auto cut = identifier.find('.');
        auto piece = unicode::to_lower_full(identifier.substr(0, cut));
        if (unicode::utf16_length(piece) > 3) segments.push_back(std::move(piece));
        if (cut == std::string_view::npos) break;
        identifier.remove_prefix(cut + 1);
    }
    return segments;
}

// Gathers all matches instead of stopping at the first, because reconcile has to tell a single
// match from an ambiguous one.
template <typename Hit>
std::vector<std::string> hits(const RecordsByKey& records, Hit&& hit) {
    std::vector<std::string> keys;
    for (const auto& [key, entry] : records)
        if (hit(entry)) keys.push_back(key);
    return keys;
}

// These words go into the entry ids and record keys that reconcile builds, so changing one gives
// the same package a different id.
std::string_view source_name(ApplicationSource source) {
    switch (source) {
        case ApplicationSource::Steam: return "steam";
        case ApplicationSource::Scoop: return "scoop";
        case ApplicationSource::Chocolatey: return "chocolatey";
        default: return "winget";
    }
}

// Tells merge how far to trust the match. The first two may hand over an uninstaller, the third
// still passes on the identifier and the location, and the last adds just size, version and date.
enum class Lookup { SourceIdentity, InstallLocation, IdentifierSegments, NameAndVersion };

// Values the entry already has win, except the size, where the larger figure is kept. The
// uninstaller is moved out of the fact, so the fact must not be used for another entry afterwards;
// reconcile goes on to the next fact after a merge.
void merge(InstalledApplication& entry, PackageSourceFact& fact, Lookup lookup) {
    const bool identity = lookup != Lookup::NameAndVersion;
    if (identity) {
        if (std::ranges::none_of(entry.source_identities, [&](const auto& existing) {
                return existing.source == fact.source && unicode::ascii_iequals(existing.identifier, fact.identifier);
            }))
            entry.source_identities.push_back({fact.source, fact.identifier});
        if (std::ranges::none_of(entry.identifiers, [&](const auto& key) { return unicode::ascii_iequals(key, fact.identifier); }))
            entry.identifiers.push_back(fact.identifier);
    }
    entry.estimated_bytes = std::max(entry.estimated_bytes, fact.estimated_bytes);
    if (!entry.version) entry.version = fact.version;
    if (!entry.installed_at_ms) entry.installed_at_ms = fact.updated_at_ms;
    if (identity && !entry.install_location) entry.install_location = fact.install_location;
    // Segments in a name are weaker evidence than an identity or a folder, so they do not attach a
    // command that removes software.
    if ((lookup == Lookup::SourceIdentity || lookup == Lookup::InstallLocation) && !entry.uninstaller)
        entry.uninstaller = std::move(fact.uninstaller);
}

}  // namespace

// The cache is keyed by the path's exact text, so two spellings of one folder are resolved
// separately and meet in their canonical form. A failed resolution is cached too and is not tried
// again.
const WindowsPath& CanonicalPaths::of(const WindowsPath& path) {
    if (auto found = known_.find(path.text()); found != known_.end()) return found->second;
    ++resolutions_;
    auto resolved = fs::canonical_path(*win32::files(), path);
    return known_.emplace(path.text(), resolved ? std::move(*resolved) : path).first->second;
}

// Two references from the cache are held at once while the second call may insert. This works
// because unordered_map keeps its elements in place when it grows; a container that moves them
// would break it.
bool same_install_location(const WindowsPath& a, const WindowsPath& b, CanonicalPaths& paths) {
    return fs::path_identity::paths_equal(paths.of(a), paths.of(b));
}

// The source has to agree as well as the identifier, since two package managers can use the same
// identifier for different packages.
std::vector<std::string> find_by_source_identity(const RecordsByKey& records, const PackageSourceFact& fact) {
    return hits(records, [&](const InstalledApplication& entry) {
        return std::ranges::any_of(entry.source_identities, [&](const auto& identity) {
            return identity.source == fact.source && unicode::ascii_iequals(identity.identifier, fact.identifier);
        });
    });
}

std::vector<std::string> find_by_install_location(const RecordsByKey& records, const PackageSourceFact& fact, CanonicalPaths& paths) {
    if (!fact.install_location) return {};
    return hits(records, [&](const InstalledApplication& entry) {
        if (entry.install_location && same_install_location(*entry.install_location, *fact.install_location, paths)) return true;
        // An entry without a matching location can still match through the folder of an
        // executable. C:\Tools\App\app.exe matches a fact for C:\Tools\App, while
        // C:\Tools\App\bin\app.exe does not, as just the direct parent is compared.
        for (const auto& executable : entry.executables)
            if (auto folder = executable.parent(); folder && same_install_location(*folder, *fact.install_location, paths)) return true;
        return false;
    });
}

// One shared segment is enough, which is why equal versions are demanded first. "Mozilla.Firefox"
// at 120.0 matches an entry named "Mozilla Firefox (x64)" at 120.0, but not the same name at
// 121.0.
bool winget_segments_match(const InstalledApplication& entry, const PackageSourceFact& fact) {
    if (!versions_equal(entry.version, fact.version)) return false;
    const auto segments = identifier_segments(fact.identifier);
    if (segments.empty()) return false;
    const auto contains_any = [&](std::string_view text) {
        const auto lowered = unicode::to_lower_full(text);
        return std::ranges::any_of(segments, [&](const auto& segment) { return lowered.find(segment) != std::string::npos; });
    };
    return contains_any(entry.display_name) || std::ranges::any_of(entry.identifiers, contains_any);
}

bool name_and_version_match(const InstalledApplication& entry, const PackageSourceFact& fact) {
    // An entry already tied to a different identifier of the same source is another package of
    // that manager, even if name and version agree.
    for (const auto& identity : entry.source_identities)
        if (identity.source == fact.source && !unicode::ascii_iequals(identity.identifier, fact.identifier)) return false;
    return unicode::ascii_iequals(entry.display_name, fact.display_name) && versions_equal(entry.version, fact.version);
}

std::vector<std::string> find_winget_by_identifier_segments(const RecordsByKey& records, const PackageSourceFact& fact) {
    return hits(records, [&](const InstalledApplication& entry) { return winget_segments_match(entry, fact); });
}

std::vector<std::string> find_by_name_and_version(const RecordsByKey& records, const PackageSourceFact& fact) {
    return hits(records, [&](const InstalledApplication& entry) { return name_and_version_match(entry, fact); });
}

// The facts are taken by value because merge and the new-entry branch move uninstallers out of
// them.
void reconcile(RecordsByKey& records, std::vector<PackageSourceFact> facts) {
    CanonicalPaths paths;
    std::uint64_t chocolatey_unsurfaced = 0;
    std::uint64_t winget_unsurfaced = 0;
    // Stops at the maximum instead of wrapping to zero, which the checks after the loop would read
    // as nothing to log.
    const auto count = [](std::uint64_t& counter) {
        if (counter != UINT64_MAX) ++counter;
    };
    for (auto& fact : facts) {
        // No match and several matches both give false, so an ambiguous step falls through to the
        // next one. If two records share a folder, name and version may still single one out.
        const auto merged = [&](std::vector<std::string> keys, Lookup lookup) {
            if (keys.size() != 1) return false;
            merge(records.at(keys.front()), fact, lookup);
            return true;
        };
        if (merged(find_by_source_identity(records, fact), Lookup::SourceIdentity)) continue;
        if (fact.install_location && merged(find_by_install_location(records, fact, paths), Lookup::InstallLocation)) continue;
        if (fact.source == ApplicationSource::Winget && merged(find_winget_by_identifier_segments(records, fact), Lookup::IdentifierSegments))
            continue;
        if (fact.source != ApplicationSource::Scoop && merged(find_by_name_and_version(records, fact), Lookup::NameAndVersion)) continue;

        if (fact.source == ApplicationSource::Winget) {
            count(winget_unsurfaced);
            continue;
        }
        if (fact.source == ApplicationSource::Chocolatey && !fact.surface_when_unmatched) {
            count(chocolatey_unsurfaced);
            continue;
        }
        const auto name = source_name(fact.source);
        const auto lower_id = unicode::ascii_lower(fact.identifier);
        InstalledApplication entry;
        // A Steam fact with identifier "440" gets the id "windows-steam:440" and the record key
        // "package-source:steam:440". Registry records are keyed by "machine:" or "current-user:",
        // so the two kinds of key do not collide.
        entry.id = "windows-" + std::string(name) + ":" + lower_id;
        entry.primary_identifier = fact.identifier;
        entry.display_name = fact.display_name;
        entry.identifiers = {fact.identifier, fact.display_name};
        // Recording the source identity lets a repeat of this fact merge here through the first
        // lookup step instead of creating a second entry.
        entry.source_identities = {{fact.source, fact.identifier}};
        entry.version = fact.version;
        entry.install_location = fact.install_location;
        entry.icon_path = fact.install_location;
        entry.estimated_bytes = fact.estimated_bytes;
        entry.installed_at_ms = fact.updated_at_ms;
        entry.uninstaller = std::move(fact.uninstaller);
        records.insert_or_assign("package-source:" + std::string(name) + ":" + lower_id, std::move(entry));
    }
    if (chocolatey_unsurfaced != 0)
        core::log::debug(log_target, "windows_package_source_facts_not_surfaced source=chocolatey count={}", chocolatey_unsurfaced);
    if (winget_unsurfaced != 0)
        core::log::debug(log_target, "windows_package_source_facts_not_surfaced source=winget count={}", winget_unsurfaced);
}

}  // namespace quillfern::platform::windows::package_reconciliation
