#pragma once
// The signed-in user's packaged applications, listed by an embedded Windows PowerShell script run
// through the controlled runner, merged into the capture's records or added as entries of their
// own. A failed run never fails the capture: it logs its digest and adds nothing.
#include "core/shared/port.hpp"
#include "platform/windows/inventory/uninstall_registry.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::inventory {

// One package as the script prints it.
struct PackagedApplicationRecord {
    std::string package_family_name;
    std::string package_full_name;
    std::string name;
    std::string version;
    std::string publisher;
    std::string install_location;
    std::string executable;  // relative to the install folder; empty without an application
    std::string icon;        // relative to the install folder; empty without an application
};

struct PackagedStep {
    std::uint64_t count = 0;  // records listed, skipped ones included; 0 when the step failed
    bool complete = false;    // the script ran, exited with 0 and its output parsed
};

// The embedded inventory script, passed to powershell.exe as the text after "-Command".
std::string_view packaged_inventory_script();

// The script's whole output (trimmed) as the list; the failure text otherwise.
std::expected<std::vector<PackagedApplicationRecord>, std::string> parse_packaged_records(std::string_view output);

// The install folder joined with a relative path whose components are plain names or "." only;
// none for an empty, absolute, rooted, drive-relative path or one with "..".
std::optional<WindowsPath> join_inside(const WindowsPath& folder, std::string_view relative);

// Adds or merges the records into the map.
void apply_packaged_records(RecordsByKey& records, const std::vector<PackagedApplicationRecord>& packaged);

// Runs the script and applies its records.
PackagedStep add_packaged_applications(RecordsByKey& records, const core::shared::CancellationCheck& cancelled);

}  // namespace quillfern::platform::windows::inventory
