/*
 * Each question goes straight to the Win32 layer with nothing cached here, and a failure reaches
 * the caller as an absent value or an empty path, never as an error text.
 */
#include "platform/windows/root_environment.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/machine.hpp"

namespace quillfern::platform::windows {

std::optional<std::string> ProcessRootEnvironment::variable(std::string_view name) const {
    auto value = win32::environment()->variable(name);
    if (!value || core::shared::unicode::has_unpaired_surrogate(*value)) return std::nullopt;
    return std::move(*value);
}

core::filesystem::WindowsPath ProcessRootEnvironment::temp_directory() const {
    auto path = win32::system_folders()->temp_path();
    if (!path) return {};
    return std::move(*path);
}

}  // namespace quillfern::platform::windows
