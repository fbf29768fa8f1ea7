// The chocolatey source: the packages "choco list" reports, their nuspec files and which of them
// are only dependencies of others.
#include "core/shared/unicode.hpp"
#include "platform/command/controlled.hpp"
#include "platform/windows/package_sources/package_files.hpp"
#include "platform/windows/package_sources/package_locations.hpp"
#include "platform/windows/package_sources/sources.hpp"

#include <algorithm>
#include <unordered_set>

namespace quillfern::platform::windows::package_sources {

namespace {

namespace controlled = command::controlled;
using core::shared::unicode::ascii_lower;

constexpr std::string_view chocolatey_command_id = "windows-chocolatey-inventory";
constexpr std::size_t id_limit = 128;

// Compares bytes directly, so unlike isspace the result does not depend on the C locale.
bool is_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

// With lower_only set, upper-case letters fail, which suits ids taken from text that was
// lower-cased first. An empty id passes, so callers must rule that out themselves.
bool id_characters(std::string_view id, bool lower_only) {
    return std::ranges::all_of(id, [&](char c) {
        return (c >= 'a' && c <= 'z') || (!lower_only && c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' || c == '-' ||
               c == '_';
    });
}

bool dot_only(std::string_view id) { return !id.empty() && id.find_first_not_of('.') == std::string_view::npos; }

// Gives root\lib\id\id.nuspec. The id is joined unchecked, so callers first make sure it is a
// single path component.
WindowsPath nuspec_path(const WindowsPath& root, std::string_view id) {
    return root.join(WindowsPath("lib")).join(WindowsPath(id)).join(WindowsPath(std::string(id) + ".nuspec"));
}

// The value of the first qualifying "id" attribute of one dependency element's text.
std::optional<std::string_view> dependency_id(std::string_view element) {
    // Looks for "id" as a whole word: it must start the text or follow white space, and be
    // followed by white space or "=". In ` myid="a" id="b"` the first hit is skipped because "y"
    // stands before it, and the result is b.
    for (std::size_t at = element.find("id"); at != std::string_view::npos; at = element.find("id", at + 1)) {
        const bool before = at == 0 || is_space(element[at - 1]);
        const std::size_t after = at + 2;
        const bool follows = after < element.size() && (is_space(element[after]) || element[after] == '=');
        if (!before || !follows) continue;
        std::size_t i = after;
        while (i < element.size() && is_space(element[i])) ++i;
        // From here on the first whole-word "id" decides alone: without "=", a quote, a closing
        // quote of the same kind or a non-empty value the result is none, and no later "id" is
        // tried.
        if (i >= element.size() || element[i] != '=') return std::nullopt;
        ++i;
        while (i < element.size() && is_space(element[i])) ++i;
        if (i >= element.size() || (element[i] != '"' && element[i] != '\'')) return std::nullopt;
        const char quote = element[i];
        const auto close = element.find(quote, i + 1);
        if (close == std::string_view::npos || close == i + 1) return std::nullopt;
        return element.substr(i + 1, close - i - 1);
    }
    return std::nullopt;
}

}  // namespace

std::optional<WindowsPath> chocolatey_executable() {
    auto root = package_locations::chocolatey_root();
    if (!root) return std::nullopt;
    for (auto candidate : {root->join(WindowsPath(R"(bin\choco.exe)")), root->join(WindowsPath("choco.exe"))})
        if (files::is_file(candidate)) return candidate;
    return std::nullopt;
}

bool is_chocolatey_package_id(std::string_view id) {
    return !id.empty() && id.size() <= id_limit && id_characters(id, false) && !dot_only(id) &&
           !core::shared::unicode::ascii_iequals(id, "chocolatey");
}

std::optional<ChocolateyUninstaller> chocolatey_component(std::string_view package_id, const WindowsPath& root,
                                                          const ExecutableIdentity& executable, std::uint64_t estimated_bytes) {
    // Has to come before the path is built, since the id becomes both a folder name and a file
    // name below the root.
    if (!is_chocolatey_package_id(package_id)) return std::nullopt;
    const std::vector<WindowsPath> nuspec{nuspec_path(root, package_id)};
    // The marker covers the nuspec alone. A missing, unreadable or oversized nuspec gives no
    // marker and so no uninstaller for the package.
    auto marker = package_evidence::package_marker(nuspec);
    if (!marker) return std::nullopt;
    return ChocolateyUninstaller{executable, std::string(package_id), root, std::move(*marker), estimated_bytes};
}

std::vector<std::string> nuspec_dependency_ids(std::string_view nuspec) {
    // Lower-casing the whole text makes the element and attribute names match in any ASCII case,
    // and yields ids in the form that collect_chocolatey looks up.
    const std::string text = ascii_lower(nuspec);
    std::vector<std::string> ids;
    std::size_t from = 0;
    while (true) {
        // The enclosing "<dependencies>" element does not match, because it has an "i" where this
        // text has its "y".
        const auto start = text.find("<dependency", from);
        if (start == std::string::npos) break;
        const auto element_start = start + std::string_view("<dependency").size();
        // An element that is never closed ends the scan, and the ids found before it are kept.
        const auto end = text.find('>', element_start);
        if (end == std::string::npos) break;
        // For `<dependency id="Foo.Core" version="1.0" />` the element text is what lies between
        // the name and ">", and the id added is foo.core. An id that is too long or has other
        // characters is dropped without ending the scan.
        if (auto id = dependency_id(std::string_view(text).substr(element_start, end - element_start));
            id && id->size() <= id_limit && id_characters(*id, true))
            ids.emplace_back(*id);
        from = end + 1;
    }
    return ids;
}

std::unordered_set<std::string> collect_dependency_ids(const std::vector<PackageSourceFact>& records, const std::optional<WindowsPath>& root) {
    std::unordered_set<std::string> dependencies;
    if (!root) return dependencies;
    for (const auto& record : records) {
        // Identifiers come from command output and may hold separators, so they are checked before
        // being joined into a path.
        if (!files::is_plain_component(record.identifier)) continue;
        auto bytes = read_bounded_file(nuspec_path(*root, record.identifier), nuspec_file_limit);
        if (!bytes || !core::shared::unicode::is_valid_utf8(*bytes)) continue;
        for (auto& id : nuspec_dependency_ids(*bytes)) dependencies.insert(std::move(id));
    }
    return dependencies;
}

void collect_chocolatey(PackageSourceInventory& inventory, const core::shared::CancellationCheck& cancelled,
                        std::chrono::nanoseconds timeout) {
    const auto asked = [&] { return cancelled && cancelled(); };
    auto executable = chocolatey_executable();
    if (!executable) return;
    // Recorded before the command runs, so chocolatey counts as detected even when its listing
    // then fails.
    inventory.detected_sources.push_back("chocolatey");
    // This one identity is used to run the command and is also stored in every uninstaller built
    // below, which ties them to the same executable.
    auto identity = controlled::capture_executable_identity(*executable);
    if (!identity) {
        inventory.complete = false;
        return;
    }
    controlled::ControlledCommandResult run;
    {
        // The inner scope ends the bridge, and joins its watcher thread, as soon as the command
        // has returned. The check is then no longer called from that thread while the loop below
        // asks it from this one.
        CancellationBridge bridge(cancelled);
        run = controlled::run(chocolatey_command_id, *identity, {"list", "--limit-output", "--no-color"},
                              controlled::EnvironmentPolicy::Inherit,
                              {.max_stdout_bytes = 2'097'152, .max_stderr_bytes = 65'536, .timeout = timeout},
                              bridge.token());
    }
    // Output of a run that failed or ended with a non-zero exit code is discarded whole, not used
    // in part.
    if (!run || run->exit_code != 0) {
        inventory.complete = false;
        return;
    }
    const auto root = package_locations::chocolatey_root();
    const std::string output = core::shared::unicode::to_utf8_lossy(
        std::string_view(reinterpret_cast<const char*>(run->stdout_bytes.data()), run->stdout_bytes.size()));

    // Facts are held back until the listing has been read, because whether a package is a
    // dependency depends on the nuspec files of the others.
    std::vector<PackageSourceFact> held;
    std::string_view rest = output;
    while (!rest.empty()) {
        // A last line without a line feed is still read: end is then npos, so the line takes the
        // whole remainder and rest becomes empty.
        const auto end = rest.find('\n');
        std::string_view line = rest.substr(0, end);
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);

        // Stopping here keeps the packages read so far; they still go through the dependency step
        // and into the inventory.
        if (asked()) {
            inventory.complete = false;
            break;
        }
        // A line such as "git|2.44.0" gives the id git and the version 2.44.0. Lines without a
        // bar, such as messages, are skipped and do not lower complete.
        const auto bar = line.find('|');
        if (bar == std::string_view::npos) continue;
        const std::string_view id = core::shared::unicode::trim_white_space(line.substr(0, bar));
        const std::string_view version = core::shared::unicode::trim_white_space(line.substr(bar + 1));
        if (id.empty() || version.empty()) continue;
        if (core::shared::unicode::ascii_iequals(id, "chocolatey") || ascii_lower(id).ends_with(".extension")) continue;
        // "." or ".." would make the lib folder or the root itself the package's location.
        if (dot_only(id)) continue;
        // Tested only once a further package qualifies, so exactly 10,000 packages still count as
        // complete and the 10,001st does not.
        if (held.size() >= chocolatey_package_limit) {
            inventory.complete = false;
            break;
        }
        PackageSourceFact fact;
        fact.source = ApplicationSource::Chocolatey;
        fact.identifier = std::string(id);
        fact.display_name = std::string(id);
        fact.version = std::string(version);
        // An id that is not a plain component is still reported, but without a location, time or
        // uninstaller, as these need a path built from it.
        if (root && files::is_plain_component(id)) {
            const auto folder = root->join(WindowsPath("lib")).join(WindowsPath(id));
            if (files::is_directory(folder)) {
                fact.install_location = folder;
                fact.updated_at_ms = files::last_write_ms(folder);
            }
            // This id rule is stricter than the one above: an id with a space in it can have an
            // install location and yet get no uninstaller.
            if (auto component = chocolatey_component(id, *root, *identity, 0)) fact.uninstaller = std::move(*component);
        }
        held.push_back(std::move(fact));
    }

    const auto dependencies = collect_dependency_ids(held, root);
    for (auto& fact : held) {
        // A package may stand on its own only if it can be uninstalled and no held package names
        // it. If the nuspec of a names b, then b gets false. The set holds lower-case ids, hence
        // the conversion before the lookup.
        fact.surface_when_unmatched = fact.uninstaller.has_value() && !dependencies.contains(ascii_lower(fact.identifier));
        inventory.facts.push_back(std::move(fact));
    }
}

}  // namespace quillfern::platform::windows::package_sources
