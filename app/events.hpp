#pragma once
// Events to the web UI: the application's event names, the emitter that the services reach through the
// application handle, the emit rule (a failed emit is logged and never fails the operation), and
// the callbacks through which long scans report progress.
#include <concepts>
#include <expected>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

namespace quillfern::core::shared::progress {
struct OperationProgress;
}

namespace quillfern::app::events {

inline constexpr std::string_view log_target = "quillfern_lib::events";

namespace name {
inline constexpr std::string_view analysis_progress = "analysis-progress";
inline constexpr std::string_view large_files_progress = "large-files-progress";
inline constexpr std::string_view duplicate_files_progress = "duplicate-files-progress";
inline constexpr std::string_view duplicate_files_groups = "duplicate-files-groups";
inline constexpr std::string_view cleanup_scan_progress = "cleanup-scan-progress";
inline constexpr std::string_view cleanup_execution_progress = "cleanup-execution-progress";
inline constexpr std::string_view application_uninstall_progress = "application-uninstall-progress";
inline constexpr std::string_view application_uninstall_execution_progress = "application-uninstall-execution-progress";
inline constexpr std::string_view system_maintenance_job_updated = "system-maintenance-job-updated";
// Uninstall records were settled from the machine after their uninstallers ended (one left running
// by a cancelled batch, or by a run that ended first): the applications and the history changed.
inline constexpr std::string_view application_uninstall_settled = "application-uninstall-settled";
// The shell's own event: progress of an update download.
inline constexpr std::string_view updater_progress = "updater-progress";
}  // namespace name

// One of the application's events, or the shell's own.
bool is_known_event(std::string_view event);

// The shell's emit facility: delivers one event (name and compact JSON payload) to every listener.
// Callable from any thread; never blocks on a listener.
class EventEmitter {
public:
    virtual ~EventEmitter() = default;
    // Empty on success, otherwise the shell's error text.
    virtual std::expected<void, std::string> deliver(std::string_view event, std::string payload_json) = 0;
};

// A payload record: serialises itself to compact JSON (keys in declared order). It may throw
// when it cannot be serialised; emit catches that.
template <typename P>
concept Payload = requires(const P& payload) {
    { payload.to_json() } -> std::convertible_to<std::string>;
};

// Emits an already serialised payload; a failure is logged ("desktop_event_emit_failed") and dropped.
void emit_json(EventEmitter& emitter, std::string_view event, std::string payload_json);

// Writes the warn record of a failed emit.
void log_emit_failure(std::string_view event, std::string_view error);

template <Payload P>
void emit(EventEmitter& emitter, std::string_view event, const P& payload) {
    std::string json;
    try {
        json = payload.to_json();
    } catch (const std::exception& error) {
        log_emit_failure(event, error.what());
        return;
    } catch (...) {
        log_emit_failure(event, "the payload could not be serialised");
        return;
    }
    emit_json(emitter, event, std::move(json));
}

// The callback a long scan receives from its command to report `OperationProgress`: each call
// emits one event of the command's fixed name with a copy of the progress given. It holds the
// application handle until it is dropped, or called as an rvalue (`std::move(callback)(progress)`),
// which emits once more and then releases it.
class ScanProgressCallback {
public:
    using OperationProgress = core::shared::progress::OperationProgress;

    ScanProgressCallback(std::shared_ptr<EventEmitter> emitter, std::string_view event)
        : emitter_(std::move(emitter)), event_(event) {}

    void operator()(const OperationProgress& progress) const&;
    void operator()(const OperationProgress& progress) &&;

    std::string_view event() const { return event_; }
    bool holds_emitter() const { return emitter_ != nullptr; }

private:
    std::shared_ptr<EventEmitter> emitter_;
    std::string event_;
};

}  // namespace quillfern::app::events
