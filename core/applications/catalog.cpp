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

}  // namespace

namespace catalog {

std::string inventory_key(std::string_view text) { return shared::unicode::to_lower_full(shared::unicode::trim_white_space(text)); }

std::vector<std::string> name_lookup_keys(std::string_view name) {
    std::string normalised(name);
    std::replace(normalised.begin(), normalised.end(), '\\', '/');
    std::string_view file_name = normalised;
    if (auto slash = file_name.rfind('/'); slash != std::string_view::npos) file_name.remove_prefix(slash + 1);
    std::vector<std::string> keys{inventory_key(file_name)};
    const std::string first = keys.front();
    if (first.ends_with(".app")) keys.push_back(first.substr(0, first.size() - 4));
    if (first.ends_with(".exe")) keys.push_back(first.substr(0, first.size() - 4));
    return keys;
}

namespace {

bool keys_overlap(const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return std::ranges::any_of(a, [&](const std::string& key) { return std::ranges::find(b, key) != b.end(); });
}

bool has_executable(const InstalledApplication& application, const std::vector<std::string>& process_keys) {
    return std::ranges::any_of(application.executable_names,
                               [&](const std::string& name) { return keys_overlap(name_lookup_keys(name), process_keys); });
}

}  // namespace

std::vector<std::string> collect_matching_names(const ProcessNameIndex& snapshot, std::span<const std::string> names) {
    std::vector<std::string> out;
    for (const auto& name : names)
        if (snapshot.contains_any(std::span(&name, 1))) out.push_back(name);
    return out;
}

const InstalledApplication* find_application_for_process(const ApplicationInventory& inventory, std::string_view process_name,
                                                         const ProcessNameIndex& snapshot) {
    if (inventory.installed.empty()) return nullptr;
    const auto process_keys = name_lookup_keys(process_name);
    for (const auto& image : snapshot.image_paths) {
        if (!keys_overlap(name_lookup_keys(image), process_keys)) continue;
        const filesystem::WindowsPath image_path(image);
        for (const auto& application : inventory.installed)
            for (const auto& location : application.install_locations)
                if (filesystem::path_identity::path_is_within(image_path, filesystem::WindowsPath(location))) return &application;
    }
    return nullptr;
}

const InstalledApplication* find_application_by_executable(const ApplicationInventory& inventory, std::string_view process_name) {
    if (inventory.installed.empty()) return nullptr;
    const auto process_keys = name_lookup_keys(process_name);
    for (const auto& application : inventory.installed)
        if (has_executable(application, process_keys)) return &application;
    return nullptr;
}

const InstalledApplication* find_application_by_identifiers(const ApplicationInventory& inventory,
                                                            std::span<const std::string> identifiers) {
    for (const auto& identifier : identifiers) {
        const auto key = inventory_key(identifier);
        for (const auto& application : inventory.installed)
            for (const auto& known : application.identifiers)
                if (inventory_key(known) == key) return &application;
    }
    return nullptr;
}

}  // namespace catalog

bool ApplicationInventory::has_any_application(std::span<const std::string> identifiers) const { return has_any(applications, identifiers); }
bool ApplicationInventory::has_any_tool(std::span<const std::string> names) const { return has_any(tools, names); }
bool ApplicationInventory::has_any_filesystem(std::span<const std::string> names) const { return has_any(file_systems, names); }
bool ApplicationInventory::has_any_capability(std::span<const std::string> names) const { return has_any(capabilities, names); }

const std::vector<std::string>* ApplicationInventory::application_versions(std::string_view identifier) const {
    auto found = application_versions_by_key.find(catalog::inventory_key(identifier));
    return found == application_versions_by_key.end() ? nullptr : &found->second;
}

bool ProcessNameIndex::contains_any(std::span<const std::string> names) const {
    for (const auto& name : names)
        for (const auto& key : catalog::name_lookup_keys(name))
            if (keys.contains(key)) return true;
    return false;
}

}  // namespace quillfern::core::applications
