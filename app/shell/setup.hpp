#pragma once
// The set-up hook: runs once on the main thread when the event loop is first ready, after the main
// window was created hidden. It configures the storage directories, puts back what an earlier run left
// in deletion staging directories (looking for the ones that moved in the background) and starts this
// run's deletion journal, creates and registers the
// feedback draft store and starts the removal of stale drafts, logs the start, and restores the main window.
// Storage failures fail it (the process ends); window steps only log.
#include "app/shell/identity.hpp"
#include "app/shell/window_state.hpp"
#include "core/storage/staging_journal.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <optional>
#include <stop_token>
#include <string>
#include <vector>

namespace quillfern::app::shell {

// What the start leaves to the settling it runs behind itself: the items of named operations that
// the deletion journals of ended runs list (read before those journals are put back), the items
// put back elsewhere than their paths (beside their names because other items had taken them, at
// the start; into the folder their staging directory moved to, by the search), and the journals
// themselves, held until the records of what they name are written. When staging directories
// moved, the search for them runs behind the records it does not concern, which are settled at
// once; the records of the operations whose items it looks for are settled when it ends (an item
// it puts back was not deleted).
struct StartRecovery {
    std::vector<core::storage::staging_journal::NamedItem> named;
    std::vector<core::storage::staging_journal::PutBackBeside> beside;
    std::optional<core::storage::staging_journal::Abandoned> abandoned;
};

struct SetupContext {
    // Resolves the application's local data directory (normally local_app_data_dir).
    std::function<std::expected<std::filesystem::path, std::string>()> resolve_local_data_dir;
    // The window labelled "main", or null when the host has none.
    RestorableWindow* main_window = nullptr;
    // The configuration of the window labelled "main", or null when there is none.
    const WindowConfig* main_window_config = nullptr;
    // Starts work on the runtime's blocking pool without waiting for it (the removal of stale feedback
    // drafts); when empty that work is not started.
    std::function<void(std::move_only_function<void()>)> run_in_background;
    // Receives, when given, what the settling behind the start is left to do (see StartRecovery);
    // without it, staging directories that moved are looked for before the hook returns.
    StartRecovery* recovery = nullptr;
};

std::expected<void, std::string> run_setup(const SetupContext& context);

// For the end of the application: the background work the hook started (the search for deletion
// staging directories that moved) ends early.
void stop_setup_work();

// Behind the start: looks for the staging directories that moved, if any, and puts back what they
// hold (bounded; stop_setup_work ends it early), adding to `recovery.beside` what it put back and
// taking out of `recovery.named` the items it could not tell gone. False when it was stopped: the
// records it concerns are left to the next start.
bool search_moved_staging_directories(StartRecovery& recovery);

// The stop request of the set-up's background work (see stop_setup_work).
std::stop_token setup_work_stop();

// The fatal message of a failed hook: "Failed to setup app: error encountered during setup hook: <error>".
std::string setup_failure_message(std::string_view error);

}  // namespace quillfern::app::shell
