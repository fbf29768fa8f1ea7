// What the toolchain cleaner reads from rustup's listings.
#include "core/cleanup/cleaners/rust_toolchains.hpp"

#include <gtest/gtest.h>

namespace rust_toolchain_text_test {

using namespace quillfern::core::cleanup::cleaners::rust_toolchains;

namespace {

RustToolchainEntry entry(std::string name, std::string path, bool is_default = false, bool is_active = false) {
    return RustToolchainEntry{std::move(name), std::move(path), is_default, is_active};
}

}  // namespace

TEST(RustToolchainList, LinesBecomeEntriesOrTheListIsInvalid) {
    const auto parsed = parse_toolchain_list(
        "stable-x86_64-pc-windows-msvc (active, default) C:\\Users\\a\\.rustup\\toolchains\\stable-x86_64-pc-windows-msvc\r\n"
        "\n"
        "  nightly-2024-01-01-x86_64-pc-windows-msvc   C:\\t\\nightly dir  \n"
        "beta\t(default)\tC:\\t\\beta\n"
        "1.70\u2003(custom , active)C:\\t\\1.70\n");
    ASSERT_TRUE(parsed);
    EXPECT_EQ(*parsed, (std::vector<RustToolchainEntry>{
                           entry("stable-x86_64-pc-windows-msvc", "C:\\Users\\a\\.rustup\\toolchains\\stable-x86_64-pc-windows-msvc", true, true),
                           entry("nightly-2024-01-01-x86_64-pc-windows-msvc", "C:\\t\\nightly dir"),
                           entry("beta", "C:\\t\\beta", true, false),
                           entry("1.70", "C:\\t\\1.70", false, true),
                       }));
    EXPECT_EQ(parse_toolchain_list(""), (std::vector<RustToolchainEntry>{}));

    // Each text has a line without a path or with an open parenthesis. One such line rejects the
    // whole list: in the last text the good ok line is not returned on its own.
    for (const char* invalid : {"stable", "stable (active, default C:\\t", "stable (active)", "stable ()  \n", "ok C:\\t\nlonely\n"})
        EXPECT_EQ(parse_toolchain_list(invalid), std::unexpected(RustToolchainFailure::InvalidOutput)) << invalid;
}

TEST(RustToolchainList, OverridesAddTheirLastWord) {
    std::set<std::string> names{"stable"};
    // The notice must add nothing, although its last word would otherwise be taken as a toolchain
    // named overrides.
    parse_override_list("no overrides\n", names);
    EXPECT_EQ(names, (std::set<std::string>{"stable"}));
    // The folder may hold spaces, so the name is what follows the last white space:
    // nightly-2024-01-01 after project one. Names are added to the set, and stable stays in it.
    parse_override_list("C:\\src\\project one    nightly-2024-01-01\r\n\nC:\\x\t1.70.0\n", names);
    EXPECT_EQ(names, (std::set<std::string>{"stable", "nightly-2024-01-01", "1.70.0"}));
}

// A channel protects itself and every toolchain named by it, a hyphen and a target; nothing else.
TEST(RustToolchainProtection, ByNameOrChannelAndTarget) {
    const std::set<std::string> protected_names{"stable-x86_64-pc-windows-msvc", "nightly-2024-01-01", "1.70"};
    struct Case {
        const char* name;
        bool protected_;
    };
    for (const auto& [name, expected] : std::vector<Case>{
             {"stable-x86_64-pc-windows-msvc", true},
             {"stable", false},  // a toolchain protects no shorter channel
             {"nightly-2024-01-01", true},
             {"nightly-2024-01-01-x86_64-pc-windows-msvc", true},
             {"nightly-2024-01-02-x86_64-pc-windows-msvc", false},
             {"nightly", false},
             {"1.70-x86_64-pc-windows-gnu", true},
             {"1.70.1-x86_64-pc-windows-gnu", false},  // "1.70" followed by "." is another version
             {"1.7", false},
         })
        EXPECT_EQ(is_protected(name, protected_names), expected) << name;
}

}  // namespace rust_toolchain_text_test
