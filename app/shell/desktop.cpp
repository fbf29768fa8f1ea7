#include "app/shell/desktop.hpp"

#include "app/bridge/factory.hpp"
#include "app/commands/applications.hpp"
#include "app/commands/operation_link.hpp"
#include "app/commands/runtime.hpp"
#include "app/platform_ports.hpp"
#include "app/shell/app_dirs.hpp"
#include "app/shell/assets.hpp"
#include "app/shell/events.hpp"
#include "app/shell/facilities.hpp"
#include "app/shell/identity.hpp"
#include "app/shell/kv_store.hpp"
#include "app/shell/log_files.hpp"
#include "app/shell/loopback_host.hpp"
#include "app/shell/request_router.hpp"
#include "app/shell/setup.hpp"
#include "app/shell/single_instance.hpp"
#include "platform/helpers/stale_message_files.hpp"
#include "app/shell/updater.hpp"
#include "app/shell/window_host.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/history/service.hpp"
#include "core/settings/interrupted_change.hpp"
#include "core/startup/interrupted_change.hpp"
#include "core/storage/interrupted_deletion.hpp"
#include "core/shared/log.hpp"

#include <fmt/format.h>

#include <atomic>
#include <cerrno>
#include <charconv>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <pthread.h>
#include <set>
#include <thread>
#include <unistd.h>

namespace quillfern::app::shell {
namespace {

namespace qlog = core::log;

constexpr std::size_t context_thread_stack_bytes = 8'388'608;
constexpr int exit_failed_to_start = 101;
// How long the end of the application waits for cancelled operations and the commands' other work.
constexpr auto stop_work_limit = std::chrono::seconds(30);

int fatal(std::string_view message) {
    std::fflush(stdout);
    std::fprintf(stderr, "%.*s\n", static_cast<int>(message.size()), message.data());
    std::fflush(stderr);
    return exit_failed_to_start;
}

enum class HostKind { Window, Loopback };

std::expected<HostKind, std::string> choose_host() {
    const char* chosen = std::getenv("QUILLFERN_SHELL_HOST");
    std::string_view value = chosen ? chosen : "";
    if (value == "window") {
        if (!WindowHost::initialise_display()) return std::unexpected(std::string("no display is available for the window"));
        return HostKind::Window;
    }
    if (value == "loopback") return HostKind::Loopback;
    if (!value.empty()) return std::unexpected(std::string("QUILLFERN_SHELL_HOST must be \"window\" or \"loopback\""));
    return WindowHost::initialise_display() ? HostKind::Window : HostKind::Loopback;
}

std::expected<int, std::string> loopback_port() {
    const char* text = std::getenv("QUILLFERN_SHELL_PORT");
    if (!text || !*text) return 0;
    int port = 0;
    auto [end, ec] = std::from_chars(text, text + std::strlen(text), port);
    if (ec != std::errc{} || *end != '\0' || port < 1 || port > 65535)
        return std::unexpected(std::string("QUILLFERN_SHELL_PORT must be a port number from 1 to 65535"));
    return port;
}

// What the shell is built from: the embedded UI and the session's secret.
struct ShellContext {
    std::shared_ptr<const AssetCatalog> assets;
    std::string token;
};

// Builds the context on a thread with a large stack; the caller waits for it.
std::expected<ShellContext, std::string> build_context_on_large_stack() {
    struct Job {
        ShellContext context;
        bool failed = false;
    } job;
    pthread_attr_t attributes;
    pthread_attr_init(&attributes);
    pthread_attr_setstacksize(&attributes, context_thread_stack_bytes);
    pthread_t thread;
    int created = pthread_create(
        &thread, &attributes,
        [](void* data) -> void* {
            auto* target = static_cast<Job*>(data);
            try {
                target->context.assets = std::make_shared<const AssetCatalog>(embedded_assets());
                target->context.token = generate_session_token();
            } catch (...) {
                target->failed = true;
            }
            return nullptr;
        },
        &job);
    pthread_attr_destroy(&attributes);
    if (created != 0) return std::unexpected(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(created)));
    pthread_join(thread, nullptr);
    if (job.failed) {
        std::fputs("the generated shell context failed during creation\n", stderr);
        std::exit(exit_failed_to_start);
    }
    return std::move(job.context);
}

// The headless host has no window: the browser tab that shows the UI is the user's own.
class BrowserTabWindow final : public WindowPort {
public:
    explicit BrowserTabWindow(std::function<void()> close_application) : close_(std::move(close_application)) {}
    std::expected<void, std::string> show() override { return {}; }
    std::expected<void, std::string> minimize() override { return {}; }
    std::expected<bool, std::string> toggle_maximize() override { return false; }
    std::expected<bool, std::string> is_maximized() override { return false; }
    std::expected<void, std::string> close() override {
        close_();
        return {};
    }
    std::expected<void, std::string> start_dragging() override { return {}; }
    std::expected<std::optional<std::string>, std::string> choose_folder(const std::string&, const std::string&) override {
        return std::unexpected(std::string("folder dialog is not available without a window"));
    }

private:
    std::function<void()> close_;
};

class LoopControl final : public AppControl {
public:
    explicit LoopControl(std::function<void()> end_loop) : end_loop_(std::move(end_loop)) {}
    void request_restart() override {
        if (exit_) return;
        restart_ = true;
        end_loop_();
    }
    void request_exit() override {
        exit_ = true;
        restart_ = false;
        end_loop_();
    }
    bool restart_requested() const { return restart_ && !exit_; }

private:
    std::function<void()> end_loop_;
    std::atomic<bool> restart_{false};
    std::atomic<bool> exit_{false};
};

// SIGTERM, SIGINT and SIGHUP end the loopback host's loop.
class TerminationSignals {
public:
    explicit TerminationSignals(std::function<void()> on_signal) {
        if (::pipe2(pipe_, O_CLOEXEC) != 0) return;
        write_end() = pipe_[1];
        struct sigaction action{};
        action.sa_handler = [](int) {
            char byte = 1;
            (void)!::write(write_end(), &byte, 1);
        };
        sigemptyset(&action.sa_mask);
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
        watcher_ = std::thread([this, on_signal = std::move(on_signal)] {
            char byte;
            ssize_t n;
            do n = ::read(pipe_[0], &byte, 1);
            while (n < 0 && errno == EINTR);
            if (n == 1 && byte == 1) on_signal();
        });
    }
    ~TerminationSignals() {
        if (pipe_[1] < 0) return;
        struct sigaction action{};
        action.sa_handler = SIG_DFL;
        for (int signal : {SIGTERM, SIGINT, SIGHUP}) ::sigaction(signal, &action, nullptr);
        char byte = 0;
        (void)!::write(pipe_[1], &byte, 1);
        watcher_.join();
        ::close(pipe_[0]);
        ::close(pipe_[1]);
        write_end() = -1;
    }

private:
    static int& write_end() {
        static int fd = -1;
        return fd;
    }
    int pipe_[2] = {-1, -1};
    std::thread watcher_;
};

void on_secondary_instance(const std::function<void()>& focus_main_window) {
    qlog::info(shell_log_target, "secondary_instance_requested");
    focus_main_window();
}

// A later launch ends here: it says that the application runs already and, where the running
// instance has an address (the loopback host), prints it as the first launch did. A running instance
// that did not answer is a failed start: nothing can be reached.
int report_hand_over(const HandOver& hand_over) {
    if (hand_over.address) {
        std::printf("Quillfern is already running; it can be reached at the address below.\nQUILLFERN_URL=%s\n",
                    hand_over.address->c_str());
    } else if (hand_over.answered) {
        std::printf("Quillfern is already running; its window was brought to the front.\n");
    } else {
        std::fprintf(stderr, "Quillfern is already running, but it did not answer.\n");
    }
    std::fflush(stdout);
    std::fflush(stderr);
    return hand_over.answered ? 0 : exit_failed_to_start;
}

int restart_process(const std::vector<std::string>& arguments) {
    std::fflush(stdout);
    std::vector<char*> argv;
    for (const auto& argument : arguments) argv.push_back(const_cast<char*>(argument.c_str()));
    argv.push_back(nullptr);
    ::execv("/proc/self/exe", argv.data());
    return fatal(fmt::format("Quillfern failed to restart: {}", std::strerror(errno)));
}

// The first step of every stop request (a signal, the window's close, quit, restart): the running
// operations are cancelled as the user's Cancel cancels them, and no operation begins any more.
void cancel_operations() { commands::operations::cancel_all_operations(); }

// The end of the application once its host's loop has ended, before anything the commands use is
// taken down: the operations are cancelled and the set-up's background work asked to stop, then
// waited for (each operation completes its history record with what it did) together with the rest
// of the commands' work, for at most stop_work_limit. Work still
// running after that is left to end with the process (its records are found interrupted at the next
// start); the process then ends without destroying static objects (see main), so it cannot touch
// destroyed ones.
void finish_work() {
    cancel_operations();
    stop_setup_work();
    const auto deadline = std::chrono::steady_clock::now() + stop_work_limit;
    const bool operations_ended = commands::operations::wait_for_operations(deadline);
    const bool work_ended = commands::runtime::shut_down(deadline);
    if (!operations_ended || !work_ended)
        qlog::warn(shell_log_target, "application_stop_incomplete operations_ended={} work_ended={} limit_s={}", operations_ended,
                   work_ended, stop_work_limit.count());
}

// How one settling of interrupted records ended.
enum class SettlingPass { Written, HistoryBusy, Failed };

// Settles, under `operation`, the interrupted records that `concerned` keeps: deletions from what
// `recovery` says their journals named and the start put back, and startup and settings changes and
// uninstall batches from the machine.
SettlingPass settle_interrupted_records(const core::shared::operation::OperationGuard& operation, const StartRecovery& recovery,
                                        const std::function<bool(const core::history::OperationRecord&)>& concerned,
                                        const std::shared_ptr<ShellEvents>& events) {
    const auto& history = core::history::history_store();
    auto records = history.list_records();
    if (!records) {
        qlog::warn(shell_log_target, "interrupted_settle_failed stage=history error_digest={}",
                   qlog::error_digest(records.error().diagnostic));
        return records.error().reason == core::shared::CoreErrorReason::HistoryBusy ? SettlingPass::HistoryBusy : SettlingPass::Failed;
    }
    std::erase_if(*records, [&](const auto& record) { return !concerned(record); });
    const core::history::InterruptedSettling interrupted{operation, *records};
    if (auto files = core::filesystem::file_system())
        core::storage::interrupted_deletion::settle_interrupted_deletions(history, interrupted, recovery.named, recovery.beside,
                                                                          core::storage::interrupted_deletion::presence_on(*files));
    const auto& ports = platform_ports();
    core::startup::settle_interrupted_changes(ports.startup, history, interrupted);
    core::settings::settle_interrupted_changes(ports.settings, core::shared::storage_paths::process_storage_paths(), history,
                                               interrupted);
    commands::applications::settle_interrupted_uninstalls(
        interrupted, [events](std::string_view event, std::string payload) { events->emit(std::string(event), std::move(payload)); });
    return SettlingPass::Written;
}

// Settles the records `concerned` keeps under the settling's operation (`begun`, or one begun here,
// which waits for a change under way), and lets the operation go. While another program holds the
// history past the store's wait, the operation is let go, and the settling is made again once the
// history is free. False when the records could not be settled (a stop ends the wait).
bool settle_when_history_frees(std::optional<core::shared::operation::OperationGuard> begun, const StartRecovery& recovery,
                               const std::function<bool(const core::history::OperationRecord&)>& concerned,
                               const std::shared_ptr<ShellEvents>& events) {
    auto& coordinator = core::shared::operation::OperationCoordinator::instance();
    const std::stop_token stop = setup_work_stop();
    for (;;) {
        if (!begun) {
            auto settling = coordinator.begin(core::shared::operation::OperationKind::InterruptedRecordSettling);
            if (!settling) {
                qlog::warn(shell_log_target, "interrupted_settle_failed stage=operation error_digest={}",
                           qlog::error_digest(settling.error().diagnostic));
                return false;
            }
            begun.emplace(std::move(*settling));
        }
        const SettlingPass pass = settle_interrupted_records(*begun, recovery, concerned, events);
        if (pass == SettlingPass::Written) begun->mark_completed();
        begun.reset();
        if (pass != SettlingPass::HistoryBusy) return pass == SettlingPass::Written;
        qlog::info(shell_log_target, "interrupted_settle_waiting reason=history_busy");
        // Waits, holding nothing a change needs, until the history is free (or the application ends).
        const auto& history = core::history::history_store();
        auto free = history.list_records(core::history::LockWait{std::chrono::steady_clock::time_point::max(), stop});
        if (!free && free.error().code == core::shared::CoreErrorCode::OperationCancelled) return false;
    }
}

// The operations whose records wait for the search for staging directories that moved: those that
// had started to move an item it looks for.
std::set<std::string> operations_awaiting_search(const StartRecovery& recovery) {
    std::set<std::string> operations;
    if (!recovery.abandoned || !recovery.abandoned->searching()) return operations;
    const auto key = [](const std::string& path) {
        return core::filesystem::path_identity::comparison_key(core::filesystem::WindowsPath(path));
    };
    std::set<std::string> sought;
    for (const auto& path : recovery.abandoned->sought()) sought.insert(key(path));
    for (const auto& item : recovery.named)
        if (sought.contains(key(item.path))) operations.insert(item.operation);
    return operations;
}

// What an earlier run which ended abruptly left behind, removed in the background once the
// application has started (a start that fails ends before it begins): helper message files in the
// temporary folder, and temporary files of history writes it did not finish. The records of its
// deletions, startup and settings changes and uninstall batches that it did not complete are then
// settled with what the disk and the machine show those changes did (`recovery`: what its deletions
// had started to move, from its deletion journal, and what the start put back). The settling's
// operation is begun here, before the start serves anything and before anything is read, and held
// until those records are written: a change asked for meanwhile waits for it, so the settling
// judges from the machine as the interrupted change left it. The search for staging directories
// that moved holds no operation: it runs once that operation is let go, and the records of the
// operations whose items it looks for are settled when it ends, under the operation begun again
// (an item it puts back was not deleted). The deletion journals go once every record they name is
// written; a search stopped by the end of the application leaves them, and those records, to the
// next start.
void sweep_earlier_runs_leftovers(StartRecovery recovery, std::shared_ptr<ShellEvents> events) {
    auto& coordinator = core::shared::operation::OperationCoordinator::instance();
    auto settling = coordinator.begin(core::shared::operation::OperationKind::InterruptedRecordSettling);
    std::optional<core::shared::operation::OperationGuard> begun;
    if (settling) begun.emplace(std::move(*settling));
    else
        qlog::warn(shell_log_target, "interrupted_settle_failed stage=operation error_digest={}",
                   qlog::error_digest(settling.error().diagnostic));
    commands::runtime::spawn_blocking([begun = std::make_shared<decltype(begun)>(std::move(begun)),
                                       recovery = std::make_shared<StartRecovery>(std::move(recovery)), events = std::move(events)] {
        platform::helpers::remove_stale_message_files();
        const auto& history = core::history::history_store();
        if (auto swept = history.remove_leftover_temporaries(); !swept)
            qlog::warn(shell_log_target, "history_temporary_files_sweep_failed error_digest={}",
                       qlog::error_digest(swept.error().diagnostic));
        const std::set<std::string> awaiting = operations_awaiting_search(*recovery);
        bool written = settle_when_history_frees(
            std::move(*begun), *recovery, [&](const auto& record) { return !awaiting.contains(record.operation_id); }, events);
        if (!search_moved_staging_directories(*recovery)) return;
        if (!awaiting.empty())
            written = settle_when_history_frees(
                          std::nullopt, *recovery, [&](const auto& record) { return awaiting.contains(record.operation_id); }, events) &&
                      written;
        if (written && recovery->abandoned) recovery->abandoned->finish();
    });
}

}  // namespace

int run_desktop(const std::vector<std::string>& arguments) {
    // A peer that goes away (browser tab, update server) is an error value of the write, not a signal.
    std::signal(SIGPIPE, SIG_IGN);

    // Single instance: a later launch hands over to the running one and ends here.
    std::unique_ptr<SingleInstanceGuard> guard;
    std::optional<std::string> guard_error;
    const auto local_dir = local_app_data_dir();
    if (local_dir) {
        std::error_code ec;
        SecondaryLaunch self{arguments, std::filesystem::current_path(ec).string()};
        auto acquired = SingleInstance::acquire(*local_dir / "runtime", self);
        // Without the lock nothing keeps a second instance off this profile: the start fails.
        if (!acquired) return fatal(fmt::format("Quillfern failed to start: {}", acquired.error()));
        if (!acquired->guard) return report_hand_over(acquired->hand_over);
        guard = std::move(acquired->guard);
        guard_error = std::move(acquired->unreachable);
    } else {
        guard_error = local_dir.error();
    }

    // Logging: standard output and the log folder's size-limited file.
    qlog::set_threshold(qlog::Level::Info);
    qlog::SinkRegistration stdout_log(std::make_shared<StdoutLog>());
    std::optional<qlog::SinkRegistration> file_log;
    if (auto log_dir = application_log_dir())
    {
        LogFileOptions options;
        options.folder = *log_dir;
        options.base_name = std::string(product_name);
        file_log.emplace(std::make_shared<RotatingLogFile>(std::move(options)));
    }
    if (guard_error)
        qlog::warn(shell_log_target, "single_instance_unavailable error_digest={}", qlog::error_digest(*guard_error, 12));
    // Folders and files left open to other users (by an earlier version or by hand) are closed again.
    make_application_folders_private();

    auto host_kind = choose_host();
    if (!host_kind) return fatal(fmt::format("Quillfern failed to start: {}", host_kind.error()));

    const auto roaming_dir = roaming_app_data_dir();
    auto store = std::make_shared<KeyValueStore>(roaming_dir.value_or(std::filesystem::path()));
    auto update_config = UpdaterConfig::from_environment(std::string(app_version));
    auto update_folder = application_update_folder();
    auto update_dir = application_update_dir();
    if (update_folder && update_dir) {
        update_config.system_download_folder = std::move(*update_folder);
        update_config.download_folder = std::move(*update_dir);
    }
    auto updater = std::make_shared<Updater>(std::move(update_config));
    auto bridge = bridge::make_bridge();
    auto events = std::make_shared<ShellEvents>(bridge);

    auto context = build_context_on_large_stack();
    if (!context) return fatal(context.error());

    StartRecovery recovery;
    SetupContext setup{local_app_data_dir, nullptr, &main_window_config(),
                       [](std::move_only_function<void()> job) { commands::runtime::spawn_blocking(std::move(job)); },
                       &recovery};

    if (*host_kind == HostKind::Window) {
        WindowHost host(context->assets, events, context->token,
                        roaming_dir.value_or(std::filesystem::path()) / std::string(window_state_file_name));
        auto control = std::make_shared<LoopControl>([&host] { host.quit(); });
        auto facilities = std::make_shared<ShellFacilities>(
            FacilityContext{host.window_port(), control, store, updater, events});
        host.set_router(std::make_shared<RequestRouter>(bridge, facilities, context->token));
        if (guard) guard->listen([&host](SecondaryLaunch) { on_secondary_instance([&host] { host.focus_main_window(); }); });
        auto ended = host.run([&setup, &recovery, &events](RestorableWindow* window) {
            setup.main_window = window;
            auto ready = run_setup(setup);
            if (ready) sweep_earlier_runs_leftovers(std::move(recovery), events);
            return ready;
        });
        updater->shutdown();
        if (guard) guard->stop_listening();
        finish_work();
        guard.reset();
        if (!ended) return fatal(setup_failure_message(ended.error()));
        if (control->restart_requested()) return restart_process(arguments);
        return *ended;
    }

    auto port = loopback_port();
    if (!port) return fatal(fmt::format("Quillfern failed to start: {}", port.error()));
    raise_descriptor_limit();
    tune_allocator_for_large_bodies();
    std::unique_ptr<LoopbackHost> host;
    auto end_loop = [&host, updater] {
        cancel_operations();
        updater->shutdown();
        host->stop();
    };
    auto control = std::make_shared<LoopControl>(end_loop);
    auto window = std::make_shared<BrowserTabWindow>(end_loop);
    auto facilities = std::make_shared<ShellFacilities>(FacilityContext{window, control, store, updater, events});
    auto router = std::make_shared<RequestRouter>(bridge, facilities, context->token);
    host = std::make_unique<LoopbackHost>(router, context->assets, events);
    auto bound = host->bind(*port);
    if (!bound) return fatal(fmt::format("Quillfern failed to start: {}", bound.error()));
    if (auto ready = run_setup(setup); !ready) return fatal(setup_failure_message(ready.error()));
    sweep_earlier_runs_leftovers(std::move(recovery), events);
    const std::string address = fmt::format("{}/#token={}", host->origin(), context->token);
    if (guard) {
        guard->listen(
            [](SecondaryLaunch) {
                on_secondary_instance(
                    [] { qlog::warn(shell_log_target, "single_instance_focus_failed reason=main_window_missing"); });
            },
            address);
    }
    {
        TerminationSignals signals(end_loop);
        std::printf("QUILLFERN_URL=%s\n", address.c_str());
        std::fflush(stdout);
        host->run();
    }
    // Later launches are no longer told an address nobody serves; none starts until the work has ended.
    // A second signal meanwhile ends the process at once (the signals' default action is back).
    if (guard) guard->stop_listening();
    finish_work();
    guard.reset();
    if (control->restart_requested()) {
        host.reset();
        return restart_process(arguments);
    }
    return 0;
}

}  // namespace quillfern::app::shell
