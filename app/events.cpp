/*
 * Checks event names and delivers payloads so that a failed emit ends in a warning and not in the
 * operation that reported it. Scan callbacks serialise their progress through emit_record, which
 * hands the JSON to emit_json, where the emitter is called.
 */
#include "app/events.hpp"

#include "app/events_json.hpp"
#include "core/shared/progress_json.hpp"

#include "core/shared/log.hpp"

#include <array>
#include <algorithm>

namespace quillfern::app::events {

bool is_known_event(std::string_view event) {
    // EventHub refuses a name missing here, so a new event needs an entry and a larger array size.
    static constexpr std::array<std::string_view, 11> known = {
        name::analysis_progress,           name::large_files_progress,
        name::duplicate_files_progress,    name::duplicate_files_groups,
        name::cleanup_scan_progress,       name::cleanup_execution_progress,
        name::application_uninstall_progress, name::application_uninstall_execution_progress,
        name::system_maintenance_job_updated, name::application_uninstall_settled, name::updater_progress,
    };
    return std::ranges::find(known, event) != known.end();
}

void log_emit_failure(std::string_view event, std::string_view error) {
    core::log::warn(log_target, "desktop_event_emit_failed event={} error={}", event, error);
}

void emit_json(EventEmitter& emitter, std::string_view event, std::string payload_json) {
    std::expected<void, std::string> outcome;
    // A thrown exception becomes an error value, so both kinds of failure reach the one log call
    // below.
    try {
        outcome = emitter.deliver(event, std::move(payload_json));
    } catch (const std::exception& error) {
        outcome = std::unexpected(std::string(error.what()));
    } catch (...) {
        outcome = std::unexpected(std::string("unknown failure of the emit facility"));
    }
    if (!outcome) log_emit_failure(event, outcome.error());
}

void ScanProgressCallback::operator()(const OperationProgress& progress) const& {
    if (emitter_) emit_record(*emitter_, event_, progress);
}

void ScanProgressCallback::operator()(const OperationProgress& progress) && {
    // Moving the handle out first leaves the callback empty before the emit; the local releases it
    // on return, and a second call emits nothing.
    auto emitter = std::move(emitter_);
    if (emitter) emit_record(*emitter, event_, progress);
}

}  // namespace quillfern::app::events
