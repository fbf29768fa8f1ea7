/*
 * Carries out the application commands: icons, the uninstall catalogue, leftovers, and preparing
 * and executing uninstall batches. A handler decodes its arguments, if it takes any, and moves
 * them into a task on the blocking pool, which builds its services from process-wide ports, caches
 * and the operation coordinator and answers with JSON. Beside the commands runs the settling of
 * uninstall records left open: the list of running uninstallers and the catalogue scan both ask
 * for it, UninstallSettling queues it, and the web UI hears of it through the callback that
 * settle_interrupted_uninstalls installs at its start.
 */
#include "app/commands/applications.hpp"

#include "app/commands/arguments.hpp"
#include "app/commands/runtime.hpp"
#include "app/events.hpp"
#include "app/platform_ports.hpp"
#include "app/services/application_icon/resolve.hpp"
#include "app/services/application_uninstall_catalog/service.hpp"
#include "app/shell/app_dirs.hpp"
#include "core/applications/process_control_json.hpp"
#include "core/applications/uninstall/catalog_json.hpp"
#include "core/applications/uninstall/execution.hpp"
#include "core/applications/uninstall/interrupted_batch.hpp"
#include "core/applications/uninstall/preparation.hpp"
#include "core/history/service.hpp"
#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/record_codec.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/win32/machine.hpp"

#include <nlohmann/json.hpp>

#include <chrono>
#include <mutex>
#include <thread>

namespace quillfern::app::commands::applications {

namespace {

// The cache folder: the application's local data directory, then "cache" and "application-icons".
std::optional<std::filesystem::path> application_icon_cache_directory() {
    auto local = shell::local_app_data_dir();
    // A missing data directory costs only the cache: the icon command goes on and hands the empty
    // optional to resolve_icons.
    if (!local) {
        core::log::warn(log_target, "application_icon_cache_path_unavailable error={}", local.error());
        return std::nullopt;
    }
    return *local / "cache" / "application-icons";
}

namespace uninstall_catalog = services::application_uninstall_catalog;

// The catalogue service over the process's ports, coordinator, storage paths and caches.
uninstall_catalog::CatalogServices catalog_services(core::filesystem::FileSystem& files) {
    // Every command that works on the catalogue goes through here, so they all share one
    // coordinator and the same two caches. Callers keep the file system they pass in a local for
    // as long as they use the services.
    const auto& ports = platform_ports();
    return uninstall_catalog::CatalogServices{
        core::applications::uninstall::CatalogScanServices{
            ports.applications,
            core::applications::uninstall::ObservationServices{ports.files, ports.scans, files,
                                                               core::shared::storage_paths::process_storage_paths()},
            core::applications::catalog::process_inventory_cache()},
        core::shared::operation::OperationCoordinator::instance(), uninstall_catalog::process_catalog_cache()};
}

// Declared ahead because the two sides need each other: the list of running uninstallers asks for
// a settling when one ends, and a settling reads that list.
void settle_left_running_uninstalls();

// The process's running uninstallers, kept in the runtime folder from first use on, so that an
// uninstaller left running by a run that was killed still blocks its application; the end of one
// left running has its batch settled.
core::applications::uninstall::RunningUninstallers& running_uninstallers() {
    namespace uninstall = core::applications::uninstall;
    static std::once_flag kept;
    std::call_once(kept, [] {
        const auto paths = core::shared::storage_paths::configured();
        // Returning normally still uses up the once_flag, so the paths are not tried again in this
        // process; the list then works without keep_in having been called on it.
        if (!paths) {
            core::log::warn(log_target, "application_uninstall_running_list_unavailable");
            return;
        }
        const auto& ports = platform_ports();
        // The probe captures the process's application port by reference, since it is called long
        // after this function has returned. The last callback only queues a settling on the
        // blocking pool; the settling itself calls running_uninstallers(), which must not happen
        // inside this call_once.
        uninstall::process_running_uninstallers().keep_in(
            paths->get().runtime() / uninstall::running_uninstallers_file_name,
            [&applications = ports.applications](std::string_view process) { return applications.process_identity_running(process); },
            [] { settle_left_running_uninstalls(); });
    });
    return uninstall::process_running_uninstallers();
}

// The settling of uninstall records: one at a time on the blocking pool; asked for while one runs,
// it runs once more after it. A settling refused because another settling (of startup or settings
// changes) holds the operation is tried again shortly.
class UninstallSettling {
public:
    // Until this is called, tell() does nothing. The callback is later run on a pool thread or on
    // the thread that called settle_interrupted_uninstalls, so it must cope with either.
    void set_emit(SettledEmit emit) {
        std::lock_guard lock(mutex_);
        emit_ = std::move(emit);
    }

    void request() {
        {
            std::lock_guard lock(mutex_);
            // pending_ is set even when a run is under way, and that run picks it up. Three
            // requests made during one pass therefore lead to a single further pass, not three.
            pending_ = true;
            if (running_) return;
            running_ = true;
        }
        commands::runtime::spawn_blocking([this] { run(); });
    }

    // Tells the web UI that `settled` records (and so the applications they name) have changed.
    void tell(std::size_t settled) {
        // The callback is copied under the lock and called outside it, so an emit that is slow, or
        // that leads back to request() or set_emit(), cannot block on mutex_.
        SettledEmit emit;
        {
            std::lock_guard lock(mutex_);
            emit = emit_;
        }
        if (emit) emit(events::name::application_uninstall_settled, nlohmann::json{{"settledRecordCount", settled}}.dump());
    }

private:
    static constexpr std::chrono::milliseconds busy_retry_interval{200};
    // At most 150 waits of 200 ms, so a pass gives up after about 30 seconds of finding the
    // operation busy.
    static constexpr int busy_retry_limit = 150;

    void run() {
        for (;;) {
            {
                std::lock_guard lock(mutex_);
                // The check of pending_ and the clearing of running_ share one lock with
                // request(). If they were split, a request landing in between would see running_
                // still true, start nothing, and be lost.
                if (!pending_) {
                    running_ = false;
                    return;
                }
                // Cleared before the pass, not after, so that a request arriving while records are
                // being read counts as new work.
                pending_ = false;
            }
            settle_once();
        }
    }

    // Makes one pass, retrying only while the operation is busy. The wait holds a thread of the
    // blocking pool but not mutex_, so request() and tell() stay quick meanwhile.
    void settle_once() {
        namespace uninstall = core::applications::uninstall;
        const auto files = platform::win32::files();
        const auto catalog = catalog_services(*files);
        for (int attempt = 0;; ++attempt) {
            auto settled = uninstall::settle_interrupted_batches(
                core::history::history_store(), catalog.coordinator,
                [&catalog](const uninstall::CatalogScanRequest& request) { return uninstall::scan_catalog(catalog.scan, request); },
                &running_uninstallers());
            if (!settled) {
                // With attempt counted from 0, the last try is the one numbered 150. Any other
                // error ends the pass at once and nothing is told; the next request() starts
                // afresh.
                if (settled.error().code != core::shared::CoreErrorCode::OperationBusy || attempt >= busy_retry_limit) return;
                std::this_thread::sleep_for(busy_retry_interval);
                continue;
            }
            // A pass that changed no record sends no event, which spares the web UI a needless
            // refresh.
            if (*settled != 0) tell(*settled);
            return;
        }
    }

    std::mutex mutex_;
    bool running_ = false;
    bool pending_ = false;
    SettledEmit emit_;
};

UninstallSettling& uninstall_settling() {
    // Never destroyed: pool tasks hold a plain pointer to it and may still be running while the
    // process ends.
    static auto* const settling = new UninstallSettling();
    return *settling;
}

void settle_left_running_uninstalls() { uninstall_settling().request(); }

}  // namespace

std::string serialize_application_icons(const std::vector<services::application_icon::ApplicationIcon>& icons) {
    nlohmann::ordered_json answer = nlohmann::ordered_json::array();
    // Since answer is an array, the two pairs become one object with path first, not a member of
    // answer. No icons gives an empty array.
    for (const auto& icon : icons) answer.push_back({{"path", icon.path}, {"dataUrl", icon.data_url}});
    // The strict handler throws on text that is not valid UTF-8, so callers must be ready for an
    // exception.
    return answer.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::strict);
}

void get_application_icons(Invocation& invocation) {
    auto args = decode_arguments<GetApplicationIconsArgs>(invocation);
    if (!args) return;
    namespace application_icon = services::application_icon;
    // Capped for the log line only; the whole list of paths is handed to resolve_icons.
    const std::size_t requested = std::min(args->paths.size(), application_icon::path_limit);
    auto directory = application_icon_cache_directory();
    const auto started = std::chrono::steady_clock::now();
    // The work and the answer are two callbacks: the first owns the paths and the cache folder,
    // the second owns the invocation and answers it exactly once, by fail, reject or succeed.
    error::run_blocking(
        invocation.command(),
        [paths = std::move(args->paths), directory = std::move(directory)]() -> error::CommandResult<application_icon::ApplicationIconResolution> {
            return application_icon::resolve_icons(*platform::win32::files(), paths, directory);
        },
        [invocation = std::move(invocation), requested, started](error::CommandResult<application_icon::ApplicationIconResolution> outcome) mutable {
            if (!outcome) {
                invocation.fail(std::move(outcome.error()));
                return;
            }
            const auto elapsed = core::shared::elapsed_ms(started);
            core::log::info(log_target, "application_icons_loaded requested={} resolved={} cache_hits={} decoded={} elapsed_ms={}", requested,
                            outcome->icons.size(), outcome->cache_hits, outcome->decoded, elapsed);
            std::string body;
            try {
                body = serialize_application_icons(outcome->icons);
            } catch (const std::exception& failure) {
                // Icons that cannot be written as JSON end in a plain-text rejection, not in a
                // command error.
                invocation.reject(failure.what());
                return;
            }
            invocation.succeed(std::move(body));
        });
}

void scan_application_uninstall_catalog(Invocation& invocation) {
    events::ScanProgressCallback progress(invocation.context().events, events::name::application_uninstall_progress);
    answer_blocking(invocation, [progress = std::move(progress)]() mutable -> core::shared::Result<nlohmann::ordered_json> {
        // The callback (and the application handle it holds) lives as long as the scan.
        const auto files = platform::win32::files();
        auto catalog = uninstall_catalog::scan_and_store(
            catalog_services(*files), [&progress](const core::shared::progress::OperationProgress& payload) { progress(payload); });
        if (!catalog) return std::unexpected(std::move(catalog.error()));
        // An application whose uninstaller a killed run left unconfirmed is settled again from the
        // list as it now is.
        if (running_uninstallers().any_unconfirmed()) settle_left_running_uninstalls();
        return core::applications::uninstall::to_json(*catalog);
    });
}

void close_application_uninstall_applications(Invocation& invocation) {
    auto args = decode_arguments<CloseUninstallApplicationsArgs>(invocation);
    if (!args) return;
    answer_blocking(invocation, [args = std::move(*args)]() -> core::shared::Result<nlohmann::ordered_json> {
        const auto files = platform::win32::files();
        // The revision goes along with the request, so the service can tell which catalogue the
        // user's choice was made from.
        auto response = uninstall_catalog::close_applications(catalog_services(*files), args.request, args.catalog_revision);
        if (!response) return std::unexpected(std::move(response.error()));
        return core::shared::record_codec::write(*response);
    });
}

namespace {

// Uses the same coordinator and inventory cache as the catalogue services, so leftovers and
// uninstalls meet in one place for both.
core::applications::leftovers::LeftoverServices leftover_services() {
    return {core::shared::operation::OperationCoordinator::instance(), platform_ports().applications,
            core::applications::catalog::process_inventory_cache()};
}

}  // namespace

void scan_application_leftovers(Invocation& invocation) {
    answer_blocking(invocation, []() -> core::shared::Result<nlohmann::ordered_json> {
        auto scanned = core::applications::leftovers::scan_command(leftover_services());
        if (!scanned) return std::unexpected(std::move(scanned.error()));
        return core::shared::record_codec::write(*scanned);
    });
}

void execute_application_leftovers(Invocation& invocation) {
    auto args = decode_arguments<ExecuteLeftoversArgs>(invocation);
    if (!args) return;
    answer_blocking(invocation, [args = std::move(*args)]() mutable -> core::shared::Result<nlohmann::ordered_json> {
        // The reviewed items are moved out of the captured arguments, which is why the lambda is
        // mutable and can do its work only once.
        auto executed = core::applications::leftovers::execute_reviewed(leftover_services(), std::move(args.reviewed_items),
                                                                        args.dry_run, args.deep_cleanup_operation_id);
        if (!executed) return std::unexpected(std::move(executed.error()));
        return core::shared::record_codec::write(*executed);
    });
}

core::shared::Result<core::applications::uninstall::ApplicationUninstallPreparation> prepare_from_cached_catalog(
    const std::vector<ApplicationUninstallBatchSelection>& selections, std::string_view catalog_revision) {
    const auto files = platform::win32::files();
    const auto services = catalog_services(*files);
    namespace uninstall = core::applications::uninstall;
    // A catalogue cached under the caller's revision is used as it stands. Without one, the batch
    // is prepared by the rescanning variant, which takes the scan services instead of a catalogue.
    // Both get the running uninstallers, so an application whose uninstaller is still at work is
    // taken into account either way.
    if (auto cached = services.cache.cached(catalog_revision)) {
        core::log::info(log_target, "application_uninstall_prepare_catalog_cache_hit");
        return uninstall::prepare_batch(services.coordinator, services.scan.applications, selections, *cached,
                                        &running_uninstallers());
    }
    core::log::info(log_target, "application_uninstall_prepare_catalog_cache_miss");
    return uninstall::prepare_batch_rescanning(services.coordinator, services.scan, selections, &running_uninstallers());
}

void prepare_application_uninstall_batch(Invocation& invocation) {
    auto args = decode_arguments<PrepareUninstallBatchArgs>(invocation);
    if (!args) return;
    // Copied because the task does not capture the invocation, yet needs the command's name to
    // build its own error.
    const std::string operation(invocation.command());
    // Returns a command error rather than a core error, unlike its neighbours, so that a reason
    // can be added to the details for the screen.
    answer_blocking(invocation, [args = std::move(*args), operation]() -> error::CommandResult<nlohmann::ordered_json> {
        namespace uninstall = core::applications::uninstall;
        auto prepared = prepare_from_cached_catalog(args.selections, args.catalog_revision);
        if (!prepared) {
            // A batch with nothing to uninstall: the screen says so.
            const std::string_view failure = prepared.error().diagnostic;
            // Both flags must be worked out before the error is moved below, as failure is only a
            // view into its diagnostic. The match is on the exact message constants, so a reworded
            // copy of a message would lose its reason.
            const bool nothing = failure == uninstall::no_applications_message || failure == uninstall::no_components_message;
            const bool too_many = failure == uninstall::too_many_applications_message;
            auto refused = error::core_error_to_command_error(operation, std::move(prepared.error()));
            if (nothing) refused.details.insert_or_assign("reason", "nothingToUninstall");
            if (too_many) refused.details.insert_or_assign("reason", "tooManyApplications");
            return std::unexpected(std::move(refused));
        }
        return core::shared::record_codec::write(*prepared);
    });
}

void execute_application_uninstall_batch(Invocation& invocation) {
    auto args = decode_arguments<ExecuteUninstallBatchArgs>(invocation);
    if (!args) return;
    // The task and its progress sink share ownership of the emitter, so it stays alive until the
    // batch is done.
    std::shared_ptr<events::EventEmitter> emitter = invocation.context().events;
    answer_blocking(invocation, [args = std::move(*args), emitter]() -> core::shared::Result<nlohmann::ordered_json> {
        namespace uninstall = core::applications::uninstall;
        // Progress is best effort: without an emitter it is skipped, and a payload that cannot be
        // serialized is logged and dropped. The exception must not escape, or it would break into
        // execute_batch in the middle of an uninstall.
        const uninstall::UninstallProgressSink progress = [emitter](const uninstall::ApplicationUninstallProgress& payload) {
            if (!emitter) return;
            std::string json;
            try {
                json = core::shared::record_codec::write(payload).dump();
            } catch (const std::exception& failure) {
                events::log_emit_failure(events::name::application_uninstall_execution_progress, failure.what());
                return;
            }
            events::emit_json(*emitter, events::name::application_uninstall_execution_progress, std::move(json));
        };
        const auto files = platform::win32::files();
        const auto catalog = catalog_services(*files);
        const auto& ports = platform_ports();
        // The scan callback borrows catalog, and catalog is built over files, so both locals must
        // stay declared ahead of the services and outlive execute_batch, which returns its result
        // here.
        const uninstall::UninstallExecutionServices services{
            catalog.coordinator,
            ports.applications,
            uninstall::windows::runner_over_process_port(ports.applications),
            [&catalog](const uninstall::CatalogScanRequest& request) { return uninstall::scan_catalog(catalog.scan, request); },
            core::history::history_store(),
            {},
            &running_uninstallers(),
            uninstall::windows::probe_over_process_port(ports.applications)};
        auto result = uninstall::execute_batch(services, args.plan, args.dry_run, args.authorization_prompt, progress);
        if (!result) return std::unexpected(std::move(result.error()));
        return core::shared::record_codec::write(*result);
    });
}

// Makes its pass on the calling thread, under the settling it is given, rather than through the
// queue of UninstallSettling. Later passes are queued.
void settle_interrupted_uninstalls(const core::history::InterruptedSettling& settling, SettledEmit emit) {
    namespace uninstall = core::applications::uninstall;
    // Installed first, because the call of running_uninstallers() below may already set off a
    // queued settling, whose tell() would otherwise find no callback and drop the event.
    uninstall_settling().set_emit(std::move(emit));
    const auto files = platform::win32::files();
    const auto catalog = catalog_services(*files);
    // The list of uninstallers an earlier run left is read first: one still running is settled once it ends.
    const auto settled = uninstall::settle_interrupted_batches(
        core::history::history_store(), settling,
        [&catalog](const uninstall::CatalogScanRequest& request) { return uninstall::scan_catalog(catalog.scan, request); },
        &running_uninstallers());
    if (settled != 0) uninstall_settling().tell(settled);
}

}  // namespace quillfern::app::commands::applications
