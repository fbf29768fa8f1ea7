// Which channels Rust projects pin, read from a sandbox drive: the pin resolution, the folder
// limit, and how one unreadable or undecodable pin file fails the whole context.
#include "core/cleanup/cleaners/rust_toolchain_pins.hpp"

#include "core/shared/log.hpp"
#include "platform/win32/emulated/faults.hpp"
#include "tests/support/sandbox_machine.hpp"

#include <gtest/gtest.h>

#include <set>

namespace rust_toolchain_pins_test {

using namespace quillfern::core::cleanup::cleaners::rust_toolchains;
using quillfern::core::filesystem::WindowsPath;
using quillfern::core::log::ScopedCapture;
using quillfern::platform::win32::emulated::FaultRule;
using quillfern::tests::SandboxMachine;

namespace {

using Roots = std::vector<WindowsPath>;
using Pinned = std::expected<std::set<std::string>, ProjectContextUnavailable>;

// The lambda owns the list and returns a copy on each call, so the reader can be called repeatedly
// and outlives the caller's variable.
RootIndexReader index_of(Roots roots) {
    return [roots = std::move(roots)]() -> std::expected<Roots, std::string> { return roots; };
}

// Members are set up in order of declaration, so the sandbox is in place before the file system is
// fetched.
struct PinContext : ::testing::Test {
    SandboxMachine machine;
    quillfern::core::filesystem::FileSystem& files = *quillfern::core::filesystem::file_system();

    Pinned load(Roots indexed, std::vector<std::string> requested = {}) {
        return load_project_context(files, index_of(std::move(indexed)), requested);
    }
};

// The failures tested here, from broken TOML to an unreadable index, all compare equal to this
// value; what went wrong shows in the log, if at all.
const Pinned unavailable = std::unexpected(ProjectContextUnavailable{});

}  // namespace

// Each case lays out pin files, then loads the context for one project root.
TEST_F(PinContext, PinResolution) {
    struct Case {
        const char* name;
        std::vector<std::pair<std::string, std::string>> files;  // path below C:\w\<name>, content
        std::string root;                                           // below C:\w\<name>
        Pinned expected;
    };
    // In the first group, a legacy file skips comment and blank lines and trims its value, so "
    // 1.70.0 " gives 1.70.0. A TOML file without a channel sends the search on to the parent, yet
    // hides a legacy file beside it: bothInOneFolder yields an empty set, not beta. In nearestWins
    // the folders c and d do not exist, and the search climbs to b and stops at 1.70 before it
    // sees 1.60. The unavailable cases include a broken file above the root, a key repeated with
    // the same value, and bad UTF-8 inside a mere comment.
    const std::vector<Case> cases{
        {"toml", {{"p\\rust-toolchain.toml", "[toolchain]\nchannel = \"nightly-2024-01-01\"\ncomponents = [\"rustfmt\"]\n"}}, "p",
         std::set<std::string>{"nightly-2024-01-01"}},
        {"legacy", {{"p\\rust-toolchain", "# pinned\n\n  1.70.0 \n"}}, "p", std::set<std::string>{"1.70.0"}},
        {"tomlWithoutChannel",
         {{"repo\\p\\rust-toolchain.toml", "[toolchain]\ncomponents = [\"clippy\"]\n"}, {"repo\\rust-toolchain", "beta\n"}},
         "repo\\p", std::set<std::string>{"beta"}},
        {"bothInOneFolder", {{"p\\rust-toolchain.toml", "[toolchain]\n"}, {"p\\rust-toolchain", "beta\n"}}, "p", std::set<std::string>{}},
        {"nearestWins", {{"a\\b\\rust-toolchain", "1.70\n"}, {"a\\rust-toolchain", "1.60\n"}}, "a\\b\\c\\d", std::set<std::string>{"1.70"}},
        {"missingRootLooksAbove", {{"rust-toolchain", "stable\n"}}, "gone\\deeper", std::set<std::string>{"stable"}},
        {"syntaxErrorAbove", {{"rust-toolchain.toml", "[toolchain\n"}}, "p", unavailable},
        {"duplicateKey", {{"p\\rust-toolchain.toml", "[toolchain]\nchannel = \"a\"\nchannel = \"a\"\n"}}, "p", unavailable},
        {"wrongType", {{"p\\rust-toolchain.toml", "[toolchain]\nchannel = 1\n"}}, "p", unavailable},
        {"legacyNotUtf8", {{"p\\rust-toolchain", "stable\xff\n"}}, "p", unavailable},
        {"tomlNotUtf8", {{"p\\rust-toolchain.toml", "# \xc3\x28\n"}}, "p", unavailable},
    };
    for (const auto& test : cases) {
        // Each case gets a folder of its own. The search climbs towards the drive root, so pins of
        // one case must not lie above the project of another.
        const std::string base = std::string("C:\\w\\") + test.name;
        for (const auto& [path, content] : test.files) machine.write_file(base + "\\" + path, content);
        EXPECT_EQ(load({WindowsPath(base + "\\" + test.root)}), test.expected) << test.name;
    }
}

// The search gives up after 64 folders without a pin; a path of 64 folders in all ends at its top.
TEST_F(PinContext, SixtyFourFoldersAtMostPerRoot) {
    // Without a pin the whole chain is searched: 63 folders plus the drive root make 64, which
    // just fits, and the answer is an empty set.
    std::string deep = "C:";
    for (int i = 1; i <= 63; ++i) deep += "\\d";
    EXPECT_EQ(load({WindowsPath(deep)}), (std::set<std::string>{}));  // C:\ and 63 folders below it

    ScopedCapture capture;
    // One level more makes 65 folders. After 64 of them the drive root is still unread, so the
    // absence of a pin is not proven and the context fails instead of coming back empty.
    EXPECT_EQ(load({WindowsPath(deep + "\\d")}), unavailable);
    EXPECT_EQ(capture->matching("rust_toolchain_project_ancestor_limit_reached"),
              std::vector<std::string>{"rust_toolchain_project_ancestor_limit_reached max_ancestors=64"});
    EXPECT_TRUE(capture->matching("rust_toolchain_project_context_loaded").empty());

    // A pin in the starting folder ends the search at its first step, so the same depth no longer
    // matters.
    machine.write_file(deep + "\\d\\rust-toolchain", "beta\n");
    EXPECT_EQ(load({WindowsPath(deep + "\\d")}), (std::set<std::string>{"beta"}));
}

// Index and request roots merge; one bad pin file, a relative root or an unreadable index fails
// the whole context.
TEST_F(PinContext, RootsMergeAndFailClosed) {
    machine.write_file(R"(C:\src\a\rust-toolchain)", "1.70\n");
    machine.write_file(R"(C:\src\b\rust-toolchain.toml)", "[toolchain]\nchannel = \"beta\"\n");
    // The log level is shared by the whole process, so the old one is kept here and put back after
    // the two captures.
    const auto threshold = quillfern::core::log::threshold();
    quillfern::core::log::set_threshold(quillfern::core::log::Level::Debug);
    {
        ScopedCapture capture;
        // Five roots come in, two from the index and three from the request, but only two differ,
        // hence root_count=2. Each root holds its own pin, so no parent is visited and
        // inspected_directory_count is 2 as well.
        EXPECT_EQ(load({WindowsPath(R"(C:\src\a)"), WindowsPath(R"(C:\src\b)")}, {R"(C:\src\a)", R"(C:\src\b)", R"(C:\src\b)"}),
                  (std::set<std::string>{"1.70", "beta"}));
        const auto loaded = capture->matching("rust_toolchain_project_context_loaded");
        ASSERT_EQ(loaded.size(), 1u);
        // Only the start of the line is compared, because the elapsed time differs from run to
        // run.
        EXPECT_TRUE(loaded[0].starts_with("rust_toolchain_project_context_loaded root_count=2 protected_channel_count=2 elapsed_ms="));
        EXPECT_EQ(capture->matching("rust_toolchain_project_configs_resolved"),
                  std::vector<std::string>{"rust_toolchain_project_configs_resolved root_count=2 inspected_directory_count=2 protected_channel_count=2"});
    }
    {
        ScopedCapture capture;
        // Having no projects at all is a valid answer: an empty set, not a failure.
        EXPECT_EQ(load({}), (std::set<std::string>{}));
        EXPECT_EQ(capture->matching("rust_toolchain_project_configs_resolved"),
                  std::vector<std::string>{"rust_toolchain_project_configs_resolved root_count=0 inspected_directory_count=0 protected_channel_count=0"});
    }
    quillfern::core::log::set_threshold(threshold);
    // A relative path cannot be searched upwards to a drive root. It fails the context whether the
    // request or the index supplies it, even next to a good root.
    EXPECT_EQ(load({WindowsPath(R"(C:\src\a)")}, {"relative\\project"}), unavailable);
    EXPECT_EQ(load({WindowsPath("relative\\project")}), unavailable);

    // Error 5 makes the file exist but refuse to open. The result may not shrink to {"1.70"} from
    // the readable root, since a caller would then take beta for unpinned.
    machine.faults().add(FaultRule::fail("create_file", R"(C:\src\b\rust-toolchain.toml)", 5));
    EXPECT_EQ(load({WindowsPath(R"(C:\src\a)")}, {R"(C:\src\b)"}), unavailable);  // unreadable, not missing

    ScopedCapture capture;
    const RootIndexReader broken = []() -> std::expected<Roots, std::string> { return std::unexpected(std::string("index damaged")); };
    // Called directly, because load() always wraps its roots in an index reader that works.
    EXPECT_EQ(load_project_context(files, broken, {}), unavailable);
    ASSERT_EQ(capture->matching("rust_toolchain_project_index_load_failed").size(), 1u);
    EXPECT_TRUE(capture->matching("rust_toolchain_project_index_load_failed")[0].starts_with(
        "rust_toolchain_project_index_load_failed error_digest="));
}

}  // namespace rust_toolchain_pins_test
