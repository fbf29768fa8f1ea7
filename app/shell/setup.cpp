/*
 * Brings the application up: storage paths and lock files, recovery of deletions an earlier run
 * left unfinished, the draft store, and last the main window's state. run_setup returns an error
 * when a data root, the storage paths or the draft store fail; other troubles are logged and the
 * start goes on. The search for staging directories that moved can take place later: run_setup
 * leaves the pending work in StartRecovery, and search_moved_staging_directories finishes it
 * there. stop_setup_work cuts that search short through one process-wide stop source.
 */
#include "app/shell/setup.hpp"

#include "app/services/feedback_drafts.hpp"
#include "core/shared/operation/lock_preparation.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/shared/log.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/storage/staging_journal.hpp"

#include <fmt/format.h>

#include <optional>
#include <set>
#include <stop_token>

namespace quillfern::app::shell {
namespace {
namespace qlog = core::log;

// One source for the process, made on first use. A requested stop cannot be taken back, so a
// search begun afterwards gets a token that is already stopped.
std::stop_source& setup_work() {
    static std::stop_source source;
    return source;
}

// Logs just when entries were left or refused; a sweep that merely restored entries or found them
// gone stays silent.
void report_abandoned(const core::storage::staging_journal::SweepOutcome& swept) {
    if (swept.left > 0 || swept.refused > 0)
        qlog::warn(shell_log_target, "deletion_journal_entries_left restored_count={} left_count={} refused_count={} gone_count={}",
                   swept.restored, swept.left, swept.refused, swept.gone);
}

}  // namespace

void stop_setup_work() { setup_work().request_stop(); }

std::stop_token setup_work_stop() { return setup_work().get_token(); }

// True means that nothing is left to search for, either because no search was pending or because
// it ran to its end. False means that there was no file system or that the search was stopped;
// `beside` and `named` are then unchanged.
bool search_moved_staging_directories(StartRecovery& recovery) {
    if (!recovery.abandoned || !recovery.abandoned->searching()) return true;
    auto files = core::filesystem::file_system();
    if (!files) return false;
    report_abandoned(recovery.abandoned->search(*files, setup_work().get_token()));
    // This check has to come before the results are used: a stopped search has not looked
    // everywhere, so its unfound paths prove nothing.
    if (recovery.abandoned->cut_short()) return false;
    // What the search put back went elsewhere than its recorded path; what it did not find is not
    // known to have gone.
    const auto& moved = recovery.abandoned->moved();
    recovery.beside.insert(recovery.beside.end(), moved.begin(), moved.end());
    // Both sides are turned into comparison keys, so that paths are matched by identity and not by
    // their raw text. Named items that the search did not find are then taken out of `named`.
    std::set<std::string> unfound;
    for (const auto& path : recovery.abandoned->unfound())
        unfound.insert(core::filesystem::path_identity::comparison_key(core::filesystem::WindowsPath(path)));
    std::erase_if(recovery.named, [&](const core::storage::staging_journal::NamedItem& item) {
        return unfound.contains(core::filesystem::path_identity::comparison_key(core::filesystem::WindowsPath(item.path)));
    });
    return true;
}

std::string setup_failure_message(std::string_view error) {
    return fmt::format("Failed to setup app: error encountered during setup hook: {}", error);
}

std::expected<void, std::string> run_setup(const SetupContext& context) {
    auto data_root = context.resolve_local_data_dir();
    if (!data_root) return std::unexpected(data_root.error());
    auto cache_root = context.resolve_local_data_dir();
    if (!cache_root) return std::unexpected(cache_root.error());
    namespace storage_paths = core::shared::storage_paths;
    auto paths = storage_paths::ApplicationStoragePaths::from_roots(*data_root, *cache_root);
    if (!paths) return std::unexpected(paths.error().diagnostic);
    // Copied out now because `paths` is moved into configure() below, while the journal steps
    // still need this directory.
    const std::filesystem::path runtime = paths->runtime();
    // The lock files are made while there is room, so that a clean-up can start on a full disk.
    if (auto prepared = core::shared::operation::prepare_process_lock_files(*paths); !prepared)
        qlog::warn(shell_log_target, "operation_lock_files_unprepared error_digest={}", qlog::error_digest(prepared.error().diagnostic));
    if (auto configured = storage_paths::configure(std::move(*paths)); !configured)
        return std::unexpected(configured.error().diagnostic);

    // What an earlier run left in a deletion staging directory when it ended abruptly goes back
    // before this run records its own, as far as it is where that run's journal left it; staging
    // directories that moved are looked for behind the start.
    namespace staging_journal = core::storage::staging_journal;
    // Without a file system the recovery is skipped and the start goes on; the fields of
    // `recovery` then stay as the caller set them.
    if (auto files = core::filesystem::file_system()) {
        // What the operations that named themselves had started to move, read before it goes back.
        if (context.recovery) context.recovery->named = staging_journal::named_items(runtime);
        auto abandoned = staging_journal::Abandoned::take(*files, runtime);
        // While a search is still pending the outcome is not final, so the report is left to
        // search_moved_staging_directories.
        if (context.recovery) {
            // Held until the records of what the journals name are written (see StartRecovery).
            if (!abandoned.searching()) report_abandoned(abandoned.outcome());
            // Read before `abandoned` is moved into the recovery on the next line. The later
            // search appends to this list.
            context.recovery->beside = abandoned.outcome().beside;
            context.recovery->abandoned.emplace(std::move(abandoned));
        } else {
            // With no StartRecovery to hold the pending work, the search runs to its end here and
            // the journals are finished at once.
            report_abandoned(abandoned.search(*files));
            abandoned.finish();
        }
    }
    if (auto journal = staging_journal::open(runtime); !journal)
        qlog::warn(shell_log_target, "deletion_journal_unavailable error_digest={}", qlog::error_digest(journal.error()));

    // The feedback drafts of this run; earlier runs' drafts are removed in the background.
    auto drafts_root = context.resolve_local_data_dir();
    if (!drafts_root) return std::unexpected(drafts_root.error());
    namespace feedback = services::feedback;
    std::optional<feedback::FeedbackDraftStore> drafts;
    // create() reports failure by throwing; it is turned into an error value here, like the other
    // failures of this function. The optional lets the store be declared outside the try block.
    try {
        drafts = feedback::FeedbackDraftStore::create(*drafts_root);
    } catch (const std::exception& error) {
        return std::unexpected(std::string(error.what()));
    }
    feedback::register_draft_store(*drafts);
    // The task gets its own copy because `drafts` ends with this function, and the lambda is
    // mutable so that the copy can be moved on. Without a background runner no clean-up is started
    // here.
    if (context.run_in_background)
        context.run_in_background([copy = *drafts]() mutable { feedback::cleanup_stale_drafts(std::move(copy)); });

    if (qlog::enabled(qlog::Level::Info))
        qlog::info(shell_log_target, "application_started version={} distribution={}", app_version, app_distribution);

    // From here on each exit returns success: a window that cannot be restored or measured is
    // logged, but does not keep the application from starting.
    auto* window = context.main_window;
    if (!window) {
        qlog::warn(shell_log_target, "window_state_restore_skipped reason=main_window_missing");
        return {};
    }
    const auto label = main_window_label;
    // A failed restore does not return, so the size check below still runs on whatever size the
    // window has.
    if (auto restored = window->restore_state(); !restored)
        qlog::warn(shell_log_target, "window_state_restore_failed label={} error={}", label, restored.error());

    const auto* config = context.main_window_config;
    if (!config) {
        qlog::warn(shell_log_target, "window_state_validation_skipped reason=main_window_config_missing");
        return {};
    }
    auto scale = window->scale_factor();
    if (!scale) {
        qlog::warn(shell_log_target, "window_state_validation_skipped reason=scale_factor_unavailable error={}",
                   scale.error());
        return {};
    }
    auto size = window->inner_size();
    if (!size) {
        qlog::warn(shell_log_target, "window_state_validation_skipped reason=window_size_unavailable error={}",
                   size.error());
        return {};
    }
    // An empty result means that there is nothing to correct. The inner size is passed together
    // with the scale factor, which is why either one missing ends the check above.
    auto recovery = minimum_size_recovery(*scale, size->first, size->second, config->min_width, config->min_height);
    if (!recovery) return {};
    qlog::warn(shell_log_target,
               "window_state_size_recovered label={} restored_width={} restored_height={} minimum_width={} "
               "minimum_height={}",
               label, recovery->restored_width, recovery->restored_height, recovery->target_width,
               recovery->target_height);
    // Centring follows the resize, so that it works with the new size; if the resize fails, the
    // window is left where it is.
    if (auto resized = window->set_size(recovery->target_width, recovery->target_height); !resized) {
        qlog::warn(shell_log_target, "window_state_size_recovery_failed label={} error={}", label, resized.error());
        return {};
    }
    if (auto centred = window->center(); !centred)
        qlog::warn(shell_log_target, "window_state_center_recovery_failed label={} error={}", label, centred.error());
    return {};
}

}  // namespace quillfern::app::shell
