// The emulated machine's "elevation" section and the token facts it gives.
#include "platform/win32/elevation.hpp"
#include "platform/win32/emulated/emulated_elevation.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/win32/emulated/host_launch.hpp"
#include "platform/win32/shell.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

namespace emulated_elevation_test {

using namespace quillfern::platform::win32;
using quillfern::platform::win32::emulated::ElevationPrompt;
using quillfern::tests::SandboxMachine;

// Follows an "elevation" section from JSON to the answers a program gets: first the parser alone,
// then the token facts, then whether rights can be had and what "runas" does with that. The two
// later tests build a SandboxMachine, rewrite its document and ask through elevation() and
// shell(). The last one also builds a default machine and queries an EmulatedElevation made on
// that machine's own files.
TEST(EmulatedElevationSection, ParsesAndRefusesShapes) {
    // Rows fill these members by position, so swapping two of the bools would still compile and
    // quietly change what is expected. The initialisers are the values a section yields for keys
    // it leaves out.
    struct Case {
        nlohmann::json section;
        bool valid;
        bool administrator = true;
        bool elevated = false;
        ElevationPrompt prompt = ElevationPrompt::accept;
        std::uint32_t prompt_error = 5;
    };
    // A brace list of string-first pairs becomes a JSON object, while nullptr is JSON null,
    // accepted like an empty object. The promptError rows lie just outside 32 unsigned bits:
    // 4294967296 is 2^32, which a plain narrowing would turn into 0.
    const std::vector<Case> cases{
        {nullptr, true},
        {nlohmann::json::object(), true},
        {{{"elevated", true}}, true, true, true},
        {{{"administrator", false}}, true, false, false},
        {{{"prompt", "decline"}}, true, true, false, ElevationPrompt::decline},
        {{{"prompt", "fail"}, {"promptError", 1460}}, true, true, false, ElevationPrompt::fail, 1460},
        {{{"prompt", "unavailable"}}, true, true, false, ElevationPrompt::unavailable},
        {{{"administrator", false}, {"elevated", true}}, false},  // only an administrator's token is elevated
        {{{"prompt", "maybe"}}, false},
        {{{"prompt", true}}, false},
        {{{"promptError", -1}}, false},
        {{{"promptError", 4294967296}}, false},
        {{{"elevated", "yes"}}, false},
        {nlohmann::json::array(), false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section.dump());
        auto parsed = emulated::parse_elevation(c.section);
        // Stops the test at the first mismatch, because the comparisons below dereference the
        // result.
        ASSERT_EQ(parsed.has_value(), c.valid);
        if (!c.valid) continue;
        EXPECT_EQ(parsed->administrator, c.administrator);
        EXPECT_EQ(parsed->elevated, c.elevated);
        EXPECT_EQ(parsed->prompt, c.prompt);
        EXPECT_EQ(parsed->prompt_error, c.prompt_error);
    }
}

TEST(EmulatedElevationSection, TokenElevationFollowsTheSectionAndTheMark) {
    SandboxMachine machine;
    // Asks again on each call, so every expectation sees the document as last updated.
    auto token = [] { return elevation()->current_token_elevation(); };
    ASSERT_TRUE(token().has_value());
    EXPECT_FALSE(token()->elevated);
    // An administrator who is not elevated holds the limited half of a split token.
    EXPECT_EQ(token()->type, TokenElevationType::limited);

    machine.update_document([](nlohmann::json& document) { document["elevation"] = {{"elevated", true}}; });
    EXPECT_TRUE(token()->elevated);
    EXPECT_EQ(token()->type, TokenElevationType::full);

    // Assigning replaces the whole section, so "elevated" from the previous step is gone, not
    // merged.
    machine.update_document([](nlohmann::json& document) { document["elevation"] = {{"administrator", false}}; });
    EXPECT_FALSE(token()->elevated);
    // A standard user's token has no linked counterpart, so it is neither limited nor full.
    EXPECT_EQ(token()->type, TokenElevationType::default_type);

    // A process started elevated by the emulated machine carries the mark, which replaces the
    // document's "elevated"; one started with an unelevated token carries "0".
    machine.set_environment(emulated::elevation_mark_variable, "1");
    // With an empty section the document alone would give an unelevated token, so a true answer
    // here comes from the mark.
    machine.update_document([](nlohmann::json& document) { document["elevation"] = nlohmann::json::object(); });
    EXPECT_TRUE(token()->elevated);
    machine.set_environment(emulated::elevation_mark_variable, "0");
    machine.update_document([](nlohmann::json& document) { document["elevation"] = {{"elevated", true}}; });
    EXPECT_FALSE(token()->elevated);
}

// Whether administrator rights can be had at all: elevated already, by the prompt, or not at all
// (no prompt can appear); then "runas" fails without starting anything.
TEST(EmulatedElevationSection, AvailabilityFollowsTheSessionAndTheDefaultMachineHasNoPrompt) {
    SandboxMachine machine;
    // Keep the "unavailable" row last: its section stays in the document after the loop, and the
    // launch below depends on it.
    const struct {
        nlohmann::json section;
        ElevationAvailability expected;
    } cases[] = {
        {nullptr, ElevationAvailability::prompt},
        {{{"administrator", false}}, ElevationAvailability::prompt},  // an administrator's credentials are asked for
        {{{"prompt", "decline"}}, ElevationAvailability::prompt},
        {{{"prompt", "fail"}}, ElevationAvailability::prompt},
        {{{"elevated", true}, {"prompt", "unavailable"}}, ElevationAvailability::elevated},
        {{{"prompt", "unavailable"}}, ElevationAvailability::unavailable},
    };
    machine.write_file(R"(C:\Tools\helper.exe)", "#!/bin/sh\nexit 0\n");
    // The script has to be executable, or the launch could fail for a reason unrelated to
    // elevation.
    std::filesystem::permissions(machine.host_path(R"(C:\Tools\helper.exe)"), std::filesystem::perms::owner_all);
    for (const auto& c : cases) {
        SCOPED_TRACE(c.section.dump());
        machine.update_document([&](nlohmann::json& document) { document["elevation"] = c.section; });
        auto availability = elevation()->elevation_availability();
        ASSERT_TRUE(availability.has_value());
        EXPECT_EQ(*availability, c.expected);
    }
    // The last case: "runas" fails with 5, records that no prompt could appear and starts nothing.
    ShellExecuteRequest runas;
    runas.verb = std::string(shell_verb::runas);
    runas.file = WindowsPath(R"(C:\Tools\helper.exe)");
    runas.mask = see_mask_nocloseprocess;
    auto launched = shell()->shell_execute_ex(runas);
    ASSERT_FALSE(launched.has_value());
    EXPECT_EQ(launched.error().windows_code, std::optional<std::uint32_t>(5));
    const auto requests = machine.document()["shell"]["requests"];
    // Calling back() on an empty array is undefined, hence the assertion first.
    ASSERT_FALSE(requests.empty());
    EXPECT_EQ(requests.back()["prompt"], "unavailable");
    EXPECT_FALSE(requests.back().contains("processId"));

    // The default machine, for a user whose folders are in the sandbox.
    const auto home = machine.root() / "home";
    std::filesystem::create_directories(home);
    machine.set_environment("HOME", home.string());
    // These variables take precedence over HOME for the folders they name, so they are cleared
    // too, keeping the real user's folders out of the test.
    for (const char* name : {"XDG_DATA_HOME", "XDG_CONFIG_HOME", "XDG_CACHE_HOME"}) machine.set_environment(name, std::nullopt);
    auto fresh = emulated::EmulatedMachine::default_machine();
    EXPECT_EQ(fresh->files().state()->session.prompt, ElevationPrompt::unavailable);
    // Built directly on the fresh machine's files, so the answer does not depend on which machine
    // elevation() serves.
    emulated::EmulatedElevation facility(std::dynamic_pointer_cast<emulated::EmulatedFileSystem>(fresh->machine()->files));
    auto availability = facility.elevation_availability();
    ASSERT_TRUE(availability.has_value());
    EXPECT_EQ(*availability, ElevationAvailability::unavailable);
}

}  // namespace emulated_elevation_test
