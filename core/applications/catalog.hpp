#pragma once
// What clean-up applicability reads of the installed-applications inventory and of the running
// processes: plain snapshots keyed by trimmed, fully lower-cased names. Capturing them is the
// applications catalogue's work; these records only hold and answer.
#include <map>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace quillfern::core::applications {

using KeySet = std::unordered_set<std::string>;

// One installed application as the process and icon lookups see it.
struct InstalledApplication {
    std::string display_name;
    std::vector<std::string> identifiers;       // names and ids it is known by (any case)
    std::vector<std::string> install_locations;  // folders in Windows form
    std::vector<std::string> executable_names;  // program file names, e.g. "Code.exe"
    std::string icon_source;                    // path of the icon's source in Windows form; empty: none
};

// A read-only snapshot of what is installed. Every key is trimmed of Unicode white space and
// lower-cased with the full Unicode mapping.
struct ApplicationInventory {
    std::string system_version;                                           // operating-system version text
    std::map<std::string, std::vector<std::string>> application_versions_by_key;
    KeySet applications;
    KeySet tools;
    KeySet file_systems;
    KeySet capabilities;
    bool applications_complete = false;
    bool tools_complete = false;
    bool file_systems_complete = false;
    bool capabilities_complete = false;
    bool system_complete = false;
    std::vector<InstalledApplication> installed;

    // Every set and map empty, every flag clear, an empty version text.
    static ApplicationInventory empty() { return {}; }

    std::size_t application_count() const { return installed.size(); }

    // Whether the key of any identifier, tried in order, is in the set.
    bool has_any_application(std::span<const std::string> identifiers) const;
    bool has_any_tool(std::span<const std::string> names) const;
    bool has_any_filesystem(std::span<const std::string> names) const;
    bool has_any_capability(std::span<const std::string> names) const;
    // The version texts recorded for the identifier's key; null when the key is absent.
    const std::vector<std::string>* application_versions(std::string_view identifier) const;
};

// The process lookup keys of every running process's image name in one snapshot.
struct ProcessNameIndex {
    KeySet keys;
    std::size_t process_count = 0;
    std::vector<std::string> image_paths;  // Windows form, of the processes whose image is known
    // Whether any lookup key of any name is in the index; false for an empty list.
    bool contains_any(std::span<const std::string> names) const;
};

namespace catalog {

// An inventory key: trimmed of Unicode white space, full Unicode lower case.
std::string inventory_key(std::string_view text);
// The lookup keys of a program name or of a path to one: the part after the last "\" or "/",
// trimmed and lower-cased; then that key without ".app", then without ".exe", where it ends so.
std::vector<std::string> name_lookup_keys(std::string_view name);

// The names of the list, in order, that match a running process of the snapshot by lookup keys.
std::vector<std::string> collect_matching_names(const ProcessNameIndex& snapshot, std::span<const std::string> names);

// The installed application whose install location holds the image of a running process of that
// name; none without a match.
const InstalledApplication* find_application_for_process(const ApplicationInventory& inventory, std::string_view process_name,
                                                         const ProcessNameIndex& snapshot);
// The installed application with a program of that name (compared by lookup keys).
const InstalledApplication* find_application_by_executable(const ApplicationInventory& inventory, std::string_view process_name);
// The installed application known by one of the identifiers (compared as inventory keys).
const InstalledApplication* find_application_by_identifiers(const ApplicationInventory& inventory,
                                                            std::span<const std::string> identifiers);

}  // namespace catalog
}  // namespace quillfern::core::applications
