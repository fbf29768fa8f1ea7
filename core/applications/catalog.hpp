#pragma once
// The core's snapshot of what is installed and of what runs: case-folded lookup sets built from
// the platform's inventory record and from one process snapshot, and the name-matching rules that
// the clean-up rules, the clean-up icons and the uninstaller share. Capturing them is capture.hpp's
// work; these records only hold and answer.
#include "core/applications/inventory.hpp"

#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillfern::core::applications {

using KeySet = std::unordered_set<std::string>;

// A read-only snapshot of what is installed. Every key is folded: trimmed of Unicode white space
// and lower-cased with the full Unicode mapping.
struct ApplicationInventory {
    std::vector<InstalledApplication> installed;  // the records, in received order
    std::vector<UnreadableRegistration> unreadable_registrations;
    std::string system_version;                   // operating-system version text
    // Folded identifier -> the distinct version texts (unfolded, first-seen order) of the records
    // known by it that have a version.
    std::map<std::string, std::vector<std::string>> application_versions_by_key;
    KeySet applications;  // folded identifiers and display names of every record
    KeySet tools;         // folded tool names
    std::unordered_map<std::string, ExecutableIdentity> tools_by_name;  // a later record replaces an earlier one
    KeySet file_systems;
    KeySet capabilities;
    bool applications_complete = false;
    bool tools_complete = false;
    bool file_systems_complete = false;
    bool capabilities_complete = false;
    // The snapshot comes from a successful collection, or from the cache at an equal revision.
    bool system_complete = false;

    // Every set and map empty, every flag clear, an empty version text.
    static ApplicationInventory empty() { return {}; }
    // The snapshot of a record; `system_complete` is the capture's verdict, the other four flags
    // are the record's.
    static ApplicationInventory from_installed(InstalledApplicationInventory record, bool system_complete);

    std::size_t application_count() const { return installed.size(); }

    // Whether the key of any identifier is in the set; false for an empty list.
    bool has_any_application(std::span<const std::string> identifiers) const;
    bool has_any_tool(std::span<const std::string> names) const;
    bool has_any_filesystem(std::span<const std::string> names) const;
    bool has_any_capability(std::span<const std::string> names) const;
    // The version texts recorded for the identifier's key; null when the key is absent.
    const std::vector<std::string>* application_versions(std::string_view identifier) const;
    // The identity of the first name, in the given order, recorded as a tool; names are matched
    // whole ("docker" does not find docker.exe).
    std::optional<ExecutableIdentity> find_tool(std::span<const std::string> names) const;
};

// One snapshot of the running processes.
struct ProcessNameIndex {
    KeySet keys;           // lookup keys of every process's image name
    KeySet process_paths;  // process_path_key of every process whose image path is known
    KeySet unresolved_process_name_keys;  // lookup keys of the processes whose image path is unknown
    std::size_t process_count = 0;

    // Whether any lookup key of any name is in `keys`; false for an empty list.
    bool contains_any(std::span<const std::string> names) const;
};

namespace catalog {

// An inventory key: trimmed of Unicode white space, full Unicode lower case.
std::string inventory_key(std::string_view text);
// The lookup keys of a program name or of a path to one: the part after the last "\" or "/",
// folded; then that key without ".app", or else without ".exe", where it ends so.
std::vector<std::string> name_lookup_keys(std::string_view name);
// A process image path as the index keeps it: trimmed of Unicode white space, then its comparison key
// (path_identity: names folded by the file system's case rule), the form key_is_within nests.
// C:\Program Files\App\App.EXE -> c:\program files\app\app.exe.
std::string process_path_key(std::string_view path);

// Adds one running process to the index.
void add_process(ProcessNameIndex& index, std::string_view executable_name, const std::optional<WindowsPath>& image_path);

// The names of the list, in order, that match a running process of the snapshot by lookup keys.
std::vector<std::string> collect_matching_names(const ProcessNameIndex& snapshot, std::span<const std::string> names);

// The executable's file name (as written) when it runs: its path is among the known image paths,
// or a process whose path is unknown has a name with a common lookup key.
std::optional<std::string> running_executable_name(const ProcessNameIndex& snapshot, const WindowsPath& executable);
// The folder where the application's programs are told by its names: its install location
// unless that is shared with others (a drive root, a known folder, a folder holding another
// application's); none then.
std::optional<WindowsPath> own_folder(const InstalledApplication& application);
// The running names of one application: of its executables when it lists any, else of `names`
// that match a running process whose image lies in the application's own folder (`own_folder`;
// a name alone is no program of the application's: another install of the same name is not it,
// and without a folder nothing matches) and is none of `others_programs` (programs there that
// other registrations keep); sorted ignoring ASCII case (stable), neighbours equal ignoring ASCII
// case collapsed to the first.
std::vector<std::string> collect_sorted_unique_names(const ProcessNameIndex& snapshot, std::span<const std::string> names,
                                                     std::span<const WindowsPath> executables,
                                                     const std::optional<WindowsPath>& install_folder,
                                                     std::span<const WindowsPath> others_programs = {});

// The icon lookups. Each considers the applications that have an icon path, in order; the best
// rank wins, and two applications at the best rank with different icon paths give none.
//
// By image path: an executable whose path is a running process's and whose file name shares a
// lookup key with the process name.
const InstalledApplication* find_application_for_process(const ApplicationInventory& inventory, std::string_view process_name,
                                                         const ProcessNameIndex& snapshot);
// By name: the process's lookup keys against an executable's file name (best), else against the
// display name or the install folder's name.
const InstalledApplication* find_application_by_executable(const ApplicationInventory& inventory, std::string_view process_name);
// By hint names (folded): against the primary identifier (best), an identifier, the display name.
const InstalledApplication* find_application_by_identifiers(const ApplicationInventory& inventory,
                                                            std::span<const std::string> identifiers);

}  // namespace catalog
}  // namespace quillfern::core::applications
