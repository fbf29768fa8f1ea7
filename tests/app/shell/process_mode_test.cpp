/*
 * Checks how a process command line picks a helper mode, and how strictly UTF-8 is validated. The
 * switch tests go from the matching of one argument, through the real table of modes and their
 * entries, to the runner that tries entries in order. The runner is driven with three stub entries
 * that log their calls to a shared list, so the order and the argument counts can be compared
 * afterwards.
 */
#include "app/process_mode.hpp"
#include "core/shared/unicode.hpp"

#include <gtest/gtest.h>

namespace process_mode_test {

namespace {

using namespace quillfern::app;

TEST(HelperSwitch, SelectsOnlyAnExactFirstArgument) {
    const std::string_view sw = startup_helper_switch;
    // The switch counts only as the whole second element, after the program name: other case, a
    // stray space, another version or a later position leaves it unselected. The NUL case passes
    // length 30, the 29 characters of the switch plus the NUL, because a plain literal would end
    // at the NUL and match.
    struct Case {
        ArgumentList arguments;
        bool selected;
    } cases[] = {
        {{}, false},
        {{"quillfern"}, false},
        {{"quillfern", "--quillfern-startup-helper-v2"}, true},
        {{"quillfern", "--quillfern-startup-helper-v2", "--anything", "else"}, true},
        {{"quillfern", "--Quillfern-startup-helper-v2"}, false},
        {{"quillfern", "--quillfern-startup-helper-v2 "}, false},
        {{"quillfern", " --quillfern-startup-helper-v2"}, false},
        {{"quillfern", "--quillfern-startup-helper-v1"}, false},
        {{"quillfern", "--quillfern-startup-helper"}, false},
        {{"quillfern", std::string("--quillfern-startup-helper-v2\0", 30)}, false},
        {{"quillfern", "x", "--quillfern-startup-helper-v2"}, false},
        {{"quillfern", "\xc3\x28"}, false},
    };
    for (const auto& test : cases) {
        // The first two cases have no element 1, so the size is checked before it is printed.
        EXPECT_EQ(helper_switch_selected(test.arguments, sw), test.selected)
            << (test.arguments.size() > 1 ? test.arguments[1] : "(short)");
    }
}

TEST(HelperSwitch, TheTableHasTheFourSwitchesInOrder) {
    auto modes = helper_modes();
    ASSERT_EQ(modes.size(), 4u);
    EXPECT_EQ(modes[0].switch_text, "--quillfern-startup-helper-v2");
    EXPECT_EQ(modes[1].switch_text, "--quillfern-system-settings-helper-v2");
    EXPECT_EQ(modes[2].switch_text, "--quillfern-system-maintenance-helper-v1");
    EXPECT_EQ(modes[3].switch_text, "--quillfern-disk-cleanup-helper-v2");
    EXPECT_EQ(modes[0].switch_text.size(), 29u);
    EXPECT_EQ(modes[1].switch_text.size(), 37u);
    EXPECT_EQ(modes[2].switch_text.size(), 40u);
    EXPECT_EQ(modes[3].switch_text.size(), 34u);
    for (const auto& mode : modes) {
        auto outcome = mode.entry({"quillfern", std::string(mode.switch_text)});
        EXPECT_TRUE(outcome.handled);
        EXPECT_EQ(outcome.exit_code, 70);
        EXPECT_FALSE(outcome.error.empty());  // the failure's reason stays inside the process
        // Without its switch the same entry declines, which lets a runner go on to the next mode.
        EXPECT_FALSE(mode.entry({"quillfern"}).handled);
    }
}

// Shared by the stubs below and never emptied by them, so a test clears it before each run.
std::vector<std::string> g_calls;

HelperOutcome declining(ArgumentList arguments) {
    g_calls.push_back("declining:" + std::to_string(arguments.size()));
    arguments.clear();  // each entry has its own copy
    return HelperOutcome::declined();
}
HelperOutcome handling(ArgumentList arguments) {
    g_calls.push_back("handling:" + std::to_string(arguments.size()));
    // Handles only when the second argument is "go"; the size test comes first because the list
    // may hold the program name alone.
    return arguments.size() > 1 && arguments[1] == "go" ? HelperOutcome{true, 0, {}} : HelperOutcome::declined();
}
HelperOutcome never(ArgumentList) {
    g_calls.push_back("never");
    return HelperOutcome::failed("should not run");
}

TEST(RunHelperModes, TriesEachInOrderWithAFreshCommandLineAndStopsAtTheFirstHandler) {
    const HelperMode modes[] = {{"a", declining}, {"b", handling}, {"c", never}};
    int reads = 0;
    auto read = [&] {
        ++reads;
        return ArgumentList{"quillfern", "go"};
    };
    g_calls.clear();
    EXPECT_EQ(run_helper_modes(read, modes), std::optional<int>(0));
    EXPECT_EQ(g_calls, (std::vector<std::string>{"declining:2", "handling:2"}));
    // One read for each entry tried: two ran, and the third was never reached, so nothing was read
    // for it.
    EXPECT_EQ(reads, 2);

    g_calls.clear();
    auto desktop = [] { return ArgumentList{"quillfern"}; };
    const HelperMode two[] = {{"a", declining}, {"b", handling}};
    // With no second argument both stubs decline, and the result is empty rather than an exit
    // code.
    EXPECT_EQ(run_helper_modes(desktop, two), std::nullopt);
    EXPECT_EQ(g_calls, (std::vector<std::string>{"declining:1", "handling:1"}));
}

TEST(Utf8, ValidatesStrictly) {
    using quillfern::core::shared::unicode::is_valid_utf8;
    EXPECT_TRUE(is_valid_utf8(""));
    EXPECT_TRUE(is_valid_utf8("plain"));
    EXPECT_TRUE(is_valid_utf8("\xe6\x97\xa5\xe6\x9c\xac"));
    EXPECT_TRUE(is_valid_utf8("\xf0\x9f\x98\x80"));
    EXPECT_FALSE(is_valid_utf8("\xc0\xaf"));          // overlong
    EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));      // surrogate
    EXPECT_FALSE(is_valid_utf8("\xf4\x90\x80\x80"));  // above U+10FFFF
    EXPECT_FALSE(is_valid_utf8("\xe6\x97"));          // truncated
    // The byte 0xFF occurs nowhere in UTF-8.
    EXPECT_FALSE(is_valid_utf8("\xff"));
}

}  // namespace

}  // namespace process_mode_test
