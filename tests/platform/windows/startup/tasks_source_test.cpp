// The scheduled-tasks source over the emulated Task Scheduler: the folder walk with hidden tasks,
// triggers, actions, registration texts, the access classification through SDDL and the user's
// token, walk failures, cancellation with its log record, and finding one task by its id.
#include "core/shared/digest.hpp"
#include "core/shared/log.hpp"
#include "platform/win32/emulated/emulated_security.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "platform/win32/task_scheduler.hpp"
#include "platform/windows/startup/tasks_source.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace tasks_source_test {

namespace {

using namespace quillfern::core::startup;
namespace tasks = quillfern::platform::windows::startup::tasks;
namespace win32 = quillfern::platform::win32;
namespace emulated = quillfern::platform::win32::emulated;
using emulated::FaultRule;
using quillfern::tests::SandboxMachine;
using nlohmann::json;

// This text is used twice: written as the content of defrag.exe and hashed for its signature
// entry. The two must agree for the file to be rated System.
constexpr const char* defrag_content = "defrag";
// Administrators have full access in both this descriptor and the next; the two differ in what
// authenticated users get. FW lets the ordinary user change the task, so it comes out as
// Toggleable.
constexpr const char* writable = "O:BAG:SYD:(A;;FA;;;BA)(A;;FW;;;AU)";
// FR gives authenticated users read access alone, so changing the task needs elevation.
constexpr const char* read_only = "O:BAG:SYD:(A;;FA;;;BA)(A;;FR;;;AU)";

// Builds a program action. Actions of another type, such as comHandler, are written out where they
// are used.
json exec(std::string path, std::string arguments = {}) { return {{"type", "exec"}, {"path", std::move(path)}, {"arguments", std::move(arguments)}}; }

// Builds the folder tree the emulated scheduler serves. It holds eleven tasks, of which nine are
// expected as items: Daily has no startup trigger and Locked cannot be inspected. The nesting is
// also an interface, since a later test edits tasks through
// document["tasks"]["folders"]["Vendor"]["tasks"].
json tasks_section() {
    // Each task here differs in one respect that matters. BadSddl has an entry type that does not
    // parse, while NoOwner parses but cannot be used for an access check; the two failures are
    // counted separately in the log record.
    json vendor = {
        {"tasks",
         {{"BootThenLogon",
           {{"triggers", {"logon", "daily", "boot", "logon"}},
            {"actions", {{{"type", "comHandler"}}, exec(R"(C:\Apps\vendor.exe)", R"(--mode "a b")")}},
            {"sddl", read_only},
            {"state", "running"}}},
          {"Hidden", {{"hidden", true}, {"triggers", {"logon"}}, {"actions", {{{"type", "comHandler"}}}}, {"sddl", writable}}},
          {"Locked", {{"triggers", {"logon"}}, {"faults", {{"definition", 5}}}}},
          {"Gone", {{"triggers", {9}}, {"actions", {exec(R"(C:\Apps\gone.exe)")}}, {"enabled", false}, {"sddl", writable}}},
          {"BadSddl", {{"triggers", {"boot"}}, {"actions", {exec(R"(C:\Apps\vendor.exe)")}}, {"sddl", "O:BAG:SYD:(X;;FA;;;WD)"}}},
          {"NoOwner", {{"triggers", {"boot"}}, {"actions", {exec(R"(C:\Apps\vendor.exe)")}}, {"sddl", "D:(A;;FA;;;WD)"}}}}}};
    // Windows and WindowsApps share a prefix and both tasks are writable, so a system-folder test
    // that forgot the closing backslash would wrongly take in Sync.
    json microsoft = {
        {"folders",
         {{"Windows",
           {{"tasks",
             {{"Defrag", {{"triggers", {"boot"}}, {"actions", {exec(R"(%SystemRoot%\System32\defrag.exe)", "-c")}}, {"sddl", writable}}}}}}},
          {"WindowsApps", {{"tasks", {{"Sync", {{"triggers", {"logon"}}, {"actions", {exec(R"(C:\Apps\sync.exe)")}}, {"sddl", writable}}}}}}}}}};
    // Listing the tasks of this folder fails, but its subfolder is intact. Deep must still be
    // found, which shows that a failed task list does not end the walk below that folder.
    json broken = {{"faults", {{"tasks", "0x80070005"}}},
                   {"folders", {{"Inner", {{"tasks", {{"Deep", {{"triggers", {"logon"}}, {"actions", {exec(R"(C:\Apps\deep.exe)")}}}}}}}}}}};
    // The subfolders are given out of alphabetical order, Vendor first, so the sorted result
    // checked later cannot come from the order written here.
    return {{"tasks",
             {{"Updater",
               {{"triggers", {"logon"}},
                {"actions", {exec(R"(C:\Apps\updater.exe)", "--silent")}},
                {"author", "Vendor Inc"},
                {"description", "  Keeps it current  "},
                {"sddl", writable}}},
              {"Daily", {{"triggers", {"daily"}}, {"actions", {exec(R"(C:\Apps\daily.exe)")}}}}}},
            {"folders", {{"Vendor", vendor}, {"Microsoft", microsoft}, {"Broken", broken}}}};
}

struct TasksSourceTest : ::testing::Test {
    static SandboxMachine::Options options() {
        SandboxMachine::Options o;
        o.extra_sections["tasks"] = tasks_section();
        // Computed from the content, not written as a literal, so changing defrag_content keeps
        // file and signature in step.
        const std::string digest = quillfern::core::shared::hex_lower(quillfern::core::shared::blake3(std::string_view(defrag_content)));
        o.extra_sections["signatures"] = {{R"(C:\Windows\System32\defrag.exe)", {{"blake3", digest}}}};
        // Covers vendor.exe alone. Updater's publisher therefore has to come from its registration
        // author, and the description of BootThenLogon from this entry.
        o.extra_sections["versionInfo"] = {{R"(C:\Apps\vendor.exe)",
                                            {{"productName", "Vendor Suite"}, {"companyName", "Vendor Co"}, {"fileDescription", "Vendor agent"}}}};
        return o;
    }
    // Members are initialized before the constructor body runs, so the machine exists by the time
    // the files below are written to it.
    SandboxMachine machine{options()};
    // Writes the programs that have to exist. gone.exe is left out, which is what gives the task
    // Gone its missing target.
    TasksSourceTest() {
        machine.write_file(R"(C:\Apps\updater.exe)", "u");
        machine.write_file(R"(C:\Apps\vendor.exe)", "v");
        machine.write_file(R"(C:\Apps\sync.exe)", "s");
        machine.write_file(R"(C:\Apps\deep.exe)", "d");
        machine.write_file(R"(C:\Windows\System32\defrag.exe)", defrag_content);
        // Needed to expand %SystemRoot% in Defrag's action to C:\Windows. Unexpanded, the path
        // would match neither the file written above nor its signature entry.
        machine.set_environment("SystemRoot", R"(C:\Windows)");
    }
    // Ids are compared exactly and are in lower case, so the argument must be too. Returns a
    // pointer into report.items, good while the report lives unchanged, or nullptr when the id is
    // absent.
    static const PlatformStartupItem* find(const PlatformStartupSourceReport& report, std::string_view id) {
        for (const auto& item : report.items)
            if (item.provider_item_id == id) return &item;
        return nullptr;
    }
};

TEST_F(TasksSourceTest, WalksFoldersAndDescribesEachTask) {
    // Has to exist before the collection runs, since the log record is written during that call.
    quillfern::core::log::ScopedCapture logs;
    auto report = tasks::collect_items([] { return false; });
    EXPECT_EQ(report.source_id, "windows.scheduled_tasks");
    EXPECT_TRUE(report.required);
    // Failures inside the walk lower the status to Partial but keep what was found. Compare the
    // service failures tested further down, which give Unavailable and no items.
    EXPECT_EQ(report.status, StartupCoverageStatus::Partial);
    EXPECT_EQ(report.reason, StartupCoverageReason::AccessDenied);  // \Broken's task list, then \Vendor\Locked

    // Collected in the order of the report and not sorted, because the order itself is checked:
    // \Updater comes first as a task of the root, then the branches Broken, Microsoft and Vendor.
    std::vector<std::string> ids;
    for (const auto& item : report.items) ids.push_back(item.provider_item_id);
    // A folder's tasks before its subfolders, both by name; the daily task is no startup item.
    EXPECT_EQ(ids, (std::vector<std::string>{R"(task:\updater)", R"(task:\broken\inner\deep)", R"(task:\microsoft\windows\defrag)",
                                             R"(task:\microsoft\windowsapps\sync)", R"(task:\vendor\badsddl)",
                                             R"(task:\vendor\bootthenlogon)", R"(task:\vendor\gone)", R"(task:\vendor\hidden)",
                                             R"(task:\vendor\noowner)"}));

    const auto* updater = find(report, R"(task:\updater)");
    ASSERT_NE(updater, nullptr);
    EXPECT_EQ(updater->display_name, "Updater");
    EXPECT_EQ(updater->scope, StartupScope::User);
    EXPECT_EQ(updater->triggers, std::vector<StartupTrigger>{StartupTrigger::UserLogon});
    EXPECT_EQ(updater->target.path, R"(C:\Apps\updater.exe)");
    EXPECT_EQ(updater->target.arguments, std::vector<std::string>{"--silent"});
    EXPECT_EQ(updater->target.identity_key, R"(path:c:\apps\updater.exe)");
    EXPECT_EQ(updater->owner_identity_key, updater->target.identity_key);
    // Taken from the task's author, as there are no version details for updater.exe.
    EXPECT_EQ(updater->publisher, "Vendor Inc");
    // The description is passed on untrimmed, with both pairs of spaces.
    EXPECT_EQ(updater->summary, "  Keeps it current  ");
    EXPECT_EQ(updater->summary_source, StartupSummarySource::TaskDescription);
    EXPECT_EQ(updater->configured_state, StartupConfiguredState::Enabled);
    EXPECT_EQ(updater->runtime_state, StartupRuntimeState::Stopped);
    EXPECT_EQ(updater->control_capability, StartupControlCapability::Toggleable);
    EXPECT_EQ(updater->icon_path, updater->target.path);
    EXPECT_FALSE(updater->modified_at_ms.has_value());
    EXPECT_TRUE(updater->issues.empty());

    const auto* both = find(report, R"(task:\vendor\bootthenlogon)");
    ASSERT_NE(both, nullptr);
    // Triggers keep the order of their first appearance and lose repeats: logon, daily, boot,
    // logon becomes three entries. The daily trigger stays in the list because the others already
    // make this a startup task.
    EXPECT_EQ(both->triggers, (std::vector<StartupTrigger>{StartupTrigger::UserLogon, StartupTrigger::Scheduled, StartupTrigger::Boot}));
    // A boot trigger makes the task one of the machine, even though a logon trigger comes first.
    // Updater, which has logon alone, is scoped to the user.
    EXPECT_EQ(both->scope, StartupScope::Machine);
    EXPECT_EQ(both->target.path, R"(C:\Apps\vendor.exe)");  // the program after the COM handler
    EXPECT_EQ(both->target.arguments, (std::vector<std::string>{"--mode", "a b"}));
    // The skipped COM handler is still reported although a program was found after it, so an issue
    // does not mean that the item has no target.
    EXPECT_EQ(both->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::UnsupportedFormat});
    EXPECT_EQ(both->control_capability, StartupControlCapability::ElevationRequired);  // read access only
    EXPECT_EQ(both->runtime_state, StartupRuntimeState::Running);
    EXPECT_EQ(both->owner_name, "Vendor Suite");
    // Comes from the version details, since this task has no author.
    EXPECT_EQ(both->publisher, "Vendor Co");
    EXPECT_EQ(both->summary, "Vendor agent");
    EXPECT_EQ(both->summary_source, StartupSummarySource::VersionInfo);

    const auto* hidden = find(report, R"(task:\vendor\hidden)");
    ASSERT_NE(hidden, nullptr);
    // With a COM handler as its sole action there is no program to point at. The task itself
    // becomes the target, and its id serves as the identity key so that the item still has one.
    EXPECT_EQ(hidden->target.kind, StartupTargetKind::Task);
    EXPECT_EQ(hidden->target.identity_key, R"(task:\vendor\hidden)");
    EXPECT_FALSE(hidden->target.path.has_value());
    EXPECT_EQ(hidden->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::UnsupportedFormat});
    EXPECT_EQ(hidden->summary_source, StartupSummarySource::SourceLabel);

    const auto* gone = find(report, R"(task:\vendor\gone)");
    ASSERT_NE(gone, nullptr);
    EXPECT_EQ(gone->issues, std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::MissingTarget});
    // No icon is offered when the target file is missing; Updater, whose file exists, uses its
    // target path.
    EXPECT_FALSE(gone->icon_path.has_value());
    EXPECT_EQ(gone->trust, StartupTrust::Unknown);
    EXPECT_EQ(gone->configured_state, StartupConfiguredState::Disabled);

    const auto* defrag = find(report, R"(task:\microsoft\windows\defrag)");
    ASSERT_NE(defrag, nullptr);
    EXPECT_EQ(defrag->control_capability, StartupControlCapability::SystemManaged);  // even with write access
    // Rests on the digest of the file matching its signature entry, not on the folder alone.
    EXPECT_EQ(defrag->trust, StartupTrust::System);
    // The variable is expanded here, with its path ending in the same place as the file written by
    // the fixture.
    EXPECT_EQ(defrag->target.path, R"(C:\Windows\System32\defrag.exe)");

    const auto* sync = find(report, R"(task:\microsoft\windowsapps\sync)");
    ASSERT_NE(sync, nullptr);
    EXPECT_EQ(sync->control_capability, StartupControlCapability::Toggleable);  // not under \Microsoft\Windows\ .
    // The file exists but has no signature entry, which is Unsigned. Unknown is what Gone gets,
    // where there is no file to look at.
    EXPECT_EQ(sync->trust, StartupTrust::Unsigned);

    // When a descriptor cannot be turned into an answer, the cautious result is that elevation is
    // needed. This also holds for NoOwner, although its text grants everyone full access.
    EXPECT_EQ(find(report, R"(task:\vendor\badsddl)")->control_capability, StartupControlCapability::ElevationRequired);
    EXPECT_EQ(find(report, R"(task:\vendor\noowner)")->control_capability, StartupControlCapability::ElevationRequired);

    auto lines = logs->matching("windows_scheduled_task_access_classified");
    ASSERT_EQ(lines.size(), 1u);
    // The four toggleable tasks are Updater, Sync, Gone and Hidden. BootThenLogon, BadSddl,
    // NoOwner and Deep need elevation, and Defrag is system managed, which makes nine. BadSddl is
    // the conversion failure and NoOwner the failed access check. Daily and Locked are not
    // counted, as they are not items.
    EXPECT_EQ(lines[0],
              "windows_scheduled_task_access_classified item_count=9 toggleable_count=4 elevation_required_count=4 "
              "system_managed_count=1 interactive_token_available=true security_descriptor_failure_count=0 "
              "descriptor_conversion_failure_count=1 access_check_failure_count=1");
}

TEST_F(TasksSourceTest, TokensDecideWhoMayToggle) {
    // Elevated: the check uses the linked limited token, so administrators' rights do not count.
    machine.update_document([](json& document) {
        document["elevation"] = {{"elevated", true}};
        // Access for administrators alone. An elevated process would pass this check with its own
        // token, but the limited token does not, so the task needs elevation.
        document["tasks"]["folders"]["Vendor"]["tasks"]["Gone"]["sddl"] = "O:BAG:SYD:(A;;FA;;;BA)";
        // Owner and entry name the user's own SID, so the right comes from the user and not from a
        // group.
        document["tasks"]["folders"]["Vendor"]["tasks"]["Hidden"]["sddl"] = "O:S-1-5-21-7G:SYD:(A;;GW;;;S-1-5-21-7)";
        // The denial for interactive users stands before the grant to everyone. Entries are taken
        // in order, so write access is already refused when the grant is reached.
        document["tasks"]["folders"]["Vendor"]["tasks"]["BootThenLogon"]["sddl"] = "O:BAG:SYD:(D;;GW;;;IU)(A;;GA;;;WD)";
        // Must equal the SID in Hidden's descriptor above; otherwise the user would match neither
        // its owner nor its entry.
        document["elevation"]["userSid"] = "S-1-5-21-7";
    });
    auto report = tasks::collect_items([] { return false; });
    EXPECT_EQ(find(report, R"(task:\vendor\gone)")->control_capability, StartupControlCapability::ElevationRequired);
    EXPECT_EQ(find(report, R"(task:\vendor\hidden)")->control_capability, StartupControlCapability::Toggleable);
    EXPECT_EQ(find(report, R"(task:\vendor\bootthenlogon)")->control_capability, StartupControlCapability::ElevationRequired);

    // Without the user's token every task outside \Microsoft\Windows\ needs elevation.
    machine.faults().add(FaultRule::fail("open_process_token_current", std::nullopt, 5));
    // Created after the first collection, so just the record of the second one is captured and the
    // count of one below holds.
    quillfern::core::log::ScopedCapture logs;
    auto without = tasks::collect_items([] { return false; });
    for (const auto& item : without.items)
        EXPECT_NE(item.control_capability, StartupControlCapability::Toggleable) << item.provider_item_id;
    auto lines = logs->matching("windows_scheduled_task_access_classified");
    ASSERT_EQ(lines.size(), 1u);
    // BadSddl's text is as malformed as before, yet no conversion failure is counted: without a
    // token there is nothing to check against, so the descriptors are not evaluated.
    EXPECT_NE(lines[0].find("interactive_token_available=false security_descriptor_failure_count=0 "
                            "descriptor_conversion_failure_count=0 access_check_failure_count=0"),
              std::string::npos);
}

TEST_F(TasksSourceTest, ServiceFailuresAndCancellation) {
    // Pairs the operation that is made to fail with the code it returns and the reason the report
    // must give.
    struct Case {
        const char* operation;
        std::uint32_t code;
        StartupCoverageReason reason;
    };
    // The cases follow the order in which the service is reached: COM, the service object, the
    // connection, the root folder. Access denied is recognized both as the plain code 5 and as
    // 0x80070005.
    for (const auto& c : {Case{"co_initialize_ex", 0x80010106u, StartupCoverageReason::ApiUnavailable},
                          Case{"create_task_service", 0x80040154u, StartupCoverageReason::ApiUnavailable},
                          Case{"task_connect", 5, StartupCoverageReason::AccessDenied},
                          Case{"task_get_folder", 0x80070005u, StartupCoverageReason::AccessDenied}}) {
        SCOPED_TRACE(c.operation);
        // The handle is kept so the rule can be removed at the end of the round. Left in place,
        // the COM failure would stop each later case before it reached its own operation.
        auto rule = machine.faults().add(FaultRule::fail(c.operation, std::nullopt, c.code));
        auto report = tasks::collect_items([] { return false; });
        EXPECT_EQ(report.status, StartupCoverageStatus::Unavailable);
        EXPECT_EQ(report.reason, c.reason);
        EXPECT_TRUE(report.items.empty());
        machine.faults().remove(rule);
    }
    quillfern::core::log::ScopedCapture logs;
    int asked = 0;
    // Three questions are answered no and the fourth yes, and each one after it too. By then one
    // item has been collected, and it is kept in the cancelled report.
    auto cancelled = tasks::collect_items([&] { return ++asked > 3; });
    EXPECT_EQ(cancelled.status, StartupCoverageStatus::Cancelled);
    EXPECT_EQ(cancelled.reason, StartupCoverageReason::Cancelled);
    EXPECT_EQ(cancelled.items.size(), 1u);
    // The record is written for a cancelled walk as well, counting what was found so far. The
    // space after the 1 keeps counts such as 10 from matching.
    EXPECT_EQ(logs->matching("windows_scheduled_task_access_classified item_count=1 ").size(), 1u);
}

TEST_F(TasksSourceTest, FindsATaskByItsIdPastTasksThatCannotBeInspected) {
    // The steps depend on each other: the service is created, then connected, and then asked for
    // its root folder. Each is asserted because the next one dereferences its result.
    auto service = win32::task_scheduler()->create_task_service();
    ASSERT_TRUE(service);
    ASSERT_TRUE((*service)->connect());
    auto root = (*service)->folder("\\");
    ASSERT_TRUE(root);
    // The token is read once and passed in, so all the lookups below are judged against the same
    // user.
    auto context = tasks::read_token_elevation();
    EXPECT_TRUE(context.interactive_token_available);

    // \Vendor\Locked cannot be inspected; tasks after it are still found.
    auto gone = tasks::find_task(**root, R"(task:\vendor\gone)", context);
    ASSERT_TRUE(gone);
    // The result has two layers. The outer one tells whether the search worked, the inner one
    // whether it found a startup task, so both are checked before the item is read.
    ASSERT_TRUE(gone->has_value());
    EXPECT_EQ((*gone)->item.display_name, "Gone");
    // The task comes back together with its item, ready for further calls. Its path keeps the
    // original case, unlike the id used to find it.
    auto path = (*gone)->task->path();
    ASSERT_TRUE(path);
    EXPECT_EQ(*path, R"(\Vendor\Gone)");

    // This task exists but has no startup trigger, so it gives the same empty answer as the id
    // below that names nothing. Neither is an error.
    auto daily = tasks::find_task(**root, R"(task:\daily)", context);
    ASSERT_TRUE(daily);
    EXPECT_FALSE(daily->has_value());
    auto missing = tasks::find_task(**root, R"(task:\vendor\nothing)", context);
    ASSERT_TRUE(missing);
    EXPECT_FALSE(missing->has_value());

    // Being unable to inspect a task is an error when it is the one asked for. An empty answer
    // would wrongly say that it does not exist.
    auto locked = tasks::find_task(**root, R"(task:\vendor\locked)", context);
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message, "inspect scheduled task: AccessDenied");
}

TEST(SecurityDescriptors, ReadingAndAccessChecks) {
    // The user's own SID, then Everyone, Authenticated Users, Interactive and the local Users
    // group. Administrators are not among them, so the BA entries below give this user nothing.
    const std::vector<std::string> user{"S-1-5-21-9", "S-1-1-0", "S-1-5-11", "S-1-5-4", "S-1-5-32-545"};
    struct Case {
        const char* sddl;
        bool granted;
    };
    // The check asks for 0x120116, the rights FW stands for, and all of them must be granted. In
    // the owner case the entry gives 0x100116, which lacks 0x20000, READ_CONTROL; ownership
    // supplies that bit. With another owner the same entry would not be enough.
    const std::vector<Case> cases{
        {"O:BAG:SYD:(A;;FA;;;BA)(A;;FW;;;AU)", true},
        {"O:BAG:SYD:(A;;GW;;;IU)", true},
        {"O:BAG:SYD:(A;;0x120116;;;WD)", true},
        {"O:BAG:SYD:(A;;FR;;;AU)", false},
        {"O:BAG:SYD:(D;;GW;;;AU)(A;;GA;;;WD)", false},
        {"O:BAG:SYD:(A;;GA;;;WD)(D;;GW;;;AU)", true},  // order decides
        {"O:BAG:SYD:(A;IO;FA;;;WD)", false},            // inherit-only: not for the object
        {"O:BAG:SY", true},                             // no DACL: everything
        {"O:BAG:SYD:", false},                          // an empty DACL: nothing
        {"O:S-1-5-21-9G:SYD:(A;;0x100116;;;WD)", true},  // the owner's implicit READ_CONTROL
        {"O:BAG:SYD:PAI(A;OICI;FA;;;S-1-5-21-9)", true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.sddl);
        auto reading = emulated::parse_sddl(c.sddl);
        ASSERT_TRUE(reading.descriptor);
        // The mapping turns generic rights such as GW and GA into file rights before comparing.
        // Without it those entries would not cover the specific bits that are asked for.
        auto verdict = emulated::evaluate_access(*reading.descriptor, user, win32::file_generic_write, win32::file_generic_mapping);
        EXPECT_EQ(verdict.access_status, c.granted);
    }
    // Among these are an unknown owner alias, a missing closing bracket, an unknown entry type,
    // unknown rights, a SID with a letter for a number and a repeated owner part. Each must be
    // refused as a whole, not read up to the mistake.
    for (const char* malformed : {"", "garbage", "O:XXG:SY", "O:BAG:SYD:(A;;FA;;;WD", "O:BAG:SYD:(X;;FA;;;WD)",
                                  "O:BAG:SYD:(A;;ZZ;;;WD)", "O:BAG:SYD:(A;;FA;;;S-1-x)", "O:BAO:BA"}) {
        SCOPED_TRACE(malformed);
        auto reading = emulated::parse_sddl(malformed);
        EXPECT_FALSE(reading.descriptor);
        // Any code from 1336 to 1338 is accepted, so the test does not fix which mistake gives
        // which of the three.
        EXPECT_GE(reading.error, 1336u);
        EXPECT_LE(reading.error, 1338u);
    }
}

}  // namespace

}  // namespace tasks_source_test
