/*
 * Checks how failures from the core, the platform, the shell and background workers turn into the
 * CommandError a command answers with, and what each conversion leaves in the log. A conversion
 * does two things at once: it returns a code, details and a retryable flag, and it writes a log
 * record. That is why a test opens its ScopedCapture first and converts second. The later tests
 * show that the flag depends on the reason as well as on the code, and they feed real session
 * stores through resolve_entry_path, so that a refusal is followed from its source to its answer.
 */
#include "app/commands/error.hpp"

#include "app/commands/feedback.hpp"
#include "core/filesystem/name_rules.hpp"
#include "core/shared/log.hpp"
#include "core/storage/analysis/service.hpp"
#include "core/storage/duplicates/deletion.hpp"
#include "core/storage/large_files/service.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace error_test {

using namespace quillfern::app::commands::error;
using quillfern::core::shared::CoreError;
using quillfern::core::shared::CoreErrorCode;
using quillfern::core::shared::CoreErrorReason;
namespace qlog = quillfern::core::log;

// Seven core codes share six wire names: OperationFailed and Platform both answer operationFailed,
// and only the code= field of the log record still tells them apart. The flag belongs to a code
// that arrives without a reason; the tests below show reasons that turn it off.
TEST(CoreErrorToCommandError, MappingTable) {
    struct Case {
        CoreErrorCode code;
        const char* wire;
        bool retryable;
        // The detail text "d" shows up in the command_failed records only. A busy or cancelled
        // operation is logged at Info level without it, so the core's message is lost for those
        // two codes.
        const char* record;
        qlog::Level level;
    };
    const Case cases[] = {
        {CoreErrorCode::InvalidInput, "invalidInput", false, "command_failed operation=op code=InvalidInput error=d", qlog::Level::Error},
        {CoreErrorCode::OperationBusy, "operationBusy", true, "command_deferred operation=op reason=operation_busy", qlog::Level::Info},
        {CoreErrorCode::OperationCancelled, "operationCancelled", false, "command_cancelled operation=op", qlog::Level::Info},
        {CoreErrorCode::OperationFailed, "operationFailed", true, "command_failed operation=op code=OperationFailed error=d", qlog::Level::Error},
        {CoreErrorCode::PermissionDenied, "permissionDenied", false, "command_failed operation=op code=PermissionDenied error=d", qlog::Level::Error},
        {CoreErrorCode::Persistence, "persistenceFailed", true, "command_failed operation=op code=Persistence error=d", qlog::Level::Error},
        {CoreErrorCode::Platform, "operationFailed", true, "command_failed operation=op code=Platform error=d", qlog::Level::Error},
    };
    for (const auto& c : cases) {
        // One capture for each row keeps the count below at one. A capture shared by the loop
        // would still hold the records of earlier rows, and records[0] would be the first row's.
        qlog::ScopedCapture capture;
        auto error = core_error_to_command_error("op", CoreError::make(c.code, "d"));
        EXPECT_EQ(command_error_code_wire(error.code), c.wire);
        EXPECT_EQ(error.retryable, c.retryable);
        // The whole map is compared, so an error made without a reason must not gain a "reason"
        // key, not even an empty one.
        EXPECT_EQ(error.details, (std::map<std::string, std::string>{{"operation", "op"}}));
        auto records = capture->records();
        // ASSERT and not EXPECT, because records[0] is read next and must exist. It leaves the
        // whole test, so the rows after a failing one are not run.
        ASSERT_EQ(records.size(), 1u) << c.wire;
        EXPECT_EQ(records[0].message, c.record);
        EXPECT_EQ(records[0].level, c.level);
        EXPECT_EQ(records[0].target, "quillfern_lib::commands::error");
    }
}

TEST(CoreErrorToCommandError, ReasonAndJsonShape) {
    qlog::ScopedCapture capture;
    auto error = core_error_to_command_error(
        "find_duplicate_files",
        CoreError::make(CoreErrorCode::OperationBusy, "native analysis workers are still shutting down",
                        CoreErrorReason::ScanResourcesReleasing));
    // The answer is compared as text, which makes the key order part of the check: code, details,
    // retryable, and inside details operation before reason. The core's message about the workers
    // must not appear in it; only the reason travels to the caller.
    EXPECT_EQ(error.to_json(),
              R"({"code":"operationBusy","details":{"operation":"find_duplicate_files","reason":"scanResourcesReleasing"},"retryable":true})");
    EXPECT_EQ(capture->matching("command_deferred operation=find_duplicate_files").size(), 1u);
    // Being busy is an expected state, so the conversion may not log it as an error, whatever else
    // it writes.
    for (const auto& r : capture->records()) EXPECT_NE(r.level, qlog::Level::Error);
}

// These eight reasons are not the full set. ProtectedItem, FolderNotFound, HistoryBusy,
// ReferenceCopy, PlanUnavailable and others have their wire names checked in the tests below, so a
// new reason needs a row in one of these tables.
TEST(CoreErrorToCommandError, EveryReasonHasItsWireName) {
    const std::pair<CoreErrorReason, const char*> cases[] = {
        {CoreErrorReason::ResourceBusy, "resourceBusy"},
        {CoreErrorReason::AccessDeniedOrBusy, "accessDeniedOrBusy"},
        {CoreErrorReason::ItemChanged, "itemChanged"},
        {CoreErrorReason::ScanResourcesReleasing, "scanResourcesReleasing"},
        {CoreErrorReason::UninstallerRunning, "uninstallerRunning"},
        {CoreErrorReason::EmptySelection, "emptySelection"},
        {CoreErrorReason::RepeatedSelection, "repeatedSelection"},
        {CoreErrorReason::InvalidAuthorizationPrompt, "invalidAuthorizationPrompt"},
    };
    for (const auto& [reason, wire] : cases) {
        qlog::ScopedCapture capture;
        auto error = core_error_to_command_error("op", CoreError::make(CoreErrorCode::OperationFailed, "d", reason));
        // at() throws when the key is absent, which GoogleTest reports as a failure of this test,
        // so a reason that is dropped on the way does not pass unnoticed.
        EXPECT_EQ(error.details.at("reason"), wire);
        // The debug text has to show a reason that is set in the form Some(...). This checks
        // CoreError itself, not the conversion.
        EXPECT_NE(CoreError::make(CoreErrorCode::OperationFailed, "d", reason).debug().find("Some("), std::string::npos);
    }
}

// A reason can overrule the flag of its code. OperationFailed alone is retryable, as the mapping
// table shows, yet with ProtectedItem, EmptySelection or ItemChanged it is not. HistoryBusy leaves
// the true of OperationBusy as it is.
TEST(CoreErrorToCommandError, ARefusalTryingAgainCannotChangeIsNotRetryable) {
    struct Case {
        CoreErrorCode code;
        CoreErrorReason reason;
        const char* wire;
        bool retryable;
    };
    const Case cases[] = {
        {CoreErrorCode::OperationFailed, CoreErrorReason::ProtectedItem, "protectedItem", false},
        {CoreErrorCode::InvalidInput, CoreErrorReason::FolderNotFound, "folderNotFound", false},
        {CoreErrorCode::InvalidInput, CoreErrorReason::NotAFolder, "notAFolder", false},
        {CoreErrorCode::InvalidInput, CoreErrorReason::FolderUnreachable, "folderUnreachable", false},
        // A request that chooses nothing, one item twice, or a prompt text no dialog can show.
        {CoreErrorCode::OperationFailed, CoreErrorReason::EmptySelection, "emptySelection", false},
        {CoreErrorCode::OperationFailed, CoreErrorReason::RepeatedSelection, "repeatedSelection", false},
        {CoreErrorCode::OperationFailed, CoreErrorReason::InvalidAuthorizationPrompt, "invalidAuthorizationPrompt", false},
        // The item is not as the scan showed it: the same request meets the same change.
        {CoreErrorCode::OperationFailed, CoreErrorReason::ItemChanged, "itemChanged", false},
        // The history held by another process: asking again later can succeed.
        {CoreErrorCode::OperationBusy, CoreErrorReason::HistoryBusy, "historyBusy", true},
    };
    for (const auto& c : cases) {
        qlog::ScopedCapture capture;
        // The operation name is the same for each row, so a difference in the flag can come only
        // from the code and the reason.
        auto error = core_error_to_command_error("delete_analysis_entry_permanently", CoreError::make(c.code, "d", c.reason));
        EXPECT_EQ(error.details.at("reason"), c.wire);
        EXPECT_EQ(error.retryable, c.retryable) << c.wire;
    }
}

// A refusal that stands however often the same request comes again: a path through a link (from a
// core error or a failure text) and a copy that stays with its kept folder.
TEST(CoreErrorToCommandError, ARefusalOfTheRequestItselfIsNotRetryable) {
    // No CoreErrorReason goes with this text in the rows below, so pathContainsLink can only be
    // found from the wording of the message. The third row passes the bare text without any core
    // error and must reach the same reason.
    constexpr std::string_view link_refusal = "C:\\Data\\linked: path contains a link or reparse point";
    const struct {
        const char* name;
        // A stored function delays the conversion until the loop calls it, inside the trace and
        // the capture of its own row. A finished CommandError in the table would have been
        // converted, and logged, before either existed.
        std::function<CommandError()> convert;
        const char* reason;
    } cases[] = {
        {"a link on a scanned path",
         [&] { return core_error_to_command_error("analyze_path", CoreError::make(CoreErrorCode::OperationFailed, std::string(link_refusal))); },
         "pathContainsLink"},
        {"a link on a platform path",
         [&] { return core_error_to_command_error("find_large_files", CoreError::make(CoreErrorCode::Platform, std::string(link_refusal))); },
         "pathContainsLink"},
        {"a link in a failure text", [&] { return app_error_to_command_error("open_analysis_entry", std::string(link_refusal)); },
         "pathContainsLink"},
        {"a copy kept with its folder",
         [] {
             // Here the reason is passed explicitly and the text "kept" plays no part, unlike in
             // the rows above.
             return core_error_to_command_error(
                 "delete_duplicate_files", CoreError::make(CoreErrorCode::OperationFailed, "kept", CoreErrorReason::ReferenceCopy));
         },
         "referenceCopy"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qlog::ScopedCapture capture;
        const auto error = c.convert();
        EXPECT_EQ(error.details.at("reason"), c.reason);
        EXPECT_FALSE(error.retryable);
    }
}

// Requests that name what the application does not hold, or that can never be carried out as they
// are, answer a refusal with its reason that is not retryable: sending them again cannot help.
TEST(CommandRefusals, ARequestThatCanNeverSucceedIsRefusedWithItsReason) {
    namespace storage = quillfern::core::storage;
    // Nothing is published to this store or to the duplicates store, so id 99 is simply unknown to
    // them. An id that was never given out gets the same scanExpired answer as the row names
    // describe for one no longer held.
    const storage::analysis::AnalysisSessionStore analyses;
    storage::large_files::LargeFileSessionStore large_files;
    quillfern::core::storage::index::LargeFileScanResult scanned;
    scanned.root = R"(C:\Data)";
    // The scan has a root but no entries, so C:\Other\a is missing from a scan that does exist and
    // gives notInScan, not scanExpired. The row that asks for 99 needs publish to have handed out
    // a different id.
    const auto scan_id = large_files.publish(scanned)->scan_id;
    const storage::duplicates::DuplicateSessionStore duplicates;
    // Takes the result by value and as auto, because the stores' lookups may differ in type and
    // the error is moved out. The result must hold an error, since error() is read next; an ASSERT
    // macro cannot stop here, as it needs a function that returns void.
    const auto core_error = [](const char* operation, auto result) {
        EXPECT_FALSE(result.has_value());
        return core_error_to_command_error(operation, std::move(result.error()));
    };
    const struct {
        const char* name;
        std::function<CommandError()> convert;
        CommandErrorCode code;
        const char* reason;
    } cases[] = {
        {"an analysis the session no longer holds",
         [&] { return core_error("open_analysis_entry", storage::analysis::resolve_entry_path(analyses, 99, R"(C:\Data\a)")); },
         CommandErrorCode::InvalidInput, "scanExpired"},
        {"a large-file scan the session no longer holds",
         [&] { return core_error("open_large_file_entry", storage::large_files::resolve_entry_path(large_files, 99, R"(C:\Data\a)")); },
         CommandErrorCode::InvalidInput, "scanExpired"},
        {"a file the large-file scan does not hold",
         [&] { return core_error("open_large_file_entry", storage::large_files::resolve_entry_path(large_files, scan_id, R"(C:\Other\a)")); },
         CommandErrorCode::InvalidInput, "notInScan"},
        {"a duplicate scan the session does not hold",
         [&] { return core_error("open_duplicate_file_entry", storage::duplicates::resolve_entry_path(duplicates, 99, R"(C:\Data\a)")); },
         CommandErrorCode::InvalidInput, "scanExpired"},
        {"feedback the service refuses",
         [] { return service_error_to_command_error("submit_feedback", quillfern::app::services::feedback::FeedbackError::InvalidFeedbackSubmission); },
         CommandErrorCode::InvalidInput, "invalidFeedback"},
        {"a plan no longer held",
         [] {
             // This row and the next make their core error by hand, so they check the conversion
             // of the reason and not the service that would raise it.
             return core_error_to_command_error("execute_startup_change",
                                                CoreError::make(CoreErrorCode::InvalidInput, "gone", CoreErrorReason::PlanUnavailable));
         },
         CommandErrorCode::InvalidInput, "planUnavailable"},
        {"an execution not known",
         [] {
             return core_error_to_command_error("cancel_system_maintenance_execution",
                                                CoreError::make(CoreErrorCode::InvalidInput, "unknown", CoreErrorReason::ExecutionUnknown));
         },
         CommandErrorCode::InvalidInput, "executionUnknown"},
        {"a path that names nothing", [] { return refusal_to_command_error("reveal_in_file_manager", "gone", "itemNotFound"); },
         CommandErrorCode::InvalidInput, "itemNotFound"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        qlog::ScopedCapture capture;
        const auto error = c.convert();
        EXPECT_EQ(error.code, c.code);
        // Ends the test with a plain failure when there is no reason, before at() could throw.
        ASSERT_TRUE(error.details.contains("reason"));
        EXPECT_EQ(error.details.at("reason"), c.reason);
        EXPECT_FALSE(error.retryable);
    }
    // A name longer than Windows allows is one Windows does not allow, as one with a forbidden character.
    using quillfern::core::filesystem::WindowsPath;
    // The limit counts one name, not the whole path. "C:\Data\" has 8 characters, so the accepted
    // path with 255 letters is 263 long, and the refused one is 264; only the step from 255 to 256
    // in the last name decides.
    EXPECT_TRUE(quillfern::core::filesystem::first_forbidden_name(WindowsPath("C:\\Data\\" + std::string(256, 'n'))));
    EXPECT_FALSE(quillfern::core::filesystem::first_forbidden_name(WindowsPath("C:\\Data\\" + std::string(255, 'n'))));
    EXPECT_TRUE(quillfern::core::filesystem::first_forbidden_name(WindowsPath(R"(C:\Da|ta)")));
}

// The join conversion is the exception to this test's name: a worker that died answers
// TaskJoinFailed, with a log event of its own, though it is retryable too.
TEST(OtherConversions, AllAnswerOperationFailedRetryable) {
    qlog::ScopedCapture capture;
    // A platform error keeps OperationFailed even when its kind is AccessDenied. It does not
    // become the PermissionDenied answer, which would not be retryable.
    auto platform = other_error_to_command_error(
        "list_disks", quillfern::core::shared::PlatformError::make(
                          quillfern::core::shared::PlatformErrorKind::AccessDenied, "volumes: PermissionDenied"));
    auto app = app_error_to_command_error("reveal_in_file_manager", "failed");
    // Takes a whole std::expected instead of an error and hands one back, so a caller can wrap a
    // shell call directly. A text error becomes a CommandError; a value goes through unchanged, as
    // the last check shows with 7.
    auto shell = shell_error_to_command_error<int>("submit_feedback", std::unexpected(std::string("no log dir")));
    auto joined = join_error_to_command_error("list_disks", "panicked");
    EXPECT_EQ(platform.code, CommandErrorCode::OperationFailed);
    EXPECT_TRUE(platform.retryable);
    EXPECT_EQ(app.code, CommandErrorCode::OperationFailed);
    ASSERT_FALSE(shell.has_value());
    EXPECT_EQ(shell.error().details.at("operation"), "submit_feedback");
    EXPECT_EQ(joined.code, CommandErrorCode::TaskJoinFailed);
    EXPECT_TRUE(joined.retryable);
    // All four conversions write to the one capture, so this list also fixes their order: it must
    // follow the order of the calls above.
    EXPECT_EQ(capture->messages(), (std::vector<std::string>{
                                       "command_failed operation=list_disks error=volumes: PermissionDenied",
                                       "command_failed operation=reveal_in_file_manager error=failed",
                                       "command_failed operation=submit_feedback error=no log dir",
                                       "command_worker_join_failed operation=list_disks error=panicked"}));
    EXPECT_EQ(shell_error_to_command_error<int>("x", 7).value(), 7);
}

}  // namespace error_test
