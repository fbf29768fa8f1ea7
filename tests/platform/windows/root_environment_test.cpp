/*
 * Resolves root templates such as "${temp}/x" against the environment of a sandboxed Windows
 * machine and compares the resulting path, or the error message, as text. Each test builds a
 * SandboxMachine, shapes it with changed variables or injected faults, and resolves through a
 * ProcessRootEnvironment. The machine has to exist before anything is resolved, because the
 * expected paths and failures come from its state.
 */
#include "platform/windows/root_environment.hpp"

#include "core/cleanup/rules/declarative_catalog.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace root_environment_test {

using quillfern::core::cleanup::rules::declarative_catalog::resolve_root_template;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::platform::windows::ProcessRootEnvironment;
using quillfern::tests::SandboxMachine;

namespace {

// Folds success and failure into one string, so a test that expected a path prints the resolver's
// message when it fails.
std::string outcome(const ProcessRootEnvironment& environment, std::string_view template_text) {
    auto path = resolve_root_template(environment, template_text);
    return path ? path->text() : path.error();
}

}  // namespace

// The sandbox sets "ProgramData" and "TMP"; templates ask for "PROGRAMDATA" and the temporary
// folder, so both name matching and the seam's temporary-folder call are exercised.
TEST(ProcessRootEnvironment, TemplatesResolveThroughTheSeam) {
    SandboxMachine machine;
    ProcessRootEnvironment environment;
    const std::string profile = machine.profile().text();
    EXPECT_EQ(outcome(environment, "${home}/.cache"), profile + R"(\.cache)");
    EXPECT_EQ(outcome(environment, "${local_app_data}/Vendor/Cache"), profile + R"(\AppData\Local\Vendor\Cache)");
    EXPECT_EQ(outcome(environment, "${roaming_app_data}"), profile + R"(\AppData\Roaming)");
    EXPECT_EQ(outcome(environment, "${program_data}/Vendor"), R"(C:\ProgramData\Vendor)");
    EXPECT_EQ(outcome(environment, "${system_root}"), R"(C:\Windows)");
    // The bare temporary folder keeps its trailing backslash, yet joining "/x" below must not
    // double it.
    EXPECT_EQ(outcome(environment, "${temp}"), profile + R"(\AppData\Local\Temp\)");
    EXPECT_EQ(outcome(environment, "${temp}/x"), profile + R"(\AppData\Local\Temp\x)");
    EXPECT_EQ(outcome(environment, "${user_library}/Caches"), "variable ${user_library} is not available on Windows");

    // The same environment object must see the new value, so the folder cannot be cached from the
    // earlier calls. The value is set without a trailing backslash and comes back with one.
    machine.set_environment("TMP", R"(D:\Scratch)");
    EXPECT_EQ(outcome(environment, "${temp}"), R"(D:\Scratch\)");
}

TEST(ProcessRootEnvironment, UnusableValuesGiveTheResolutionMessages) {
    struct Case {
        std::string variable;
        std::optional<std::string> value;
        std::string template_text;
        std::string message;
    };
    const std::string home = "failed to resolve the current user's home directory";
    // Unset, empty, relative and drive-relative values are all refused; "C:profile" names a drive
    // but still depends on that drive's current directory. The message carries the resolver's
    // spelling of a name, so "ProgramData" is reported as PROGRAMDATA.
    const std::vector<Case> cases{
        {"USERPROFILE", std::nullopt, "${home}", home},
        {"USERPROFILE", "", "${home}", home},
        {"USERPROFILE", "profile", "${home}/.cache", home},
        {"USERPROFILE", "C:profile", "${home}", home},
        {"USERPROFILE", "\xED\xA0\x80:\\x", "${home}", home},  // not valid Unicode
        {"LOCALAPPDATA", std::nullopt, "${local_app_data}", "failed to resolve controlled system path variable LOCALAPPDATA"},
        {"APPDATA", R"(AppData\Roaming)", "${roaming_app_data}/x", "failed to resolve controlled system path variable APPDATA"},
        {"ProgramData", "C:ProgramData", "${program_data}", "failed to resolve controlled system path variable PROGRAMDATA"},
        {"SystemRoot", std::nullopt, "${system_root}", "failed to resolve controlled system path variable SystemRoot"},
    };
    for (const auto& c : cases) {
        // A fresh machine per case keeps one case's bad variable out of the next.
        SandboxMachine machine;
        machine.set_environment(c.variable, c.value);
        EXPECT_EQ(outcome(ProcessRootEnvironment{}, c.template_text), c.message) << c.variable << "=" << c.value.value_or("<unset>");
    }
}

TEST(ProcessRootEnvironment, FailingSeamCallsYieldNoUsablePath) {
    SandboxMachine machine;
    machine.faults().add(FaultRule::fail("environment_variable", "LOCALAPPDATA", 5));
    machine.faults().add(FaultRule::fail("temp_path", std::nullopt, 5));
    ProcessRootEnvironment environment;
    // A read that fails gives the same message as an unset variable.
    EXPECT_EQ(outcome(environment, "${local_app_data}"), "failed to resolve controlled system path variable LOCALAPPDATA");
    // A failed temporary-folder call shows only as a path that is not absolute, so callers have to
    // check for that.
    EXPECT_FALSE(environment.temp_directory().is_absolute());
}

}  // namespace root_environment_test
