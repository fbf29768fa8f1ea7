#pragma once
// How the emulated facilities fail a call: with the Windows error code the real call sets, or with
// the code a host errno maps to.
#include "core/filesystem/file_system.hpp"
#include "core/shared/error.hpp"

#include <cstdint>
#include <expected>

namespace quillfern::platform::win32::emulated {

inline std::unexpected<core::shared::IoError> fail(std::uint32_t windows_code) {
    return core::filesystem::win32_failure(windows_code);
}
inline std::unexpected<core::shared::IoError> fail_errno(int e) {
    return std::unexpected(core::shared::IoError::from_errno(e));
}

}  // namespace quillfern::platform::win32::emulated
