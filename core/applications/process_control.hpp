#pragma once
// Closing running applications: up to 64 targets, each named by an id and described by the
// executable names and image paths of its processes, closed gracefully (asked to close) or by
// force (terminated) through the platform, which waits for them to go. The result reports per
// target what was found running, how many processes were asked to close and what still runs.
// The caller owns the operation ("application_close"); this service keeps no state.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <nlohmann/json_fwd.hpp>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace quillfern::core::applications {

// How running applications are closed: a close message to their windows, or termination.
enum class ApplicationCloseMode : std::uint8_t { Graceful, Force };

}  // namespace quillfern::core::applications

namespace quillfern::core::shared {
template <>
struct WireNames<applications::ApplicationCloseMode> {
    static constexpr std::array<std::string_view, 2> names{"graceful", "force"};
};
}  // namespace quillfern::core::shared

namespace quillfern::core::shared::record_codec {
struct ReadContext;
}

namespace quillfern::core::applications {
class ApplicationPort;

// Read by hand (process_control_json.cpp): besides its name, the mode may come as a one-member map
// whose key is the name (the member's value is not read).
ApplicationCloseMode wire_read(std::type_identity<ApplicationCloseMode>, const nlohmann::ordered_json& value,
                               const shared::record_codec::ReadContext& context);
}

namespace quillfern::core::applications::process_control {

inline constexpr std::size_t max_targets = 64;
inline constexpr std::size_t max_target_id_bytes = 128;
inline constexpr std::size_t max_target_identities = 128;

struct ApplicationCloseTarget {
    std::string target_id;  // names the target in the result and the logs
    std::vector<std::string> executable_names;
    std::vector<filesystem::WindowsPath> image_paths;
    // Names match anywhere (a process a clean-up rule names), or only processes whose image lies
    // in `name_folder` (an application's own programs; without a folder no process matches).
    bool names_in_folder_only = false;
    std::optional<filesystem::WindowsPath> name_folder;
    // Programs in that folder that names never match: other applications' own.
    std::vector<filesystem::WindowsPath> others_programs;
};

enum class ApplicationCloseTargetStatus : std::uint8_t { Completed, Failed };

struct ApplicationCloseTargetResult {
    std::string target_id;
    ApplicationCloseTargetStatus status = ApplicationCloseTargetStatus::Completed;
    std::uint64_t matched_process_count = 0;
    std::uint64_t requested_process_count = 0;
    std::vector<std::string> remaining_processes;
    friend bool operator==(const ApplicationCloseTargetResult&, const ApplicationCloseTargetResult&) = default;
};

constexpr auto wire_table(std::type_identity<ApplicationCloseTargetResult>) {
    using R = ApplicationCloseTargetResult;
    using shared::field;
    return shared::record("ApplicationCloseTargetResult", field("targetId", &R::target_id), field("status", &R::status),
                          field("matchedProcessCount", &R::matched_process_count),
                          field("requestedProcessCount", &R::requested_process_count),
                          field("remainingProcesses", &R::remaining_processes));
}

struct ApplicationCloseResult {
    ApplicationCloseMode mode = ApplicationCloseMode::Graceful;
    std::uint64_t matched_process_count = 0;
    std::uint64_t requested_process_count = 0;
    std::uint64_t remaining_process_count = 0;
    std::uint64_t failed_target_count = 0;
    std::vector<ApplicationCloseTargetResult> targets;
    std::uint64_t elapsed_ms = 0;
    friend bool operator==(const ApplicationCloseResult&, const ApplicationCloseResult&) = default;
};

constexpr auto wire_table(std::type_identity<ApplicationCloseResult>) {
    using R = ApplicationCloseResult;
    using shared::field;
    return shared::record("ApplicationCloseResult", field("mode", &R::mode),
                          field("matchedProcessCount", &R::matched_process_count),
                          field("requestedProcessCount", &R::requested_process_count),
                          field("remainingProcessCount", &R::remaining_process_count),
                          field("failedTargetCount", &R::failed_target_count), field("targets", &R::targets),
                          field("elapsedMs", &R::elapsed_ms));
}

// Refuses (InvalidInput) a target count outside 1..64, a blank, over-long (over 128 bytes) or
// repeated target id, and a target with fewer than 1 or more than 128 names and paths together;
// nothing is closed then. A platform failure concerns one target only: it is "failed".
shared::Result<ApplicationCloseResult> close_applications(const core::applications::ApplicationPort& platform,
                                                          const std::vector<ApplicationCloseTarget>& targets,
                                                          ApplicationCloseMode mode);

}  // namespace quillfern::core::applications::process_control

namespace quillfern::core::shared {
template <>
struct WireNames<applications::process_control::ApplicationCloseTargetStatus> {
    static constexpr std::array<std::string_view, 2> names{"completed", "failed"};
};
}  // namespace quillfern::core::shared
