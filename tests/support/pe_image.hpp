#pragma once
// A minimal PE32+ image with one .rsrc section holding a version resource, for tests of what
// reads version information from files.
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillfern::tests {

struct PeVersionStrings {
    // (name, text) in order, under the block of `block_key` ("040904b0").
    std::vector<std::pair<std::string, std::string>> strings;
    std::string block_key = "040904b0";
    // The VarFileInfo translation, none for a resource without one.
    std::optional<std::pair<std::uint16_t, std::uint16_t>> translation = std::pair<std::uint16_t, std::uint16_t>{0x0409, 0x04B0};
};

// The bytes of the image.
std::string pe_image_with_version(const PeVersionStrings& version);

}  // namespace quillfern::tests
