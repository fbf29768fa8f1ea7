// The Steam source: the app manifests of every library folder the Steam client lists.
#include "core/shared/unicode.hpp"
#include "platform/windows/package_sources/package_files.hpp"
#include "platform/windows/package_sources/registry_text.hpp"
#include "platform/windows/package_sources/sources.hpp"

#include <algorithm>
#include <limits>

namespace quillfern::platform::windows::package_sources {

namespace {

// True for empty text as well, so callers that need at least one digit test for that themselves.
bool ascii_digits(std::string_view text) {
    return std::ranges::all_of(text, [](char c) { return c >= '0' && c <= '9'; });
}

// An optional "+", then one or more digits and nothing else, without overflow.
std::optional<std::uint64_t> unsigned_decimal(std::string_view text) {
    // Only one sign is taken off: "+5" gives 5, while "+" and "++5" give none.
    if (text.starts_with('+')) text.remove_prefix(1);
    if (text.empty() || !ascii_digits(text)) return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text) {
        const auto digit = static_cast<std::uint64_t>(c - '0');
        // Tested before multiplying, because unsigned arithmetic would wrap silently. With the
        // maximum 18446744073709551615 and 1844674407370955161 read so far, a next digit 5 still
        // fits the bound and a 6 is refused.
        if (value > (std::numeric_limits<std::uint64_t>::max() - digit) / 10) return std::nullopt;
        value = value * 10 + digit;
    }
    return value;
}

// Components compared byte by byte, then by count.
bool component_less(const WindowsPath& a, const WindowsPath& b) {
    const auto ca = a.components();
    const auto cb = b.components();
    return std::lexicographical_compare(ca.begin(), ca.end(), cb.begin(), cb.end(),
                                        [](const auto& x, const auto& y) { return x.text < y.text; });
}

}  // namespace

// Works by quotes alone: the first pair encloses the key, the third quote opens the value and the
// fourth closes it, so "appid" "440" gives 440. A line with fewer than three quotes, such as a
// brace or a lone section name, gives none. If the fourth quote is missing, the rest of the line
// is the value. The result is a view into `line` and lives no longer than its text.
std::optional<std::string_view> vdf_line_value(std::string_view line, std::string_view key) {
    const auto q1 = line.find('"');
    if (q1 == std::string_view::npos) return std::nullopt;
    const auto q2 = line.find('"', q1 + 1);
    if (q2 == std::string_view::npos) return std::nullopt;
    const auto q3 = line.find('"', q2 + 1);
    if (q3 == std::string_view::npos) return std::nullopt;
    const auto name = line.substr(q1 + 1, q2 - q1 - 1);
    if (name.size() != key.size() || !core::shared::unicode::ascii_iequals(name, key)) return std::nullopt;
    const auto q4 = line.find('"', q3 + 1);
    return q4 == std::string_view::npos ? line.substr(q3 + 1) : line.substr(q3 + 1, q4 - q3 - 1);
}

// Returns the first line that matches, at whatever depth, since braces are not followed. The last
// line needs no line feed: `end` is then npos and substr takes all that remains. The result points
// into `text`.
std::optional<std::string_view> vdf_value(std::string_view text, std::string_view key) {
    while (true) {
        const auto end = text.find('\n');
        if (auto value = vdf_line_value(text.substr(0, end), key)) return value;
        if (end == std::string_view::npos) return std::nullopt;
        text.remove_prefix(end + 1);
    }
}

// The first name that can be read decides. If SteamPath holds text that is empty or not a
// directory, the answer is none and InstallPath is not consulted.
std::optional<WindowsPath> steam_root() {
    for (std::string_view name : {"SteamPath", "InstallPath"}) {
        auto text = registry_text(RegistryRoot::CurrentUser, R"(SOFTWARE\Valve\Steam)", name);
        if (!text) continue;
        WindowsPath root(*text);
        if (!text->empty() && files::is_directory(root)) return root;
        return std::nullopt;
    }
    return std::nullopt;
}

SteamLibraries steam_library_folders(const WindowsPath& root) {
    SteamLibraries out;
    // The root goes in before the list is read, so a missing, unreadable or non-UTF-8 list still
    // leaves one folder to search, with `complete` lowered.
    out.folders.push_back(root);
    const auto libraries_file = root.join(WindowsPath(R"(steamapps\libraryfolders.vdf)"));
    std::optional<std::string> bytes;
    if (files::is_file(libraries_file)) bytes = read_bounded_file(libraries_file, steam_file_limit);
    if (!bytes || !core::shared::unicode::is_valid_utf8(*bytes)) {
        out.complete = false;
        return out;
    }
    std::string_view text = *bytes;
    while (true) {
        const auto end = text.find('\n');
        if (auto value = vdf_line_value(text.substr(0, end), "path")) {
            std::string path;
            // Undoes the doubled backslashes of the file: after copying one, the loop skips a
            // second that follows directly, so D:\\Games becomes D:\Games. A single backslash is
            // kept.
            for (std::size_t i = 0; i < value->size(); ++i) {
                path.push_back((*value)[i]);
                if ((*value)[i] == '\\' && i + 1 < value->size() && (*value)[i + 1] == '\\') ++i;
            }
            out.folders.emplace_back(std::move(path));
        }
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    // std::unique drops neighbours only, so equal folders must be brought together first. This
    // matters in practice when the list names the root again, which would otherwise be searched
    // twice and yield its apps twice.
    std::ranges::stable_sort(out.folders, component_less);
    auto last = std::unique(out.folders.begin(), out.folders.end(),
                            [](const WindowsPath& a, const WindowsPath& b) { return core::filesystem::same_components(a, b); });
    out.folders.erase(last, out.folders.end());
    // Applied after duplicates are gone, so the limit counts distinct folders.
    if (out.folders.size() > steam_library_limit) {
        out.folders.resize(steam_library_limit);
        out.complete = false;
    }
    return out;
}

// Finds the root, then its libraries, then reads each library's manifests into facts. No root
// means no Steam and leaves the inventory untouched; whatever goes wrong later keeps the facts
// gathered so far and lowers `complete`.
void collect_steam(PackageSourceInventory& inventory, const core::shared::CancellationCheck& cancelled) {
    const auto asked = [&] { return cancelled && cancelled(); };
    auto root = steam_root();
    if (!root) return;
    inventory.detected_sources.push_back("steam");
    auto libraries = steam_library_folders(*root);
    if (!libraries.complete) inventory.complete = false;
    // Shared by all libraries and charged for each listed entry, manifest or not.
    std::size_t budget = steam_entry_budget;
    for (const auto& library : libraries.folders) {
        if (asked() || budget == 0) {
            inventory.complete = false;
            return;
        }
        const auto steamapps = library.join(WindowsPath("steamapps"));
        auto listing = files::Listing::open(steamapps);
        if (!listing) {
            inventory.complete = false;
            continue;
        }
        // Gathers trouble within this library. A bad manifest is skipped and the others are still
        // reported; the flag lowers `complete` once the listing ends.
        bool sound = true;
        while (true) {
            bool failed = false;
            auto entry = listing->next(failed);
            if (failed) sound = false;
            if (!entry) break;
            // Leaves this library only; the same test at the top of the outer loop then returns
            // before the next one.
            if (asked() || budget == 0) {
                inventory.complete = false;
                break;
            }
            --budget;
            const std::string name = core::shared::unicode::to_utf8_lossy(*entry);
            if (!name.starts_with("appmanifest_") || !name.ends_with(".acf")) continue;
            // The path is built from the listed entry, not from `name`, whose lossy decoding may
            // have replaced characters.
            auto bytes = read_bounded_file(steamapps.join(WindowsPath(*entry)), steam_file_limit);
            if (!bytes || !core::shared::unicode::is_valid_utf8(*bytes)) {
                sound = false;
                continue;
            }
            // These three are views into `bytes`, so the fact below copies them into strings of
            // its own.
            const auto appid = vdf_value(*bytes, "appid");
            const auto display_name = vdf_value(*bytes, "name");
            const auto installdir = vdf_value(*bytes, "installdir");
            if (!appid || !display_name || !installdir) {
                sound = false;
                continue;
            }
            // An app id is digits; an install folder is one plain name inside "common" (an empty,
            // "." or ".." folder would make "common" or the library itself the app's location).
            if (appid->empty() || !ascii_digits(*appid) || !files::is_plain_component(*installdir)) {
                sound = false;
                continue;
            }
            PackageSourceFact fact;
            fact.source = ApplicationSource::Steam;
            fact.identifier = std::string(*appid);
            fact.display_name = std::string(*display_name);
            fact.install_location = steamapps.join(WindowsPath("common")).join(WindowsPath(*installdir));
            // Seconds become milliseconds, 1700000000 giving 1700000000000. Anything above
            // 18446744073709551 would overflow and is held at the maximum. A missing or malformed
            // time leaves the field unset by this code and doesn't reject the manifest.
            if (auto updated = vdf_value(*bytes, "LastUpdated")) {
                if (auto seconds = unsigned_decimal(*updated))
                    fact.updated_at_ms = *seconds > std::numeric_limits<std::uint64_t>::max() / 1000
                                             ? std::numeric_limits<std::uint64_t>::max()
                                             : *seconds * 1000;
            }
            if (auto size = vdf_value(*bytes, "SizeOnDisk")) fact.estimated_bytes = unsigned_decimal(*size).value_or(0);
            fact.surface_when_unmatched = true;
            inventory.facts.push_back(std::move(fact));
        }
        if (!sound) inventory.complete = false;
    }
}

}  // namespace quillfern::platform::windows::package_sources
