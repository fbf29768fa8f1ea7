#pragma once
// The shared progress payload of long scans and the thread-safe reporter that builds and sends it
// at most once per 100 ms (immediate reports excepted). Also the volume record the commands return.
#include "core/shared/progress_throttle.hpp"
#include "core/shared/record_table.hpp"
#include "core/shared/wire_enum.hpp"

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::core::shared::progress {

enum class OperationStage : std::uint8_t {
    Analyzing = 0,
    ValidatingFiles = 1,
    HashingFiles = 2,
    DiscoveringApplications = 3,
    CheckingProcesses = 4,
    ValidatingApplications = 5,
    InspectingApplications = 6,
};

struct OperationProgress {
    std::uint64_t operation_id = 0;
    OperationStage current_stage = OperationStage::Analyzing;
    std::string current_path;  // display form
    std::uint64_t items_scanned = 0;
    std::uint64_t bytes_scanned = 0;
    std::uint64_t completed_steps = 0;
    std::uint64_t total_steps = 0;
    std::uint64_t found_items = 0;
    std::uint64_t found_bytes = 0;
    std::uint64_t elapsed_ms = 0;
    friend bool operator==(const OperationProgress&, const OperationProgress&) = default;
};

constexpr auto wire_table(std::type_identity<OperationProgress>) {
    using R = OperationProgress;
    return record("OperationProgress", field("operationId", &R::operation_id), field("currentStage", &R::current_stage),
                  field("currentPath", &R::current_path), field("itemsScanned", &R::items_scanned),
                  field("bytesScanned", &R::bytes_scanned), field("completedSteps", &R::completed_steps),
                  field("totalSteps", &R::total_steps), field("foundItems", &R::found_items),
                  field("foundBytes", &R::found_bytes), field("elapsedMs", &R::elapsed_ms));
}

struct VolumeInfo {
    std::string name;
    std::string mount_point;
    std::uint64_t total_bytes = 0;
    std::uint64_t available_bytes = 0;
    std::uint64_t used_bytes = 0;
    friend bool operator==(const VolumeInfo&, const VolumeInfo&) = default;
};

constexpr auto wire_table(std::type_identity<VolumeInfo>) {
    using R = VolumeInfo;
    return record("VolumeInfo", field("name", &R::name), field("mountPoint", &R::mount_point),
                  field("totalBytes", &R::total_bytes), field("availableBytes", &R::available_bytes),
                  field("usedBytes", &R::used_bytes));
}

// Called from whichever reporting thread sends; must be safe to call from several threads.
using ProgressSink = std::function<void(const OperationProgress&)>;
// Wall-clock milliseconds since the Unix epoch.
using WallClock = std::function<std::uint64_t()>;

// The system wall clock in milliseconds since the Unix epoch; 0 when it reads earlier.
std::uint64_t system_wall_clock_ms();

// Shared by reference among the threads of one operation. Counting is one or two atomic
// additions and one clock read; a payload is built (and memory allocated) only when one is sent.
class ScanProgressReporter {
public:
    ScanProgressReporter(ProgressSink sink, std::uint64_t operation_id, std::uint64_t total_steps,
                         WallClock clock = system_wall_clock_ms);
    ScanProgressReporter(const ScanProgressReporter&) = delete;
    ScanProgressReporter& operator=(const ScanProgressReporter&) = delete;

    // Counts one finished step while fewer than total_steps are done; only a counted step with
    // found bytes > 0 adds one found item and its bytes. Then a throttled report.
    void complete_step(OperationStage stage, std::string_view path, std::uint64_t found_bytes);
    void record_item(OperationStage stage, std::string_view path, std::uint64_t bytes);
    void record_items(OperationStage stage, std::string_view path, std::uint64_t item_count, std::uint64_t bytes);
    // A throttled report only.
    void report(OperationStage stage, std::string_view path);
    // Sends now and restarts the 100 ms window (end of a phase or of the scan).
    void emit_now(OperationStage stage, std::string_view path);
    // Starts the scanned counts afresh (a second attempt after a failed one); the next report
    // goes out at once.
    void reset_scan_counts();
    // Adjust the scanned counts without reporting: a provisional figure is later settled or taken
    // back. A subtraction stops at 0.
    void add_scanned(std::uint64_t items, std::uint64_t bytes);
    void subtract_scanned(std::uint64_t items, std::uint64_t bytes);

    std::uint64_t operation_id() const { return operation_id_; }
    // For an owner that learns the number of steps only after its first reports.
    void set_total_steps(std::uint64_t total_steps) { total_steps_.store(total_steps, std::memory_order_relaxed); }

    static constexpr std::uint64_t throttle_ms = 100;

private:
    void throttled(OperationStage stage, std::string_view path);
    void send(OperationStage stage, std::string_view path, std::uint64_t now_ms);

    ProgressSink sink_;
    WallClock clock_;
    std::uint64_t operation_id_;
    std::uint64_t started_at_ms_;
    std::atomic<std::uint64_t> total_steps_;
    ProgressThrottle throttle_{throttle_ms};
    std::atomic<std::uint64_t> items_scanned_{0};
    std::atomic<std::uint64_t> bytes_scanned_{0};
    std::atomic<std::uint64_t> completed_steps_{0};
    std::atomic<std::uint64_t> found_items_{0};
    std::atomic<std::uint64_t> found_bytes_{0};
};

}  // namespace quillfern::core::shared::progress

namespace quillfern::core::shared {

template <>
struct WireNames<progress::OperationStage> {
    static constexpr std::array<std::string_view, 7> names{
        "analyzing",           "validatingFiles",        "hashingFiles",           "discoveringApplications",
        "checkingProcesses",   "validatingApplications", "inspectingApplications",
    };
};

}  // namespace quillfern::core::shared
