#include "platform/win32/emulated/default_registry.hpp"

#include <string>

namespace quillfern::platform::win32::emulated {

const std::vector<StandardRegistryKey>& standard_registry_keys() {
    static const std::vector<StandardRegistryKey> keys{
        // Installed programs: 64-bit and 32-bit registrations of the machine, and the user's own.
        {"HKEY_LOCAL_MACHINE", R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Uninstall)"},
        {"HKEY_LOCAL_MACHINE", R"(SOFTWARE\WOW6432Node\Microsoft\Windows\CurrentVersion\Uninstall)"},
        {"HKEY_CURRENT_USER", R"(Software\Microsoft\Windows\CurrentVersion\Uninstall)"},
        // The user's packaged-application repository.
        {"HKEY_CURRENT_USER",
         R"(Software\Classes\Local Settings\Software\Microsoft\Windows\CurrentVersion\AppModel\Repository\Packages)"},
        // The machine's environment variables, the disk clean-up handlers and the system version.
        {"HKEY_LOCAL_MACHINE", R"(SYSTEM\CurrentControlSet\Control\Session Manager\Environment)"},
        {"HKEY_LOCAL_MACHINE", R"(SOFTWARE\Microsoft\Windows\CurrentVersion\Explorer\VolumeCaches)"},
        {"HKEY_LOCAL_MACHINE", R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion)"},
    };
    return keys;
}

nlohmann::json default_registry_section() {
    nlohmann::json section = nlohmann::json::object();
    for (const auto& key : standard_registry_keys())
        section[std::string(key.hive)]["subkeys"][std::string(key.path)] = nlohmann::json::object();
    return section;
}

}  // namespace quillfern::platform::win32::emulated
