/*
 * Folds names and paths into lookup keys and answers from them what is installed, what runs and
 * which application a process belongs to. Both sides of a comparison go through the same key
 * functions, so a change to one of those changes the stored sets and the queries together. One
 * process snapshot fills an index that separates processes with a known image path from those
 * without, and the running checks trust a bare name only for the latter. The icon lookups share
 * one ranking loop and differ in the rank they give an application.
 */
#include "core/applications/catalog.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/unicode.hpp"

#include <algorithm>

namespace quillfern::core::applications {

namespace {

bool has_any(const KeySet& set, std::span<const std::string> names) {
    if (set.empty()) return false;
    return std::any_of(names.begin(), names.end(), [&](const std::string& name) { return set.contains(catalog::inventory_key(name)); });
}

bool keys_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::ranges::any_of(a, [&](const std::string& key) { return std::ranges::find(b, key) != b.end(); });
}

// The lookup keys of a path's final component (none when it has no final component).
std::vector<std::string> final_component_keys(const WindowsPath& path) {
    auto name = path.file_name();
    if (!name) return {};
    return catalog::name_lookup_keys(*name);
}

// The best-ranked application of `rank_of` (0: no match); two at the best rank with icon paths
// of different components give none.
template <typename Rank>
const InstalledApplication* best_ranked(const ApplicationInventory& inventory, Rank rank_of) {
    const InstalledApplication* best = nullptr;
    int best_rank = 0;
    bool ambiguous = false;
    for (const auto& application : inventory.installed) {
        // Both dereferences of an icon path below rely on this test.
        if (!application.icon_path) continue;
        const int rank = rank_of(application);
        if (rank == 0 || rank < best_rank) continue;
        // A higher rank clears an earlier tie: with ranks 2, 2, 3 and three different icons, the
        // tie at 2 is forgotten and the third application wins. A tie still standing at the end
        // gives null.
        if (rank > best_rank) {
            best = &application;
            best_rank = rank;
            ambiguous = false;
        } else if (!filesystem::same_components(*best->icon_path, *application.icon_path)) {
            ambiguous = true;
        }
    }
    return ambiguous ? nullptr : best;
}

}  // namespace

namespace catalog {

std::string inventory_key(std::string_view text) { return shared::unicode::to_lower_full(shared::unicode::trim_white_space(text)); }

std::vector<std::string> name_lookup_keys(std::string_view name) {
    std::string normalised(name);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    std::string_view file_name = normalised;
    if (auto slash = file_name.rfind('/'); slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    // There is at least one key: an empty name, or one ending in a separator, gives the empty key.
    std::vector<std::string> keys{inventory_key(file_name)};
    // A copy, since push_back may reallocate the vector and leave a reference to its first element
    // dangling.
    const std::string first = keys.front();
    // One suffix at most is removed: "C:\Tools\Foo.EXE" gives "foo.exe" and "foo", while
    // "foo.app.exe" gives "foo.app.exe" and "foo.app".
    if (first.ends_with(".app")) keys.push_back(first.substr(0, first.size() - 4));
    else if (first.ends_with(".exe")) keys.push_back(first.substr(0, first.size() - 4));
    return keys;
}

std::string process_path_key(std::string_view path) {
    return filesystem::path_identity::comparison_key(WindowsPath(shared::unicode::trim_white_space(path)));
}

void add_process(ProcessNameIndex& index, std::string_view executable_name, const std::optional<WindowsPath>& image_path) {
    // Counts processes, not names: two processes of one program add two here but share their keys
    // in the sets.
    ++index.process_count;
    auto keys = name_lookup_keys(executable_name);
    if (image_path) index.process_paths.insert(process_path_key(image_path->text()));
    else index.unresolved_process_name_keys.insert(keys.begin(), keys.end());
    index.keys.insert(std::make_move_iterator(keys.begin()), std::make_move_iterator(keys.end()));
}

std::vector<std::string> collect_matching_names(const ProcessNameIndex& snapshot, std::span<const std::string> names) {
    std::vector<std::string> out;
    for (const auto& name : names)
        if (snapshot.contains_any(std::span(&name, 1))) out.push_back(name);
    return out;
}

std::optional<std::string> running_executable_name(const ProcessNameIndex& snapshot, const WindowsPath& executable) {
    const std::string normalised = process_path_key(executable.text());
    std::string slashed = executable.text();
    std::replace(slashed.begin(), slashed.end(), '\\', '/');
    std::string file_name;
    std::string_view rest = slashed;
    // Takes the last non-empty piece, so trailing separators do not hide the name:
    // "C:/App/Foo.exe/" first yields an empty piece, is cut to "C:/App/Foo.exe", then yields
    // "Foo.exe".
    while (!rest.empty()) {
        const auto slash = rest.rfind('/');
        std::string_view piece = slash == std::string_view::npos ? rest : rest.substr(slash + 1);
        if (!piece.empty()) {
            file_name = piece;
            break;
        }
        if (slash == std::string_view::npos) break;
        rest = rest.substr(0, slash);
    }
    // A path of separators alone, or an empty one, has no such piece and falls back to its
    // comparison key.
    if (file_name.empty()) file_name = normalised;
    if (snapshot.process_paths.contains(normalised)) return file_name;
    // Only processes without a known path are matched by name. A process of the same name whose
    // known path differs is another program and does not count.
    for (const auto& key : name_lookup_keys(file_name))
        if (snapshot.unresolved_process_name_keys.contains(key)) return file_name;
    return std::nullopt;
}

std::optional<WindowsPath> own_folder(const InstalledApplication& application) {
    if (application.install_location_shared) return std::nullopt;
    return application.install_location;
}

std::vector<std::string> collect_sorted_unique_names(const ProcessNameIndex& snapshot, std::span<const std::string> names,
                                                     std::span<const WindowsPath> executables,
                                                     const std::optional<WindowsPath>& install_folder,
                                                     std::span<const WindowsPath> others_programs) {
    std::vector<std::string> out;
    // A non-empty list of executables decides alone: when none of them runs, the result is empty
    // and neither the names nor the folder is tried.
    if (!executables.empty()) {
        for (const auto& executable : executables)
            if (auto name = running_executable_name(snapshot, executable)) out.push_back(std::move(*name));
    } else if (install_folder) {
        const std::string folder = process_path_key(install_folder->text());
        KeySet others;
        for (const auto& program : others_programs) others.insert(process_path_key(program.text()));
        for (const auto& name : names) {
            // With the folder c:\apps\foo and the name "Foo", the wanted key is "foo". The image
            // c:\apps\foo\bin\foo.exe lies below the folder and has the keys "foo.exe" and "foo",
            // so the name counts as running, unless that image is among the others.
            const auto wanted = name_lookup_keys(name);
            // An image strictly below the folder: the folder itself is no program.
            const bool running = std::ranges::any_of(snapshot.process_paths, [&](const std::string& image) {
                return !folder.empty() && image != folder && filesystem::path_identity::key_is_within(image, folder) &&
                       !others.contains(image) && keys_overlap(name_lookup_keys(image), wanted);
            });
            if (running) out.push_back(name);
        }
    }
    // The sort and the collapse below must ignore case in the same way, since unique only sees
    // neighbours. Being stable, the sort keeps the first collected spelling in front: "App.exe"
    // then "app.EXE" leaves "App.exe".
    std::ranges::stable_sort(out, [](const std::string& a, const std::string& b) {
        return shared::unicode::ascii_lower(a) < shared::unicode::ascii_lower(b);
    });
    auto last = std::unique(out.begin(), out.end(),
                            [](const std::string& a, const std::string& b) { return shared::unicode::ascii_iequals(a, b); });
    out.erase(last, out.end());
    return out;
}

const InstalledApplication* find_application_for_process(const ApplicationInventory& inventory, std::string_view process_name,
                                                         const ProcessNameIndex& snapshot) {
    // Without a known image path nothing can match, as a name alone is not accepted here.
    if (snapshot.process_paths.empty()) return nullptr;
    const auto process_keys = name_lookup_keys(process_name);
    return best_ranked(inventory, [&](const InstalledApplication& application) {
        for (const auto& executable : application.executables)
            if (snapshot.process_paths.contains(process_path_key(executable.text())) &&
                keys_overlap(final_component_keys(executable), process_keys))
                return 1;
        return 0;
    });
}

const InstalledApplication* find_application_by_executable(const ApplicationInventory& inventory, std::string_view process_name) {
    const auto process_keys = name_lookup_keys(process_name);
    return best_ranked(inventory, [&](const InstalledApplication& application) {
        for (const auto& executable : application.executables)
            if (keys_overlap(final_component_keys(executable), process_keys)) return 3;
        // Display name and folder name rank equally: if one application matches by the first and
        // another by the second, with different icon paths, the answer is null.
        if (keys_overlap(name_lookup_keys(application.display_name), process_keys)) return 2;
        if (application.install_location && keys_overlap(final_component_keys(*application.install_location), process_keys)) return 2;
        return 0;
    });
}

const InstalledApplication* find_application_by_identifiers(const ApplicationInventory& inventory,
                                                            std::span<const std::string> identifiers) {
    KeySet hints;
    for (const auto& identifier : identifiers) hints.insert(inventory_key(identifier));
    if (hints.empty()) return nullptr;
    return best_ranked(inventory, [&](const InstalledApplication& application) {
        // Whole folded texts are compared here, not program lookup keys, so the hint "foo.exe"
        // does not find an application called "Foo".
        if (hints.contains(inventory_key(application.primary_identifier))) return 3;
        for (const auto& key : application.identifiers)
            if (hints.contains(inventory_key(key))) return 2;
        if (hints.contains(inventory_key(application.display_name))) return 1;
        return 0;
    });
}

}  // namespace catalog

ApplicationInventory ApplicationInventory::from_installed(InstalledApplicationInventory record, bool system_complete) {
    ApplicationInventory out;
    out.installed = std::move(record.applications);
    out.unreadable_registrations = std::move(record.unreadable_registrations);
    out.system_version = std::move(record.system_version);
    const auto add_key = [&](const std::string& text, const std::optional<std::string>& version) {
        auto key = catalog::inventory_key(text);
        if (version) {
            // The entry is created only for a record with a version. A key known only from records
            // without one is therefore in the applications set while application_versions gives
            // null for it.
            auto& versions = out.application_versions_by_key[key];
            // An identifier and a display name that fold to the same key would otherwise list one
            // version twice. Records of 1.0 and 2.0 under one key give both, in that order.
            if (std::ranges::find(versions, *version) == versions.end()) versions.push_back(*version);
        }
        // The key is moved last, after the version map has used it.
        out.applications.insert(std::move(key));
    };
    // Walks the moved list in the snapshot, since the record's own was given up above.
    for (const auto& application : out.installed) {
        for (const auto& identifier : application.identifiers) add_key(identifier, application.version);
        add_key(application.display_name, application.version);
    }
    for (auto& tool : record.tools) {
        auto key = catalog::inventory_key(tool.tool_name);
        out.tools.insert(key);
        // Two tools whose names fold alike share one key, and the later executable replaces the
        // earlier.
        out.tools_by_name.insert_or_assign(std::move(key), std::move(tool.executable));
    }
    for (const auto& name : record.file_systems) out.file_systems.insert(catalog::inventory_key(name));
    for (const auto& name : record.capabilities) out.capabilities.insert(catalog::inventory_key(name));
    out.applications_complete = record.applications_complete;
    out.tools_complete = record.tools_complete;
    out.file_systems_complete = record.file_systems_complete;
    out.capabilities_complete = record.capabilities_complete;
    out.system_complete = system_complete;
    return out;
}

bool ApplicationInventory::has_any_application(std::span<const std::string> identifiers) const { return has_any(applications, identifiers); }
bool ApplicationInventory::has_any_tool(std::span<const std::string> names) const { return has_any(tools, names); }
bool ApplicationInventory::has_any_filesystem(std::span<const std::string> names) const { return has_any(file_systems, names); }
bool ApplicationInventory::has_any_capability(std::span<const std::string> names) const { return has_any(capabilities, names); }

const std::vector<std::string>* ApplicationInventory::application_versions(std::string_view identifier) const {
    auto found = application_versions_by_key.find(catalog::inventory_key(identifier));
    // The pointer leads into this inventory's map, so it must not outlive the inventory.
    return found == application_versions_by_key.end() ? nullptr : &found->second;
}

std::optional<ExecutableIdentity> ApplicationInventory::find_tool(std::span<const std::string> names) const {
    // The order of the given names decides, not the order in which the tools were recorded.
    for (const auto& name : names)
        if (auto found = tools_by_name.find(catalog::inventory_key(name)); found != tools_by_name.end()) return found->second;
    return std::nullopt;
}

bool ProcessNameIndex::contains_any(std::span<const std::string> names) const {
    for (const auto& name : names)
        for (const auto& key : catalog::name_lookup_keys(name))
            if (keys.contains(key)) return true;
    return false;
}

}  // namespace quillfern::core::applications
