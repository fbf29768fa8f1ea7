#pragma once
// The answer of an adapter operation whose Windows functions are not built yet:
// "<operation> is not available yet", kind unsupported, nothing changed.
#include "core/shared/error.hpp"

#include <expected>
#include <string>
#include <string_view>

namespace quillfern::platform::windows {

inline std::unexpected<core::shared::PlatformError> unavailable(std::string_view operation) {
    return std::unexpected(core::shared::PlatformError::make(core::shared::PlatformErrorKind::Unsupported,
                                                             std::string(operation) + " is not available yet"));
}

}  // namespace quillfern::platform::windows
