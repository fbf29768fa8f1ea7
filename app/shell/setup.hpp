#pragma once
// The set-up hook: runs once on the main thread when the event loop is first ready, after the main
// window was created hidden. It configures the storage directories, puts back what an earlier run left
// in deletion staging directories and starts this run's deletion journal, creates and registers the
// feedback draft store and starts the removal of stale drafts, logs the start, and restores the main window.
// Storage failures fail it (the process ends); window steps only log.
#include "app/shell/identity.hpp"
#include "app/shell/window_state.hpp"
#include "core/storage/staging_journal.hpp"

#include <expected>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

namespace quillfern::app::shell {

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
    // Receives, when given, the items of named operations that the deletion journals of ended runs
    // list (read before those journals are put back), for the settling of their records.
    std::vector<core::storage::staging_journal::NamedItem>* interrupted_deletion_items = nullptr;
};

std::expected<void, std::string> run_setup(const SetupContext& context);

// The fatal message of a failed hook: "Failed to setup app: error encountered during setup hook: <error>".
std::string setup_failure_message(std::string_view error);

}  // namespace quillfern::app::shell
