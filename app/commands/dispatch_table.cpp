// The 57 commands of the web UI: name, mode, handler, and the operation kind whose dispatch ticket
// the command holds.
//
// Synchronous commands run on the thread that delivers web UI requests (the shell's event loop)
// and answer before the dispatcher returns. They must never wait: not in the operation
// coordinator, not on a lock held across work, not on slow I/O.
//   - The twelve cancel commands only ask the coordinator to cancel a kind.
//   - get_app_distribution always answers "installed".
//   - get_system_maintenance_runtime and cancel_system_maintenance_execution read and change the
//     maintenance service's in-memory state; open_application_log_directory makes one request to
//     the system.
//   - execute_system_maintenance is listed here, but its service opens an operation with the
//     coordinator, which may wait behind conflicting operations. Rule: it must never block the
//     event loop waiting in the coordinator. It decodes its request in the dispatcher (a decoding
//     failure is answered at once) and runs its work on the blocking pool, answering from there.
//
// Dispatch tickets: a command whose operation kind has a cancel command holds a ticket for that
// kind from dispatch until it has answered, so that a cancel arriving before the command's
// operation has begun still takes effect.
#include "app/commands/analysis.hpp"
#include "app/commands/applications.hpp"
#include "app/commands/cleanup.hpp"
#include "app/commands/disk.hpp"
#include "app/commands/duplicate_files.hpp"
#include "app/commands/feedback.hpp"
#include "app/commands/file_icons.hpp"
#include "app/commands/file_manager.hpp"
#include "app/commands/folder_selection.hpp"
#include "app/commands/history.hpp"
#include "app/commands/large_files.hpp"
#include "app/commands/permanent_delete.hpp"
#include "app/commands/registry.hpp"
#include "app/commands/startup.hpp"
#include "app/commands/system_maintenance.hpp"
#include "app/commands/system_settings.hpp"

#include <optional>

namespace quillfern::app::commands {

namespace {

using operations::CancellableKind;
constexpr CommandMode sync = CommandMode::Synchronous;
constexpr CommandMode async = CommandMode::Asynchronous;

// Asks the coordinator to cancel the kind's operation and answers null, whether or not one ran.
// Any arguments are ignored.
template <CancellableKind Kind>
void cancel(Invocation& invocation) {
    invocation.context().operations->cancel(Kind);
    invocation.succeed("null");
}

// This build's flavour.
void get_app_distribution(Invocation& invocation) { invocation.succeed("\"installed\""); }

struct Entry {
    const char* name;
    CommandMode mode;
    void (*handler)(Invocation&);
    std::optional<CancellableKind> holds = std::nullopt;
};

const Entry entries[] = {
    // disk and history
    {"list_disks", async, disk::list_disks},
    {"get_system_disk", async, disk::get_system_disk},
    {"list_history", async, history::list_history},
    {"clear_history", async, history::clear_history},
    {"get_app_distribution", sync, get_app_distribution},
    // analysis and large files
    {"analyze_path", async, analysis::analyze_path, CancellableKind::Analysis},
    {"cancel_analysis", sync, cancel<CancellableKind::Analysis>},
    {"delete_analysis_entry_permanently", async, permanent_delete::delete_analysis_entry_permanently},
    {"open_analysis_entry", async, file_manager::open_analysis_entry},
    {"delete_files_permanently", async, large_files::delete_files_permanently},
    {"filter_directory_paths", async, folder_selection::filter_directory_paths},
    {"find_large_files", async, large_files::find_large_files, CancellableKind::LargeFiles},
    {"cancel_large_files", sync, cancel<CancellableKind::LargeFiles>},
    {"open_large_file_entry", async, file_manager::open_large_file_entry},
    // duplicate files
    {"find_duplicate_files", async, duplicate_files::find_duplicate_files, CancellableKind::DuplicateFiles},
    {"cancel_duplicate_files", sync, cancel<CancellableKind::DuplicateFiles>},
    {"get_duplicate_file_groups", async, duplicate_files::get_duplicate_file_groups},
    {"delete_duplicate_files_permanently", async, duplicate_files::delete_duplicate_files_permanently},
    {"open_duplicate_file_entry", async, duplicate_files::open_duplicate_file_entry},
    // clean-up
    {"scan_cleanup_candidates", async, cleanup::scan_cleanup_candidates, CancellableKind::CleanupScan},
    {"cancel_cleanup_scan", sync, cancel<CancellableKind::CleanupScan>},
    {"execute_cleanup", async, cleanup::execute_cleanup, CancellableKind::Cleanup},
    {"cancel_cleanup_execution", sync, cancel<CancellableKind::Cleanup>},
    {"close_cleanup_applications", async, cleanup::close_cleanup_applications},
    {"scan_windows_previous_installations_with_privileges", async,
     cleanup::scan_windows_previous_installations_with_privileges},
    // icons, inventory, uninstall and leftovers
    {"get_file_icons", async, file_icons::get_file_icons},
    {"get_application_icons", async, applications::get_application_icons},
    {"scan_application_uninstall_catalog", async, applications::scan_application_uninstall_catalog,
     CancellableKind::ApplicationScan},
    {"cancel_application_uninstall_catalog_scan", sync, cancel<CancellableKind::ApplicationScan>},
    {"close_application_uninstall_applications", async, applications::close_application_uninstall_applications},
    {"scan_application_leftovers", async, applications::scan_application_leftovers},
    {"cancel_application_leftovers", sync, cancel<CancellableKind::ApplicationLeftoverCleanup>},
    {"execute_application_leftovers", async, applications::execute_application_leftovers,
     CancellableKind::ApplicationLeftoverCleanup},
    {"prepare_application_uninstall_batch", async, applications::prepare_application_uninstall_batch},
    {"execute_application_uninstall_batch", async, applications::execute_application_uninstall_batch,
     CancellableKind::Applications},
    {"cancel_application_uninstall_execution", sync, cancel<CancellableKind::Applications>},
    // startup
    {"scan_startup_catalog", async, startup::scan_startup_catalog, CancellableKind::StartupScan},
    {"cancel_startup_catalog_scan", sync, cancel<CancellableKind::StartupScan>},
    {"prepare_startup_change", async, startup::prepare_startup_change, CancellableKind::StartupChange},
    {"execute_startup_change", async, startup::execute_startup_change, CancellableKind::StartupChange},
    {"cancel_startup_change", sync, cancel<CancellableKind::StartupChange>},
    // system settings
    {"scan_system_settings", async, system_settings::scan_system_settings, CancellableKind::SystemSettingsScan},
    {"cancel_system_settings_scan", sync, cancel<CancellableKind::SystemSettingsScan>},
    {"prepare_system_settings_change", async, system_settings::prepare_system_settings_change},
    {"execute_system_settings_change", async, system_settings::execute_system_settings_change},
    {"open_privacy_settings", async, system_settings::open_privacy_settings},
    {"open_macos_login_items_settings", async, system_settings::open_macos_login_items_settings},
    // system maintenance
    {"scan_system_maintenance", async, system_maintenance::scan_system_maintenance,
     CancellableKind::SystemMaintenanceScan},
    {"cancel_system_maintenance_scan", sync, cancel<CancellableKind::SystemMaintenanceScan>},
    {"get_system_maintenance_runtime", sync, system_maintenance::get_system_maintenance_runtime},
    {"execute_system_maintenance", sync, system_maintenance::execute_system_maintenance},  // work off the loop
    {"cancel_system_maintenance_execution", sync, system_maintenance::cancel_system_maintenance_execution},
    // file manager and logs
    {"reveal_in_file_manager", async, file_manager::reveal_in_file_manager},
    {"open_application_log_directory", sync, file_manager::open_application_log_directory},
    // feedback
    {"stage_feedback_attachment", async, feedback::stage_feedback_attachment},
    {"discard_feedback_attachments", async, feedback::discard_feedback_attachments},
    {"submit_feedback", async, feedback::submit_feedback},
};

}  // namespace

CommandRegistry standard_registry() {
    CommandRegistry registry;
    for (const Entry& entry : entries) registry.add(CommandSpec{entry.name, entry.mode, entry.handler, entry.holds});
    return registry;
}

}  // namespace quillfern::app::commands
