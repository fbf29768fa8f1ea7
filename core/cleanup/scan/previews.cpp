/*
 * Runs the work that a clean-up scan does beside its rule measurement: a process-table capture and
 * a cleaner preview, each on its own thread, then the matching of blocking process names to icons.
 * Each thread has a start and a collect function: the first returns a handle, the second waits on
 * it and turns a failed thread into a fallback (no snapshot, or unmeasured candidates) instead of
 * an error. The icon step uses no thread and takes finished candidates, the identifiers gathered
 * per rule and the snapshot if there is one.
 */
#include "core/cleanup/scan/previews.hpp"

#include "core/applications/capture.hpp"
#include "core/cleanup/cleaners/registry.hpp"
#include "core/cleanup/scan/root_task_measurement.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/unicode.hpp"

#include <pthread.h>

#include <algorithm>
#include <atomic>

namespace quillfern::core::cleanup::scan {

namespace {

using shared::progress::OperationStage;
using Clock = std::chrono::steady_clock;

SnapshotCapture capture_process_snapshot_timed(const core::applications::ApplicationPort& platform) {
    // Timed on the capturing thread, so the figure is the capture itself and not how long the
    // collector waited.
    const auto started = Clock::now();
    auto index = applications::process_snapshot_uncancellable(platform);
    return SnapshotCapture{std::move(index), shared::elapsed_ms(started)};
}

// The kernel keeps 15 bytes of a thread name.
constexpr const char* preview_thread_kernel_name = "qf-cleaner-prev";  // "quillfern-cleaner-preview"

}  // namespace

ProcessSnapshotSlot start_process_snapshot(const core::applications::ApplicationPort& platform) {
    // The thread borrows `platform`, which must outlive the capture. Without std::launch::async
    // the run could be deferred until the slot is collected.
    return ProcessSnapshotSlot{std::async(std::launch::async, [&platform] { return capture_process_snapshot_timed(platform); })};
}

std::optional<applications::ProcessNameIndex> collect_process_snapshot(ProcessSnapshotSlot& slot) {
    // get() leaves the future invalid, so collecting the same slot again ends here with no
    // snapshot.
    if (!slot.capture.valid()) return std::nullopt;
    SnapshotCapture capture;
    try {
        // Rethrows whatever the capture threw on its thread; a capture that merely failed arrives
        // as an error in `index` instead.
        capture = slot.capture.get();
    } catch (...) {
        log::error(log_target, "process_snapshot_worker_panicked");
        return std::nullopt;
    }
    if (!capture.index) {
        log::warn(log_target, "process_snapshot_capture_failed elapsed_ms={} error_digest={}", capture.elapsed_ms,
                  log::error_digest(capture.index.error()));
        return std::nullopt;
    }
    log::debug(log_target, "process_snapshot_capture_finished elapsed_ms={}", capture.elapsed_ms);
    return std::move(*capture.index);
}

// ---- cleaner preview --------------------------------------------------------------------------

struct CleanerPreview::State {
    std::thread thread;
    // Separate from the scan's own token, so that dropping the preview can stop this thread alone.
    std::stop_source stop;
    std::vector<CleanupCandidate> candidates;  // written by the thread before it ends
    // A plain bool is enough: it is read only after the join, which orders the thread's write
    // before the read.
    bool panicked = false;
};

// Defaulted here, where State is complete, because the unique_ptr needs the whole type to destroy
// it.
CleanerPreview::CleanerPreview() = default;
CleanerPreview::CleanerPreview(CleanerPreview&&) noexcept = default;
CleanerPreview& CleanerPreview::operator=(CleanerPreview&&) noexcept = default;

CleanerPreview spawn_cleaner_preview(CleanerPreviewInput input) {
    CleanerPreview preview;
    // Set before the thread is tried, so that collecting can tell a failed start (unmeasured
    // candidates) from a preview that was never wanted (no candidates).
    preview.started_ = true;
    preview.started_at_ = Clock::now();
    auto state = std::make_unique<CleanerPreview::State>();
    // The thread keeps this raw pointer. State stays at its heap address when the CleanerPreview
    // is moved, and it is joined before State is freed.
    auto* shared = state.get();
    try {
        state->thread = std::thread([shared, input = std::move(input)]() mutable {
            ::pthread_setname_np(::pthread_self(), preview_thread_kernel_name);
            const std::stop_token stop = shared->stop.get_token();
            auto& reporter = *input.reporter;
            try {
                // The cancel callback polls both sources: the scan's token and the stop that the
                // destructor requests.
                shared->candidates = cleaners::preview_groups(
                    *input.file_system, storage::ScanPlatform{*input.files, *input.scans}, input.inventory, input.io_roots, input.selected_volumes, input.volumes_selected,
                    [&] { return input.cancelled.stop_requested() || stop.stop_requested(); },
                    [&](const filesystem::WindowsPath& path) {
                        reporter.report(OperationStage::Analyzing, filesystem::path_identity::display_path(path));
                    },
                    [&](const filesystem::WindowsPath& path, std::uint64_t items, std::uint64_t bytes) {
                        reporter.record_items(OperationStage::Analyzing, filesystem::path_identity::display_path(path), items,
                                              bytes);
                    },
                    input.cleaner_ports);
            } catch (...) {
                // An exception leaving a thread function would end the process, so it is only
                // flagged here and logged by whoever joins.
                shared->panicked = true;
            }
        });
    } catch (const std::system_error& failure) {
        log::warn(log_target, "cleanup_cleaner_preview_failed reason=workerSpawnFailed error_digest={}",
                  log::error_digest(failure.what()));
        // The null state together with `started_` marks the failed start for the collector.
        state.reset();
    }
    preview.state_ = std::move(state);
    return preview;
}

CleanerPreviewCollected collect_cleaner_preview(CleanerPreview& preview) {
    const auto started = Clock::now();
    CleanerPreviewCollected out;
    if (!preview.started_) return out;
    // Taking the state leaves the destructor nothing to join. It also means a preview is collected
    // once: a second call would find no state and return the unmeasured candidates.
    auto state = std::move(preview.state_);
    if (!state) {
        out.candidates = cleaners::unmeasured_cleaner_candidates();
    } else {
        state->thread.join();
        if (state->panicked) {
            log::warn(log_target, "cleanup_cleaner_preview_failed reason=workerPanicked");
            out.candidates = cleaners::unmeasured_cleaner_candidates();
        } else {
            out.candidates = std::move(state->candidates);
        }
    }
    // Wall time runs from the spawn to here, wait time only from this call. Spawned at 0 ms,
    // collected at 300 and finished at 500 gives 500 and 200; had the thread finished at 100, it
    // would give 300 and about 0.
    out.wall_ms = shared::elapsed_ms(preview.started_at_);
    out.wait_ms = shared::elapsed_ms(started);
    return out;
}

CleanerPreview::~CleanerPreview() {
    // Nothing to stop after a collect, a move, a failed start or no start at all.
    if (!state_ || !state_->thread.joinable()) return;
    // Requested before the join, which would otherwise last for the whole preview.
    state_->stop.request_stop();
    state_->thread.join();
    if (state_->panicked) log::warn(log_target, "cleanup_cleaner_preview_failed reason=workerPanickedDuringCleanup");
}

// ---- application icons ------------------------------------------------------------------------

namespace {

// Appends in probe order and keeps repeats; the caller sorts and removes them.
void collect_identifiers(const rules::ApplicabilityProbe& probe, std::vector<std::string>& out) {
    switch (probe.kind) {
        case rules::ProbeKind::ApplicationInstalled: out.insert(out.end(), probe.values.begin(), probe.values.end()); break;
        case rules::ProbeKind::ApplicationVersion: out.push_back(probe.identifier); break;
        case rules::ProbeKind::AnyOf:
        case rules::ProbeKind::AllOf:
            for (const auto& item : probe.items) collect_identifiers(item, out);
            break;
        default: break;
    }
}

bool contains_ignoring_case(const std::vector<std::string>& list, std::string_view value) {
    return std::ranges::any_of(list, [&](const std::string& item) { return shared::unicode::ascii_iequals(item, value); });
}

struct IconRequest {
    std::string process_name;
    std::vector<std::string> identifiers;
};

}  // namespace

std::map<std::string, std::vector<std::string>> application_identifiers_by_rule(
    std::span<const rules::scan_plan::CompiledCleanupRule> rules) {
    std::map<std::string, std::vector<std::string>> out;
    for (const auto& rule : rules) {
        std::vector<std::string> identifiers;
        for (const auto& probe : rule.applicability) collect_identifiers(probe, identifiers);
        // Unique drops only neighbours, so spellings that differ in case must be sorted together
        // first. Being stable, the sort keeps the first spelling met: "Foo.B", "foo.a", "FOO.A"
        // becomes "foo.a", "Foo.B".
        std::ranges::stable_sort(identifiers, {}, [](const std::string& id) { return shared::unicode::ascii_lower(id); });
        auto repeated = std::ranges::unique(identifiers, [](const std::string& a, const std::string& b) {
            return shared::unicode::ascii_iequals(a, b);
        });
        identifiers.erase(repeated.begin(), repeated.end());
        // A rule without such probes still gets an entry, with an empty list.
        out[rule.id] = std::move(identifiers);
    }
    return out;
}

std::vector<CleanupApplicationIcon> resolve_application_icons(
    std::span<const CleanupCandidate> candidates, const applications::ApplicationInventory& inventory,
    const applications::ProcessNameIndex* snapshot, const std::map<std::string, std::vector<std::string>>& identifiers_by_rule) {
    // One request per process name, in the order and spelling first met. If two rules are blocked
    // by "app.exe" and "App.exe", they share one request holding the identifiers of both.
    std::vector<IconRequest> requests;
    for (const auto& candidate : candidates) {
        const auto rule_identifiers = identifiers_by_rule.find(candidate.rule_id);
        for (const auto& name : candidate.running_processes) {
            auto request = std::ranges::find_if(requests, [&](const IconRequest& r) {
                return shared::unicode::ascii_iequals(r.process_name, name);
            });
            if (request == requests.end()) {
                requests.push_back(IconRequest{name, {}});
                // The push may have moved the vector's storage, so the iterator is taken afresh.
                request = requests.end() - 1;
            }
            // The request stays even without identifiers and can still be resolved by its process
            // name.
            if (rule_identifiers == identifiers_by_rule.end()) continue;
            for (const auto& identifier : rule_identifiers->second)
                if (!contains_ignoring_case(request->identifiers, identifier)) request->identifiers.push_back(identifier);
        }
    }

    std::vector<CleanupApplicationIcon> icons;
    for (const auto& request : requests) {
        const applications::InstalledApplication* application = nullptr;
        // The lookups go from the running process to the executable name to the rules'
        // identifiers, each tried only when those before it found nothing.
        if (snapshot) application = applications::catalog::find_application_for_process(inventory, request.process_name, *snapshot);
        if (!application) application = applications::catalog::find_application_by_executable(inventory, request.process_name);
        if (!application) application = applications::catalog::find_application_by_identifiers(inventory, request.identifiers);
        // An application found without an icon path ends the search too: no further lookup is
        // tried and the name counts as unresolved.
        if (!application || !application->icon_path) continue;
        icons.push_back(CleanupApplicationIcon{request.process_name, filesystem::path_identity::display_path(*application->icon_path)});
    }
    log::debug(log_target, "cleanup_application_icons_resolved requested_process_count={} resolved_count={} unresolved_count={}",
               requests.size(), icons.size(), requests.size() - icons.size());
    return icons;
}

}  // namespace quillfern::core::cleanup::scan
