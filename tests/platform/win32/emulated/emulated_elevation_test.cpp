// The emulated machine's "elevation" section and the token facts it gives.
#include "platform/win32/elevation.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/win32/emulated/host_launch.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

using namespace quillfern::platform::win32;
using quillfern::platform::win32::emulated::ElevationPrompt;
using quillfern::tests::SandboxMachine;

TEST(EmulatedElevationSection, ParsesAndRefusesShapes) {
    struct Case {
        nlohmann::json section;
        bool valid;
        bool administrator = true;
        bool elevated = false;
        ElevationPrompt prompt = ElevationPrompt::accept;
        std::uint32_t prompt_error = 5;
    };
    const std::vector<Case> cases{
        {nullptr, true},
        {nlohmann::json::object(), true},
        {{{"elevated", true}}, true, true, true},
        {{{"administrator", false}}, true, false, false},
        {{{"prompt", "decline"}}, true, true, false, ElevationPrompt::decline},
        {{{"prompt", "fail"}, {"promptError", 1460}}, true, true, false, ElevationPrompt::fail, 1460},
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
    auto token = [] { return elevation()->current_token_elevation(); };
    ASSERT_TRUE(token().has_value());
    EXPECT_FALSE(token()->elevated);
    EXPECT_EQ(token()->type, TokenElevationType::limited);

    machine.update_document([](nlohmann::json& document) { document["elevation"] = {{"elevated", true}}; });
    EXPECT_TRUE(token()->elevated);
    EXPECT_EQ(token()->type, TokenElevationType::full);

    machine.update_document([](nlohmann::json& document) { document["elevation"] = {{"administrator", false}}; });
    EXPECT_FALSE(token()->elevated);
    EXPECT_EQ(token()->type, TokenElevationType::default_type);

    // A process started elevated by the emulated machine carries the mark, which replaces the
    // document's "elevated"; one started with an unelevated token carries "0".
    machine.set_environment(emulated::elevation_mark_variable, "1");
    machine.update_document([](nlohmann::json& document) { document["elevation"] = nlohmann::json::object(); });
    EXPECT_TRUE(token()->elevated);
    machine.set_environment(emulated::elevation_mark_variable, "0");
    machine.update_document([](nlohmann::json& document) { document["elevation"] = {{"elevated", true}}; });
    EXPECT_FALSE(token()->elevated);
}
