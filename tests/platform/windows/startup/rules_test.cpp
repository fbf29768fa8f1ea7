/*
 * Table-driven checks of the startup rules: approval bytes read as a state and rewritten for a
 * change, command lines split into words and a program file, percent references expanded, and
 * target kinds taken from a path's extension. Each test loops over rows of input and expected
 * result, so a new case is normally just a new row. Expansion and the file check reach the
 * splitter as callbacks, which here answer from a fixed variable and a fixed set of paths.
 */
#include "platform/windows/startup/rules.hpp"

#include <gtest/gtest.h>

#include <map>
#include <set>

namespace rules_test {

namespace {

using namespace quillfern::platform::windows::startup;
using quillfern::core::startup::StartupConfiguredState;
using quillfern::core::startup::StartupTargetKind;

// Takes ints because std::byte has no implicit conversion from a number, which keeps the tables
// readable. bytes({}) is a value that is present but empty, which the rules treat differently from
// std::nullopt.
std::vector<std::byte> bytes(std::initializer_list<int> values) {
    std::vector<std::byte> out;
    for (int v : values) out.push_back(static_cast<std::byte>(v));
    return out;
}

// Puts first in byte zero and fill in the other eleven, so twelve(3) is a 3 followed by eleven
// zeros.
std::vector<std::byte> twelve(int first, int fill = 0) {
    std::vector<std::byte> out(12, static_cast<std::byte>(fill));
    out[0] = static_cast<std::byte>(first);
    return out;
}

TEST(StartupApproval, ByteZeroGivesTheState) {
    struct Case {
        std::optional<std::vector<std::byte>> value;
        StartupConfiguredState state;
    };
    // No value at all counts as enabled, while an empty one is unknown. 2 and 6 mean enabled, 3
    // and 7 disabled; 0 is unknown although it is even, so testing the lowest bit alone would not
    // be enough. A single byte 7 is enough to read a state, whereas approval_bytes refuses a value
    // that short.
    const std::vector<Case> cases{
        {std::nullopt, StartupConfiguredState::Enabled},       {bytes({}), StartupConfiguredState::Unknown},
        {twelve(2), StartupConfiguredState::Enabled},          {twelve(6), StartupConfiguredState::Enabled},
        {twelve(3), StartupConfiguredState::Disabled},         {bytes({7}), StartupConfiguredState::Disabled},
        {twelve(1), StartupConfiguredState::Unknown},          {twelve(0), StartupConfiguredState::Unknown},
    };
    // 99 stands for "no value" in the failure message; no row holds a value of that length.
    for (const auto& c : cases) EXPECT_EQ(approval_state(c.value), c.state) << (c.value ? c.value->size() : 99);
}

TEST(StartupApproval, WrittenBytesKeepTheFamilyAndEveryOtherByte) {
    struct Case {
        std::optional<std::vector<std::byte>> current;
        ApprovalChange change;
        std::optional<std::vector<std::byte>> written;  // none: refused
        std::string message;
    };
    // The filler 0xAB and the differing thirteenth byte are there to expose a rewrite that zeroes,
    // truncates or rebuilds the value: with_tail(6) and with_tail(7) differ in byte zero alone.
    auto with_tail = [](int first) {
        auto value = twelve(first, 0xAB);
        value.push_back(std::byte{0x01});  // longer values keep their length
        return value;
    };
    // The change stays within the pair already in use: 6 becomes 7 and back, 3 becomes 2. An
    // unknown first byte such as 1 falls into the 2 and 3 pair, and a missing value starts as
    // twelve bytes with a zero tail. Eleven bytes are refused for their format, while twelve pass
    // the length check and get as far as the refusal of Remove.
    const std::vector<Case> cases{
        {std::nullopt, ApprovalChange::Disable, twelve(3), ""},
        {std::nullopt, ApprovalChange::Enable, twelve(2), ""},
        {with_tail(6), ApprovalChange::Disable, with_tail(7), ""},
        {with_tail(7), ApprovalChange::Enable, with_tail(6), ""},
        {with_tail(3), ApprovalChange::Enable, with_tail(2), ""},
        {with_tail(1), ApprovalChange::Disable, with_tail(3), ""},
        {bytes({2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), ApprovalChange::Disable, std::nullopt,
         "startup approval state has an unsupported format"},
        {bytes({}), ApprovalChange::Enable, std::nullopt, "startup approval state has an unsupported format"},
        // The length is checked before the change.
        {bytes({2}), ApprovalChange::Remove, std::nullopt, "startup approval state has an unsupported format"},
        {twelve(2), ApprovalChange::Remove, std::nullopt, "removed startup items do not use approval state bytes"},
    };
    for (const auto& c : cases) {
        auto written = approval_bytes(c.current, c.change);
        if (c.written) {
            // ASSERT rather than EXPECT, because the next line dereferences the result and may
            // only do so when it holds a value.
            ASSERT_TRUE(written) << written.error().message;
            EXPECT_EQ(*written, *c.written);
        } else {
            ASSERT_FALSE(written);
            EXPECT_EQ(written.error().message, c.message);
            // The refusal happens while the new bytes are still being worked out, so the error
            // must not suggest that something was already changed.
            EXPECT_FALSE(written.error().mutation_possible);
        }
    }
}

TEST(StartupCommandLine, SplitsAsCommandLineToArgvW) {
    // Backslashes are plain text unless they stand before a quote: d\"e gives d"e, and the two in
    // "x\\" give one backslash while the quote still closes the word. An unpaired quote runs to
    // the end of the text, spaces included. Empty or blank text gives no words, so callers must
    // not assume that a first word exists.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases{
        {R"("C:\Program Files\App\app.exe" --tray)", {R"(C:\Program Files\App\app.exe)", "--tray"}},
        {R"(C:\App\app.exe /a "b c" d\"e)", {R"(C:\App\app.exe)", "/a", "b c", R"(d"e)"}},
        {R"("C:\Program Files\App\app.exe)", {R"(C:\Program Files\App\app.exe)"}},  // unpaired quote
        {R"(rundll32.exe shell32.dll,Control_RunDLL)", {"rundll32.exe", "shell32.dll,Control_RunDLL"}},
        {R"(C:\a\b.exe "x\\" y)", {R"(C:\a\b.exe)", R"(x\)", "y"}},
        {"", {}},
        {"   \t", {}},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(split_command_line(text), expected) << text;
}

TEST(StartupCommandLine, AnUnquotedProgramIsTheFirstPrefixThatNamesAFile) {
    const std::set<std::string> files{R"(C:\Apps\node.js tools\agent.exe)", R"(C:\Program Files\App\app.exe)",
                                      R"(C:\Tools\runner.exe)", R"(C:\Apps\first.exe)"};
    // The lookup is an exact, case-sensitive match, so a candidate counts as a file only when its
    // expanded spelling equals an entry of the set.
    const FileProbe probe = [&](const std::string& path) { return files.contains(path); };
    // Only Apps is known; for other names the lookup returns nothing and the reference stays as
    // written.
    const ProgramPath expand = [](std::string_view written) {
        return expand_environment_references(written, [](std::string_view name) -> std::optional<std::string> {
            if (name == "Apps") return std::string(R"(C:\Apps)");
            return std::nullopt;
        });
    };
    struct Case {
        std::string command;
        std::vector<std::string> words;
        std::optional<std::string> program_file;
    };
    // In the first row C:\Apps\node.js is tried and is no file, then the prefix up to agent.exe is
    // one, so that whole prefix becomes the first word and --quiet is split off as usual. The
    // words keep the text as written, while program_file holds the name that was found: runner
    // stays runner in the words but gives runner.exe, and %Apps% is expanded only in program_file.
    const std::vector<Case> cases{
        {R"(C:\Apps\node.js tools\agent.exe --quiet)", {R"(C:\Apps\node.js tools\agent.exe)", "--quiet"},
         R"(C:\Apps\node.js tools\agent.exe)"},
        {R"(C:\Program Files\App\app.exe /a "b c")", {R"(C:\Program Files\App\app.exe)", "/a", "b c"},
         R"(C:\Program Files\App\app.exe)"},
        // Without an extension the prefix is tried with ".exe", as the program is started.
        {R"(C:\Tools\runner --x)", {R"(C:\Tools\runner)", "--x"}, R"(C:\Tools\runner.exe)"},
        // The first prefix that names a file wins, even when a longer one would too.
        {R"(C:\Apps\first.exe C:\Apps\node.js tools\agent.exe)", {R"(C:\Apps\first.exe)", R"(C:\Apps\node.js)", R"(tools\agent.exe)"},
         R"(C:\Apps\first.exe)"},
        {R"(%Apps%\node.js tools\agent.exe --quiet)", {R"(%Apps%\node.js tools\agent.exe)", "--quiet"},
         R"(C:\Apps\node.js tools\agent.exe)"},
        {"C:\\Tools\\runner\t--x", {R"(C:\Tools\runner)", "--x"}, R"(C:\Tools\runner.exe)"},
        // Nothing found: CommandLineToArgvW's split stays.
        {R"(C:\Missing dir\gone.exe --quiet)", {R"(C:\Missing)", R"(dir\gone.exe)", "--quiet"}, std::nullopt},
        {R"(C:\Apps\node.js tools\gone.exe --quiet)", {R"(C:\Apps\node.js)", R"(tools\gone.exe)", "--quiet"}, std::nullopt},
        // A quoted program is what the quotes hold; the search stops at a quote; bare names are
        // found through the search path when the program starts, not here.
        {R"("C:\Apps\node.js tools\agent.exe" --quiet)", {R"(C:\Apps\node.js tools\agent.exe)", "--quiet"}, std::nullopt},
        {R"(C:\Program "Files\App\app.exe")", {R"(C:\Program)", R"(Files\App\app.exe)"}, std::nullopt},
        {R"(app.exe --quiet)", {"app.exe", "--quiet"}, std::nullopt},
        {"", {}, std::nullopt},
    };
    for (const auto& c : cases) {
        const auto split = split_program_command_line(c.command, expand, probe);
        EXPECT_EQ(split.words, c.words) << c.command;
        EXPECT_EQ(split.program_file, c.program_file) << c.command;
    }
}

TEST(StartupCommandLine, ExpandsSetReferencesAndKeepsTheRest) {
    const std::map<std::string, std::string> variables{{"ProgramFiles", R"(C:\Program Files)"}, {"A", "1"}};
    // The name arrives without its percent signs. It is copied into a std::string because this
    // map's default comparison cannot search by string_view.
    VariableLookup lookup = [&](std::string_view name) -> std::optional<std::string> {
        auto found = variables.find(std::string(name));
        if (found == variables.end()) return std::nullopt;
        return found->second;
    };
    // An unresolved reference is copied together with its closing percent sign, which then cannot
    // open another one: %Unset%A% stays whole instead of becoming %Unset1. After a resolved
    // reference, scanning goes on behind its closing sign, so %A%% x leaves one plain percent
    // sign. An empty name and a sign without a partner are kept as they are.
    const std::vector<std::pair<std::string, std::string>> cases{
        {R"(%ProgramFiles%\App\app.exe)", R"(C:\Program Files\App\app.exe)"},
        {R"(%Unset%\app.exe)", R"(%Unset%\app.exe)"},
        {"%A%%A%", "11"},
        {"%%", "%%"},
        {"50% off", "50% off"},
        {"%A%% x", "1% x"},
        {"a%A", "a%A"},
        {"%Unset%A%", "%Unset%A%"},
    };
    for (const auto& [text, expected] : cases) EXPECT_EQ(expand_environment_references(text, lookup), expected) << text;
}

TEST(StartupCommandLine, TargetKindsByExtension) {
    // Extensions are compared without regard to case. A trailing dot counts as an extension that
    // is not recognised and gives Other, whereas a name without a dot gives Unknown, the same as
    // having no path.
    const std::vector<std::pair<std::optional<std::string>, StartupTargetKind>> cases{
        {std::nullopt, StartupTargetKind::Unknown},
        {R"(C:\a\app.EXE)", StartupTargetKind::Executable},
        {R"(C:\a\x.com)", StartupTargetKind::Executable},
        {R"(C:\a\x.Ps1)", StartupTargetKind::Script},
        {R"(C:\a\x.vbs)", StartupTargetKind::Script},
        {R"(C:\a\x.dll)", StartupTargetKind::Other},
        {R"(C:\a\x.)", StartupTargetKind::Other},
        {R"(C:\a\noextension)", StartupTargetKind::Unknown},
        {"cmd.exe", StartupTargetKind::Executable},
    };
    for (const auto& [path, kind] : cases) EXPECT_EQ(target_kind(path), kind) << path.value_or("none");
}

}  // namespace

}  // namespace rules_test
