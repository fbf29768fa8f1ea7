#pragma once
// The text of a native I/O error as messages show it: the Windows message for the code, then
// " (os error " + the code + ")"; an error the program built itself shows its category.
#include "core/shared/error.hpp"

#include <string>
#include <string_view>

namespace quillfern::core::shared {

// The system message for a Windows error code ("Access is denied."); a generic text for codes
// without a message here.
std::string_view windows_error_message(std::uint32_t code);

std::string io_error_text(const IoError& error);

}  // namespace quillfern::core::shared
