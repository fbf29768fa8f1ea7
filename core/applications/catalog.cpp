#include "core/applications/catalog.hpp"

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
