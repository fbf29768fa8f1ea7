#pragma once
// What runs beside the rule measurement of a clean-up scan, or after it: the running-process
// snapshot (its own thread, started first), the registered cleaners' previews (a thread of their
// own while the workers measure), and the icons of the applications whose processes block rules.
#include "core/applications/catalog.hpp"
#include "core/cleanup/models.hpp"
#include "core/cleanup/rules/scan_plan.hpp"
#include "core/shared/progress.hpp"

#include <chrono>
#include <cstdint>
#include <expected>
#include <future>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

namespace quillfern::core::applications {
class ApplicationPort;
}
namespace quillfern::core::filesystem {
class FilesystemPort;
}
namespace quillfern::core::storage {
class StorageScanPort;
}

namespace quillfern::core::cleanup::scan {

// ---- process snapshot -------------------------------------------------------------------------

struct SnapshotCapture {
    std::expected<applications::ProcessNameIndex, std::string> index;
    std::uint64_t elapsed_ms = 0;
};

// The handle of the snapshot thread; empty once collected. Releasing an uncollected handle waits
// for the capture (a short read of the process table) and drops its result.
struct ProcessSnapshotSlot {
    std::future<SnapshotCapture> capture;
};

// Starts the capture on a thread of its own; throws std::system_error when no thread can start.
ProcessSnapshotSlot start_process_snapshot(const core::applications::ApplicationPort& platform);
// Waits for the capture; none when the slot is empty, the capture failed or its thread failed.
std::optional<applications::ProcessNameIndex> collect_process_snapshot(ProcessSnapshotSlot& slot);

// ---- cleaner preview --------------------------------------------------------------------------

// What the preview thread gets: owned copies and the shared cancellation and progress.
struct CleanerPreviewInput {
    const core::filesystem::FilesystemPort* files = nullptr;  // borrowed: the scan outlives the thread
    const core::storage::StorageScanPort* scans = nullptr;
    filesystem::FileSystem* file_system = nullptr;  // borrowed as well
    applications::ApplicationInventory inventory;
    std::vector<filesystem::WindowsPath> io_roots;
    std::vector<std::string> selected_volumes;
    bool volumes_selected = false;
    std::stop_token cancelled;
    std::shared_ptr<shared::progress::ScanProgressReporter> reporter;
};

struct CleanerPreviewCollected {
    std::vector<CleanupCandidate> candidates;
    std::uint64_t wall_ms = 0;
    std::uint64_t wait_ms = 0;
};

class CleanerPreview;
CleanerPreview spawn_cleaner_preview(CleanerPreviewInput input);
CleanerPreviewCollected collect_cleaner_preview(CleanerPreview& preview);

class CleanerPreview {
public:
    CleanerPreview();  // never started: a scan without standard rules
    CleanerPreview(CleanerPreview&&) noexcept;
    CleanerPreview& operator=(CleanerPreview&&) noexcept;
    // Stops and waits for a preview that was not collected, discarding its candidates.
    ~CleanerPreview();

    struct State;

private:
    friend CleanerPreview spawn_cleaner_preview(CleanerPreviewInput input);
    friend CleanerPreviewCollected collect_cleaner_preview(CleanerPreview& preview);

    std::chrono::steady_clock::time_point started_at_{};
    std::unique_ptr<State> state_;
    bool started_ = false;
};

inline CleanerPreview no_cleaner_preview() { return CleanerPreview(); }
// ---- application icons ------------------------------------------------------------------------

// Per rule id, the application identifiers of its installed and version probes (also inside anyOf
// and allOf, never inside not), sorted by their ASCII lower case, without case-insensitive repeats.
std::map<std::string, std::vector<std::string>> application_identifiers_by_rule(
    std::span<const rules::scan_plan::CompiledCleanupRule> rules);

// One icon per distinct blocking process name that an installed application claims.
std::vector<CleanupApplicationIcon> resolve_application_icons(
    std::span<const CleanupCandidate> candidates, const applications::ApplicationInventory& inventory,
    const applications::ProcessNameIndex* snapshot, const std::map<std::string, std::vector<std::string>>& identifiers_by_rule);

}  // namespace quillfern::core::cleanup::scan
