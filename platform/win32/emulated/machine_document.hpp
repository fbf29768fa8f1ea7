#pragma once
// The emulated machine document: one JSON file (path from QUILLFERN_EMULATED_MACHINE) that
// describes the machine the emulated backend plays: its drives and, in sections of their own,
// the registry, services, scheduled tasks, installer products, packages, icons, elevation and
// injected faults. Facilities read their section and write it back through `modify`, which
// re-reads the file, applies the change and replaces the file atomically, keeping every
// section it does not touch (including ones this build does not know).
//
// A narrow header: only emulated facility sources include it.
#include "core/shared/error.hpp"

#include <nlohmann/json.hpp>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string_view>

namespace quillfern::platform::win32::emulated {

using core::shared::PlatformError;
using core::shared::PlatformResult;
using PlatformStatus = PlatformResult<void>;

inline constexpr std::string_view machine_document_variable = "QUILLFERN_EMULATED_MACHINE";

// Section names of the document. "elevation" holds {"elevated": true} for a session that runs
// elevated (parse_elevated).
namespace section {
inline constexpr std::string_view drives = "drives";
inline constexpr std::string_view known_folders = "knownFolders";
inline constexpr std::string_view faults = "faults";
inline constexpr std::string_view registry = "registry";
inline constexpr std::string_view services = "services";
inline constexpr std::string_view tasks = "tasks";
inline constexpr std::string_view installer = "installer";
inline constexpr std::string_view packages = "packages";
inline constexpr std::string_view icons = "icons";
inline constexpr std::string_view elevation = "elevation";
inline constexpr std::string_view shell = "shell";
inline constexpr std::string_view processes = "processes";
}  // namespace section

class MachineDocument {
public:
    // `path` absent: the document lives in memory only (the default machine).
    explicit MachineDocument(std::optional<std::filesystem::path> path,
                             nlohmann::json in_memory = nlohmann::json::object());

    const std::optional<std::filesystem::path>& path() const { return path_; }

    // The whole document as it is now (a missing file reads as an empty document).
    PlatformResult<nlohmann::json> read() const;
    // One top-level section; null when absent.
    PlatformResult<nlohmann::json> section(std::string_view name) const;
    // Read, change, write back atomically, under one lock.
    PlatformStatus modify(const std::function<void(nlohmann::json&)>& change);
    PlatformStatus write_section(std::string_view name, nlohmann::json value);

private:
    PlatformResult<nlohmann::json> read_locked() const;

    mutable std::mutex mutex_;
    std::optional<std::filesystem::path> path_;
    nlohmann::json memory_;
};

// Parses the document text; the top level must be an object.
PlatformResult<nlohmann::json> parse_machine_document(std::string_view text);

}  // namespace quillfern::platform::win32::emulated
