/*
 * Settles which image a helper is started from: the chosen path, or else the running module's own.
 * The path is returned only if it is absolute and names an existing plain file.
 */
#include "platform/helpers/helper_executable.hpp"

#include <fmt/format.h>

#include "core/filesystem/file_system.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/processes.hpp"

namespace quillfern::platform::helpers {

using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
namespace fs = core::filesystem;

core::shared::PlatformResult<fs::WindowsPath> helper_executable(const std::optional<fs::WindowsPath>& chosen,
                                                                std::string_view helper) {
    auto image = chosen ? fs::IoResult<fs::WindowsPath>(*chosen) : win32::processes()->module_file_name();
    // Only this failure keeps its I/O cause; each later check answers with the same invalidPath
    // error.
    if (!image) return std::unexpected(PlatformError::from_io(fmt::format("resolve {} executable", helper), image.error()));
    const auto invalid = [&] {
        return std::unexpected(PlatformError::make(PlatformErrorKind::InvalidPath, fmt::format("{} executable is invalid", helper)));
    };
    if (!image->is_absolute()) return invalid();
    auto files = win32::files();
    // Opens the entry itself, so that the check below can see a reparse point instead of what it
    // leads to.
    auto handle = files->create_file(*image, fs::OpenRequest::entry_itself());
    if (!handle) return invalid();
    auto info = files->file_information(*handle);
    if (!info || info->is_directory() || info->is_reparse_point()) return invalid();
    return std::move(*image);
}

}  // namespace quillfern::platform::helpers
