#pragma once
// The packaged startup-task source ("windows.packaged_startup_tasks"): the startup tasks the
// current user's packaged applications declare in their manifests, listed by an embedded Windows
// PowerShell script run through the controlled runner. The tasks' enabled state is never read, so
// a source with items is partial ("stateUnavailable"). It is not required for a complete catalogue.
#include "core/shared/port.hpp"
#include "core/startup/records.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::startup::packaged {

inline constexpr std::string_view command_id = "windows-startup-task-inventory";

// The script's record of one startup task (all ten values text).
struct StartupTaskRecord {
    std::string package_family_name;
    std::string package_name;
    std::string version;
    std::string publisher;
    std::string description;
    std::string install_location;
    std::string application_id;
    std::string task_id;
    std::string display_name;
    std::string executable;
};

// The embedded script.
std::string_view startup_task_script();

// The script's output (white space around it allowed): a JSON array of records, each an object
// with the ten keys (each once, each text; other keys ignored) or an array of ten texts.
std::expected<std::vector<StartupTaskRecord>, std::string> parse_records(std::string_view output);

// One record as an item; none when its package family name or task id is blank.
std::optional<core::startup::PlatformStartupItem> collect_items(StartupTaskRecord record);
std::vector<core::startup::PlatformStartupItem> items_from_records(std::vector<StartupTaskRecord> records);

struct QueryLimits {
    std::uint64_t max_stdout_bytes = 8'388'608;
    std::uint64_t max_stderr_bytes = 262'144;
    std::chrono::milliseconds timeout{30'000};
};

core::startup::PlatformStartupSourceReport query_startup_tasks(const core::shared::CancellationCheck& cancelled,
                                                               const QueryLimits& limits = {});

}  // namespace quillfern::platform::windows::startup::packaged
