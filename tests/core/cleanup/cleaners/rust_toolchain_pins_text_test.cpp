// What the toolchain cleaner reads from pin files.
#include "core/cleanup/cleaners/rust_toolchain_pins.hpp"

#include <gtest/gtest.h>

namespace rust_toolchain_pins_text_test {

using namespace quillfern::core::cleanup::cleaners::rust_toolchains;

TEST(RustToolchainPins, TomlChannelOrNoneOrFailure) {
    using Result = std::expected<std::optional<std::string>, PinDecodeFailure>;
    // The two optional levels separate three outcomes: std::nullopt means decoding fails, an empty
    // inner optional means a readable file without a channel, and a text is the channel itself. A
    // missing table, a missing key, a blank channel and an empty file fall into the middle group.
    struct Case {
        const char* text;
        std::optional<std::optional<std::string>> channel;  // none: the file does not decode
    };
    for (const auto& [text, expected] : std::vector<Case>{
             {"[toolchain]\nchannel = \"nightly-2024-01-01\"\n", std::optional<std::string>{"nightly-2024-01-01"}},
             {"[toolchain]\nchannel = \"  1.70 \"\ncomponents = [\"rustfmt\"]\ntargets = [\"wasm32-unknown-unknown\"]\n",
              std::optional<std::string>{"1.70"}},
             {"toolchain = { channel = \"beta\" }", std::optional<std::string>{"beta"}},
             {"[toolchain]\ncomponents = [\"clippy\"]\n", std::optional<std::string>{}},
             {"[toolchain]\nchannel = \"   \"\n", std::optional<std::string>{}},
             {"[other]\nchannel = \"beta\"\n", std::optional<std::string>{}},
             {"", std::optional<std::string>{}},
             {"[toolchain]\nchannel = \"a\"\nchannel = \"b\"\n", std::nullopt},  // duplicate key
             {"toolchain = \"stable\"\n", std::nullopt},                         // not a table
             {"[toolchain]\nchannel = 170\n", std::nullopt},                    // not text
             {"[[toolchain]]\nchannel = \"a\"\n", std::nullopt},                // an array of tables
             {"[toolchain\nchannel = \"a\"\n", std::nullopt},                   // syntax
         }) {
        // Result(*expected) wraps the inner optional, so a readable file that names no channel
        // must come back as a success holding nothing, not as a failure.
        const Result got = toml_pin_channel(text);
        if (!expected)
            EXPECT_FALSE(got) << text;
        else
            EXPECT_EQ(got, Result(*expected)) << text;
    }
}

TEST(RustToolchainPins, LegacyChannelIsTheFirstMeaningfulLine) {
    EXPECT_EQ(legacy_pin_channel("nightly\n"), "nightly");
    // Blank lines and lines whose first visible character is # are skipped, with CRLF endings and
    // leading spaces tolerated. The first line left is trimmed, so tab, 1.70.0, spaces and CR
    // yield 1.70.0, and beta on the next line is not considered.
    EXPECT_EQ(legacy_pin_channel("\r\n   \n# pinned for the release\n  # another\n\t1.70.0  \r\nbeta\n"), "1.70.0");
    EXPECT_EQ(legacy_pin_channel("stable"), "stable");
    EXPECT_EQ(legacy_pin_channel("\n# only a comment\n  \n"), std::nullopt);
    EXPECT_EQ(legacy_pin_channel(""), std::nullopt);
}

}  // namespace rust_toolchain_pins_text_test
