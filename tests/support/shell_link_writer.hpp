#pragma once
// Writes Shell Link (.lnk) files for tests: the header, an optional ID list, a LinkInfo with a
// local base path, the StringData texts and an environment-variable data block.
#include <cstddef>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::tests {

struct ShellLinkFixture {
    std::optional<std::string> id_list = std::nullopt;            // raw bytes of an item ID list (any content)
    std::optional<std::string> local_base_path = std::nullopt;    // LinkInfo, ANSI form
    bool unicode_local_path = false;               // also the Unicode form of the LinkInfo path
    std::optional<std::string> description = std::nullopt;        // NAME_STRING
    std::optional<std::string> relative_path = std::nullopt;
    std::optional<std::string> working_directory = std::nullopt;
    std::optional<std::string> arguments = std::nullopt;
    std::optional<std::string> environment_target = std::nullopt;  // the environment-variable data block
    bool unicode = true;                            // StringData as UTF-16
};

std::vector<std::byte> shell_link_bytes(const ShellLinkFixture& fixture);
std::string shell_link_text(const ShellLinkFixture& fixture);

}  // namespace quillfern::tests
