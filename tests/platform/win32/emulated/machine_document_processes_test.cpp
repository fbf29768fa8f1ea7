// Several processes of one machine change its document at once (stand-ins deleting registry keys
// while this process writes keys of its own): every change must survive, none may be written over
// by a copy read before it.
#include "platform/win32/machine.hpp"
#include "platform/win32/processes.hpp"
#include "platform/win32/registry.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/stand_in_programs.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <string>
#include <vector>

namespace machine_document_processes_test {

namespace {

using namespace quillfern;
using nlohmann::json;

TEST(MachineDocumentProcesses, ConcurrentChangesOfSeveralProcessesAllSurvive) {
    tests::SandboxMachine machine;
    const auto program = tests::install_stand_in(machine, R"(C:\Tools\remover.exe)");
    constexpr int count = 8;
    json answers = json::array();
    json keys = json::object();
    for (int i = 0; i < count; ++i) {
        const std::string name = "K" + std::to_string(i);
        keys[R"(Software\Test\)" + name] = {{"values", {{"V", 1}}}};
        answers.push_back({{"arguments", {name}}, {"effects", {{"deleteRegistryKeys", {R"(HKEY_CURRENT_USER\Software\Test\)" + name}}}}});
    }
    machine.update_document([&](json& document) { document["registry"] = {{"HKCU", {{"subkeys", keys}}}}; });
    tests::set_stand_in_answers(machine, "remover.exe", answers);

    auto processes = platform::win32::processes();
    std::vector<platform::win32::LaunchedProcess> started;
    for (int i = 0; i < count; ++i) {
        platform::win32::ProcessLaunch launch;
        launch.application = program;
        launch.arguments = {"K" + std::to_string(i)};
        launch.streams = platform::win32::ChildStreams::null_device;
        auto process = processes->create_process(launch);
        ASSERT_TRUE(process.has_value());
        started.push_back(std::move(*process));
    }
    // This process writes keys of its own meanwhile.
    auto registry = platform::win32::registry();
    for (int i = 0; i < count; ++i)
        ASSERT_TRUE(registry->create_key(platform::win32::PredefinedKey::CurrentUser, R"(Software\Mine\M)" + std::to_string(i),
                                         platform::win32::key_access::write)
                        .has_value());
    for (auto& process : started) {
        auto code = process.process->wait();
        ASSERT_TRUE(code.has_value());
        EXPECT_EQ(*code, 0u);
    }
    for (int i = 0; i < count; ++i) {
        EXPECT_FALSE(registry->open_key(platform::win32::PredefinedKey::CurrentUser, R"(Software\Test\K)" + std::to_string(i),
                                        platform::win32::key_access::read)
                         .has_value())
            << i;
        EXPECT_TRUE(registry->open_key(platform::win32::PredefinedKey::CurrentUser, R"(Software\Mine\M)" + std::to_string(i),
                                       platform::win32::key_access::read)
                        .has_value())
            << i;
    }
}

}  // namespace

}  // namespace machine_document_processes_test
