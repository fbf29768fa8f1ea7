#pragma once
// Progress of an uninstall batch execution: the payload of "application-uninstall-execution-progress"
// and the tracker that the batch thread alone holds, which counts the recorded applications and
// sends one event per call of `emit`, each with a copy of every application recorded so far.
#include "core/applications/uninstall/results.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::applications::uninstall {

enum class ApplicationUninstallExecutionStage : std::uint8_t { Validating = 0, Uninstalling = 1, Finalizing = 2 };
enum class ApplicationUninstallCompletedStatus : std::uint8_t { Completed = 0, Cancelled = 1, Failed = 2 };

}  // namespace quillfern::core::applications::uninstall

namespace quillfern::core::shared {
template <>
struct WireNames<applications::uninstall::ApplicationUninstallExecutionStage> {
    static constexpr std::array<std::string_view, 3> names{"validating", "uninstalling", "finalizing"};
};
template <>
struct WireNames<applications::uninstall::ApplicationUninstallCompletedStatus> {
    static constexpr std::array<std::string_view, 3> names{"completed", "cancelled", "failed"};
};
}  // namespace quillfern::core::shared

namespace quillfern::core::applications::uninstall {

struct ApplicationUninstallCompletedApplication {
    std::string application_id;
    ApplicationUninstallCompletedStatus status = ApplicationUninstallCompletedStatus::Completed;
    std::uint64_t released_bytes = 0;
    bool operator==(const ApplicationUninstallCompletedApplication&) const = default;
};
constexpr auto wire_table(std::type_identity<ApplicationUninstallCompletedApplication>) {
    using R = ApplicationUninstallCompletedApplication;
    using shared::field;
    return shared::record("ApplicationUninstallCompletedApplication", field("applicationId", &R::application_id),
                          field("status", &R::status), field("releasedBytes", &R::released_bytes));
}

struct ApplicationUninstallProgress {
    ApplicationUninstallExecutionStage stage = ApplicationUninstallExecutionStage::Validating;
    std::optional<std::string> current_application_id;
    std::vector<ApplicationUninstallCompletedApplication> completed_applications;
    std::uint64_t completed_application_count = 0;
    std::uint64_t total_application_count = 0;
    std::uint64_t affected_application_count = 0;
    std::uint64_t failed_application_count = 0;
    std::uint64_t released_bytes = 0;
    std::uint64_t elapsed_ms = 0;
    // The current application's uninstaller waits for its start to be on record in the history,
    // which another program holds.
    bool waiting_for_history = false;
    bool operator==(const ApplicationUninstallProgress&) const = default;
};
constexpr auto wire_table(std::type_identity<ApplicationUninstallProgress>) {
    using R = ApplicationUninstallProgress;
    using shared::field;
    return shared::record("ApplicationUninstallProgress", field("stage", &R::stage),
                          field("currentApplicationId", &R::current_application_id),
                          field("completedApplications", &R::completed_applications),
                          field("completedApplicationCount", &R::completed_application_count),
                          field("totalApplicationCount", &R::total_application_count),
                          field("affectedApplicationCount", &R::affected_application_count),
                          field("failedApplicationCount", &R::failed_application_count),
                          field("releasedBytes", &R::released_bytes), field("elapsedMs", &R::elapsed_ms),
                          field("waitingForHistory", &R::waiting_for_history));
}

// Receives each event; a sink that cannot deliver one logs it and returns.
using UninstallProgressSink = std::function<void(const ApplicationUninstallProgress&)>;

// "cancelled" when any action is cancelled, else "failed" when a component failed, else "completed".
ApplicationUninstallCompletedStatus completed_status(const ApplicationUninstallApplicationResult& result);

class ApplicationUninstallProgressTracker {
public:
    ApplicationUninstallProgressTracker(UninstallProgressSink sink, std::uint64_t total_application_count);

    void record_completed(const ApplicationUninstallApplicationResult& result);
    void emit(ApplicationUninstallExecutionStage stage, std::optional<std::string_view> current_application_id,
              bool waiting_for_history = false) const;

private:
    UninstallProgressSink sink_;
    std::vector<ApplicationUninstallCompletedApplication> completed_;
    std::chrono::steady_clock::time_point started_;
    std::uint64_t completed_count_ = 0;
    std::uint64_t total_count_ = 0;
    std::uint64_t affected_count_ = 0;
    std::uint64_t failed_count_ = 0;
    std::uint64_t released_bytes_ = 0;
};

}  // namespace quillfern::core::applications::uninstall
