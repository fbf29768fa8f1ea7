#pragma once
// The registry the default machine starts with: the keys every Windows installation has and
// this application reads, each present and empty. A Windows machine with nothing installed still
// has its Uninstall keys (in the machine's hive in both views and in the user's), the user's
// packaged-application repository, the machine's environment, disk clean-up handler and version
// keys; without them a reader would take the machine for one whose registry is unreadable. No
// application, handler or value is made up: the keys hold nothing.
#include <nlohmann/json.hpp>

#include <string_view>
#include <vector>

namespace quillfern::platform::win32::emulated {

// The standard keys, by hive ("HKEY_LOCAL_MACHINE", "HKEY_CURRENT_USER") and path.
struct StandardRegistryKey {
    std::string_view hive;
    std::string_view path;
};
const std::vector<StandardRegistryKey>& standard_registry_keys();

// The document's "registry" section holding exactly those keys, empty.
nlohmann::json default_registry_section();

}  // namespace quillfern::platform::win32::emulated
