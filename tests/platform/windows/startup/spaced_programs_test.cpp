// Unquoted programs in folders whose names hold spaces, in every source that reads a whole command
// line (Run values, service image paths, advanced auto-start values): the program is the first
// prefix that names an existing file, as Windows starts it, so a working entry is never taken for
// an orphan; only an entry whose every prefix names nothing is one.
#include "core/startup/aggregation.hpp"
#include "platform/windows/startup/advanced_source.hpp"
#include "platform/windows/startup/registry_source.hpp"
#include "platform/windows/startup/rules.hpp"
#include "platform/windows/startup/services_source.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <functional>

namespace spaced_programs_test {

namespace {

using namespace quillfern::core::startup;
namespace startup = quillfern::platform::windows::startup;
using quillfern::tests::SandboxMachine;
using nlohmann::json;

constexpr const char* run = R"(Software\Microsoft\Windows\CurrentVersion\Run)";
// Ends in a backslash because the service name is appended directly to it.
constexpr const char* services = R"(SYSTEM\CurrentControlSet\Services\)";
constexpr const char* winlogon = R"(SOFTWARE\Microsoft\Windows NT\CurrentVersion\Winlogon)";

// An automatic service with its own process, so the services source lists it.
json service(std::string image) {
    return {{"values", {{"Type", 0x10}, {"Start", 2}, {"ImagePath", {{"type", "REG_EXPAND_SZ"}, {"data", std::move(image)}}}}}};
}

// Each command line here has a space inside its program path or, for Runner, also lacks the
// extension. Svc, Agent, Runner and Shell get matching files in the test; Lost and Gone
// deliberately get none.
SandboxMachine::Options options() {
    json machine = json::object();
    machine[std::string(services) + "Svc"] = service(R"(C:\Program Files\Svc Dir\svc.exe -k group)");
    machine[std::string(services) + "Lost"] = service(R"(C:\Program Files\Lost Dir\lost.exe -k group)");
    json user = json::object();
    user[run] = {{"values",
                  {{"Agent", R"(C:\Apps\node.js tools\agent.exe --quiet)"},
                   {"Gone", R"(C:\Apps\node.js tools\gone.exe --quiet)"},
                   {"Runner", R"(C:\Program Files\Runner\runner --tray)"}}}};
    user[winlogon] = {{"values", {{"Shell", R"(C:\Program Files\Hook\hook.exe /tray)"}}}};
    SandboxMachine::Options o;
    o.extra_sections["registry"] = {{"HKLM", {{"subkeys", machine}}}, {"HKCU", {{"subkeys", user}}}};
    return o;
}

TEST(StartupSpacedPrograms, EverySourceFindsTheProgramAsWindowsStartsIt) {
    // The sources take no machine argument, so the sandbox must exist before the first
    // collect_items call and stay in scope until the last one.
    SandboxMachine machine{options()};
    // The files have to be in place before anything is collected, because the split depends on
    // which prefixes exist at that moment.
    machine.write_file(R"(C:\Apps\node.js tools\agent.exe)", "agent");
    machine.write_file(R"(C:\Program Files\Svc Dir\svc.exe)", "service");
    machine.write_file(R"(C:\Program Files\Hook\hook.exe)", "shell");
    machine.write_file(R"(C:\Program Files\Runner\runner.exe)", "runner");
    const auto never = [] { return false; };
    const auto registry = startup::registry::collect_items(never);
    const auto services_report = startup::services::collect_items(never);
    const auto advanced = startup::advanced::collect_items(never);

    struct Case {
        // A reference, not a copy: the three reports must outlive the table, and the item pointers
        // taken in the loop point into them.
        const PlatformStartupSourceReport& report;
        std::string provider_item_id;
        std::string path;
        std::vector<std::string> arguments;
        std::vector<StartupItemDiagnostic> issues;
    };
    const auto missing = std::vector<StartupItemDiagnostic>{StartupItemDiagnostic::MissingTarget};
    // Run ids contain the key path and the value name in lower case, so the value Agent is found
    // under the suffix agent.
    const std::string run_id = R"(registry:hkcu:64:software\microsoft\windows\currentversion\run:)";
    // For Lost, C:\Program, C:\Program Files\Lost and the longer prefixes all name nothing, so the
    // plain split at spaces remains: C:\Program becomes the target, and Files\Lost, Dir\lost.exe,
    // -k and group become its arguments. The id from the advanced source, unlike the Run ids,
    // keeps the original case and ends with the full text of the value.
    const std::vector<Case> cases{
        {registry, run_id + "agent", R"(C:\Apps\node.js tools\agent.exe)", {"--quiet"}, {}},
        // No prefix names a file: the first word stays the target, and it is missing.
        {registry, run_id + "gone", R"(C:\Apps\node.js)", {R"(tools\gone.exe)", "--quiet"}, missing},
        // A prefix without extension names the program with ".exe".
        {registry, run_id + "runner", R"(C:\Program Files\Runner\runner.exe)", {"--tray"}, {}},
        {services_report, "service:svc", R"(C:\Program Files\Svc Dir\svc.exe)", {"-k", "group"}, {}},
        {services_report, "service:lost", R"(C:\Program)", {R"(Files\Lost)", R"(Dir\lost.exe)", "-k", "group"}, missing},
        {advanced, std::string("hkcu|64|") + winlogon + R"(|Shell|0|C:\Program Files\Hook\hook.exe /tray)",
         R"(C:\Program Files\Hook\hook.exe)", {"/tray"}, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.provider_item_id);
        const PlatformStartupItem* item = nullptr;
        for (const auto& candidate : c.report.items)
            if (candidate.provider_item_id == c.provider_item_id) item = &candidate;
        ASSERT_NE(item, nullptr);
        EXPECT_EQ(item->target.path, c.path);
        EXPECT_EQ(item->target.arguments, c.arguments);
        EXPECT_EQ(item->issues, c.issues);
        // A missing target alone does not make an entry removable; it must also come from a Run
        // key. Gone meets both conditions, while Lost has the same issue but is a service and must
        // give false.
        EXPECT_EQ(aggregation::is_removable_orphan(*item), item->source_kind == StartupSourceKind::RegistryRun && !c.issues.empty());
    }

    // The working entry cannot be removed as an orphan; the value stays.
    const PlatformStartupItem* agent = nullptr;
    for (const auto& item : registry.items)
        if (item.provider_item_id == run_id + "agent") agent = &item;
    ASSERT_NE(agent, nullptr);
    // Asks for the removal directly, so that the refusal has to come from apply_change itself and
    // not from a caller that checked aggregation::is_removable_orphan beforehand.
    auto removed = startup::registry::apply_change({*agent, agent->provider_item_id, "windows.registry.run", StartupDesiredState::Removed});
    ASSERT_FALSE(removed);
    EXPECT_EQ(removed.error().message, "registry startup item is no longer safely removable");
    const auto again = startup::registry::collect_items(never);
    // The registry is read again because the earlier report is a snapshot and could not show a
    // deleted value.
    EXPECT_EQ(again.items.size(), registry.items.size());
}

TEST(StartupSpacedPrograms, AFolderIsNoProgram) {
    SandboxMachine machine;
    machine.write_file(R"(C:\Apps\tool.exe)", "tool");
    // Writing a file below it is what makes folder.exe exist as a folder.
    machine.write_file(R"(C:\Apps\folder.exe\inside.txt)", "a folder named like a program");
    EXPECT_TRUE(startup::names_existing_file(R"(C:\Apps\tool.exe)"));
    EXPECT_FALSE(startup::names_existing_file(R"(C:\Apps\folder.exe)"));
    EXPECT_FALSE(startup::names_existing_file(R"(C:\Apps\missing.exe)"));
    // These paths hold no references, so expansion can return the text unchanged.
    const auto identity = [](std::string_view written) { return std::string(written); };
    // No probe is passed, so the default one decides, and it has to look at the machine's files.
    // The prefix C:\Apps\folder.exe exists but is a folder, and the longer one with x does not
    // exist, so no program file is found.
    EXPECT_FALSE(startup::split_program_command_line(R"(C:\Apps\folder.exe x)", identity).program_file);
    EXPECT_EQ(startup::split_program_command_line(R"(C:\Apps\tool.exe x)", identity).program_file, R"(C:\Apps\tool.exe)");
}

}  // namespace

}  // namespace spaced_programs_test
