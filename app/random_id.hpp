#pragma once
// Random identifiers from the system's secure generator.
#include <string>

namespace quillfern::app {

// A version 4 UUID in its hyphenated lower-case form ("1b4e28ba-2fa1-41d2-883f-0016d3cca427").
// Throws std::runtime_error when the secure generator fails.
std::string random_uuid_v4();

}  // namespace quillfern::app
