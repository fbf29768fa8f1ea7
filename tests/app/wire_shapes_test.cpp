// The wire shapes of every command's arguments and of the command results that have field tables,
// as the web UI's types and calls must match them. The description is kept in ui/src/services/wireShapes.json, which a UI unit test checks the
// TypeScript types against; this test fails when a table and that file disagree. After changing a
// table, run it with QUILLFERN_UPDATE_WIRE_SHAPES=1 to rewrite the file, then update the UI types.
#include "app/commands/analysis.hpp"
#include "app/commands/applications.hpp"
#include "app/commands/cleanup.hpp"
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
#include "core/applications/process_control.hpp"
#include "core/applications/uninstall/close.hpp"
#include "core/history/record_json.hpp"
#include "core/maintenance/records.hpp"
#include "core/shared/progress.hpp"
#include "core/shared/record_codec.hpp"
#include "core/storage/analysis/service.hpp"
#include "core/storage/duplicates/models.hpp"
#include "core/storage/index/scan_results.hpp"
#include "core/storage/permanent_delete_result.hpp"
#include "core/startup/change_records.hpp"
#include "core/startup/records.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <iostream>
#include <set>
#include <sstream>

namespace wire_shapes_test {

namespace {

namespace codec = quillfern::core::shared::record_codec;
using codec::Json;
namespace storage = quillfern::core::storage;
namespace history = quillfern::core::history;
namespace commands = quillfern::app::commands;

// The commands that take no arguments (any they are sent are ignored).
const std::set<std::string, std::less<>> without_arguments = {
    "list_disks", "get_system_disk", "clear_history", "get_app_distribution", "cancel_analysis",
    "cancel_large_files", "cancel_duplicate_files", "cancel_cleanup_scan", "cancel_cleanup_execution",
    "scan_windows_previous_installations_with_privileges", "scan_application_uninstall_catalog",
    "cancel_application_uninstall_catalog_scan", "scan_application_leftovers", "cancel_application_leftovers",
    "cancel_application_uninstall_execution", "scan_startup_catalog", "cancel_startup_catalog_scan",
    "cancel_startup_change", "scan_system_settings", "cancel_system_settings_scan", "open_macos_login_items_settings",
    "scan_system_maintenance", "cancel_system_maintenance_scan", "get_system_maintenance_runtime",
    "open_application_log_directory", "stage_feedback_attachment",
};

// The argument record each command decodes its request with.
Json argument_shapes() {
    auto shapes = Json::object();
    // The record type travels as an empty type_identity value, so the compiler deduces Args from
    // the argument and the call needs no explicit operator()<Args>. No Args object is ever built,
    // so a record needs no default constructor to be listed here.
    auto add = [&]<typename Args>(std::string_view command, std::type_identity<Args>) {
        // The shape is stored under the command's name, so a second add with the same name
        // replaces the first one. Keep one call per command.
        shapes[std::string(command)] = codec::wire_shape<Args>();
    };
    using std::type_identity;
    // The strings must be spelled exactly as the registry spells them, because the registry test
    // looks each registered name up here. Take an entry out together with its command, since that
    // test only asks about names still registered.
    add("analyze_path", type_identity<commands::analysis::AnalyzePathArgs>{});
    add("list_history", type_identity<commands::history::ListHistoryArgs>{});
    add("delete_analysis_entry_permanently", type_identity<commands::permanent_delete::DeleteAnalysisEntryArgs>{});
    // This record serves three commands: it is added again for open_large_file_entry and
    // open_duplicate_file_entry. A field changed in it therefore changes three entries of the
    // description, and the UI calls for all three have to follow.
    add("open_analysis_entry", type_identity<commands::file_manager::ScanEntryArgs>{});
    add("delete_files_permanently", type_identity<commands::large_files::DeleteFilesPermanentlyArgs>{});
    add("filter_directory_paths", type_identity<commands::folder_selection::FilterDirectoryPathsArgs>{});
    add("find_large_files", type_identity<commands::large_files::FindLargeFilesArgs>{});
    add("open_large_file_entry", type_identity<commands::file_manager::ScanEntryArgs>{});
    add("find_duplicate_files", type_identity<commands::duplicate_files::FindDuplicateFilesArgs>{});
    add("get_duplicate_file_groups", type_identity<commands::duplicate_files::GetDuplicateFileGroupsArgs>{});
    add("delete_duplicate_files_permanently", type_identity<commands::duplicate_files::DeleteDuplicateFilesArgs>{});
    add("open_duplicate_file_entry", type_identity<commands::file_manager::ScanEntryArgs>{});
    add("scan_cleanup_candidates", type_identity<commands::cleanup::ScanCleanupCandidatesArgs>{});
    add("execute_cleanup", type_identity<commands::cleanup::ExecuteCleanupArgs>{});
    add("close_cleanup_applications", type_identity<commands::cleanup::CloseCleanupApplicationsArgs>{});
    add("get_file_icons", type_identity<commands::file_icons::GetFileIconsArgs>{});
    add("get_application_icons", type_identity<commands::applications::GetApplicationIconsArgs>{});
    add("close_application_uninstall_applications",
        type_identity<commands::applications::CloseUninstallApplicationsArgs>{});
    add("execute_application_leftovers", type_identity<commands::applications::ExecuteLeftoversArgs>{});
    add("prepare_application_uninstall_batch", type_identity<commands::applications::PrepareUninstallBatchArgs>{});
    add("execute_application_uninstall_batch", type_identity<commands::applications::ExecuteUninstallBatchArgs>{});
    add("prepare_startup_change", type_identity<commands::startup::PrepareStartupChangeArgs>{});
    add("execute_startup_change", type_identity<commands::startup::ExecuteStartupChangeArgs>{});
    add("prepare_system_settings_change", type_identity<commands::system_settings::PrepareSystemSettingsChangeArgs>{});
    add("execute_system_settings_change", type_identity<commands::system_settings::ExecuteSystemSettingsChangeArgs>{});
    add("open_privacy_settings", type_identity<commands::system_settings::OpenPrivacySettingsArgs>{});
    add("execute_system_maintenance", type_identity<commands::system_maintenance::ExecuteSystemMaintenanceArgs>{});
    add("cancel_system_maintenance_execution", type_identity<commands::system_maintenance::CancelExecutionArgs>{});
    add("reveal_in_file_manager", type_identity<commands::file_manager::RevealArgs>{});
    add("discard_feedback_attachments", type_identity<commands::feedback::DiscardAttachmentsArgs>{});
    add("submit_feedback", type_identity<commands::feedback::SubmitFeedbackArgs>{});
    return shapes;
}

// The history envelope is read and written by hand; its shape is described through the record.
Json command_shapes() {
    // Each command becomes one object with up to two members, "arguments" and "result". A command
    // that only takes arguments, such as execute_cleanup, has no "result", and list_disks has only
    // a "result".
    auto commands = Json::object();
    // Kept in a named local because items() walks the object by reference, so the object must live
    // until the loop is done.
    const Json arguments = argument_shapes();
    for (const auto& [command, shape] : arguments.items()) commands[command]["arguments"] = shape;
    // Indexing by name adds "result" beside the "arguments" stored by the loop above, or creates
    // the entry when the command takes no arguments. The shape is taken by value and moved in,
    // since the wire_shape calls below pass temporaries.
    auto result = [&](std::string_view command, Json shape) { commands[std::string(command)]["result"] = std::move(shape); };
    // These results are listed by hand. The registry test looks at arguments only, so a command
    // that gains a field table for its result needs its own line here to become part of the
    // description.
    result("list_disks", codec::wire_shape<std::vector<quillfern::core::shared::progress::VolumeInfo>>());
    result("get_system_disk", codec::wire_shape<quillfern::core::shared::progress::VolumeInfo>());
    result("list_history", codec::wire_shape<std::vector<history::OperationRecord>>());
    result("analyze_path", codec::wire_shape<storage::index::AnalysisScanResult>());
    result("delete_analysis_entry_permanently", codec::wire_shape<storage::analysis::AnalysisEntryDeleteResult>());
    // The same record describes the result of delete_duplicate_files_permanently below, so a
    // change to it shows up under both commands.
    result("delete_files_permanently", codec::wire_shape<storage::permanent_delete::PermanentDeleteResult>());
    result("find_large_files", codec::wire_shape<storage::index::LargeFileScanResult>());
    result("find_duplicate_files", codec::wire_shape<storage::duplicates::DuplicateFileScanResult>());
    result("get_duplicate_file_groups", codec::wire_shape<storage::duplicates::DuplicateFileGroupPage>());
    result("delete_duplicate_files_permanently",
           codec::wire_shape<storage::permanent_delete::PermanentDeleteResult>());
    result("close_cleanup_applications",
           codec::wire_shape<quillfern::core::applications::process_control::ApplicationCloseResult>());
    namespace uninstall = quillfern::core::applications::uninstall;
    result("scan_application_uninstall_catalog", codec::wire_shape<uninstall::ApplicationUninstallCatalog>());
    result("close_application_uninstall_applications", codec::wire_shape<uninstall::ApplicationUninstallCloseResponse>());
    result("prepare_application_uninstall_batch", codec::wire_shape<uninstall::ApplicationUninstallPreparation>());
    result("execute_application_uninstall_batch", codec::wire_shape<uninstall::ApplicationUninstallBatchResult>());
    namespace maintenance = quillfern::core::maintenance;
    result("scan_system_maintenance", codec::wire_shape<maintenance::SystemMaintenanceScan>());
    // Executing and cancelling both answer with the job record, so the UI can read either reply
    // with one type. The two entries change together.
    result("execute_system_maintenance", codec::wire_shape<maintenance::SystemMaintenanceJob>());
    result("cancel_system_maintenance_execution", codec::wire_shape<maintenance::SystemMaintenanceJob>());
    result("get_system_maintenance_runtime", codec::wire_shape<maintenance::SystemMaintenanceRuntime>());
    result("scan_startup_catalog", codec::wire_shape<quillfern::core::startup::StartupCatalogSnapshot>());
    result("prepare_startup_change", codec::wire_shape<quillfern::core::startup::StartupChangePlan>());
    result("execute_startup_change", codec::wire_shape<quillfern::core::startup::StartupChangeResult>());
    return commands;
}

}  // namespace

// Walks the registered commands and demands that each be in exactly one of two places: the
// argument shapes or the set of commands without arguments. A newly registered command fails here
// until someone decides which it is.
TEST(WireShapes, EveryCommandWithArgumentsIsDescribed) {
    const Json described = argument_shapes();
    for (const auto& name : commands::standard_registry().names()) {
        // Comparing the two answers with "not equal" works as an exclusive or. For "list_disks"
        // they are false and true, which passes. A command in neither place gives false and false,
        // one in both gives true and true, and both of those fail.
        EXPECT_NE(described.contains(name), without_arguments.contains(name))
            << name << ": describe its argument record, or list it among the commands without arguments";
    }
}

// Compares the generated text with the kept file byte for byte, or rewrites the file when the
// environment variable is set. Formatting counts as much as content, so the file should be
// regenerated and not edited by hand.
TEST(WireShapes, MatchTheDescriptionTheUiIsCheckedAgainst) {
    // The indent of two and the final newline are part of the compared text. A formatter that
    // changes either one makes the test fail even though the shapes are the same.
    const std::string described = command_shapes().dump(2) + "\n";
    // Printed before the branch, so the full description is in the test output in both modes.
    std::cout << described;
    const std::string path = std::string(QUILLFERN_TEST_DATA_DIR) + "/../../ui/src/services/wireShapes.json";
    // Only the presence of the variable is tested, not its value, so setting it to 0 also rewrites
    // the file. Unset it to get the comparison back.
    if (std::getenv("QUILLFERN_UPDATE_WIRE_SHAPES")) {
        // Binary mode stops Windows from turning each "\n" into "\r\n", so the file has the same
        // bytes on whichever platform wrote it. The stream is a temporary, so it is flushed and
        // closed at the end of this statement.
        std::ofstream(path, std::ios::binary) << described;
        // An update run ends without comparing anything. Run the test once more without the
        // variable to check the file.
        return;
    }
    // Read in binary to match how it is written, so a checkout that converted the line endings to
    // "\r\n" counts as different. A missing file reads as empty text, which never equals the
    // description, and the test fails.
    std::ifstream in(path, std::ios::binary);
    std::stringstream kept;
    kept << in.rdbuf();
    EXPECT_EQ(kept.str(), described) << "rewrite " << path << " with QUILLFERN_UPDATE_WIRE_SHAPES=1 and update the UI types";
}

}  // namespace wire_shapes_test
