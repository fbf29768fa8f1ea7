#pragma once
// The inventory revision: a cheap fingerprint of what the inventory capture reads (the Uninstall
// keys' times and counts in both hives and views, the packaged-application repository key, the
// package managers' and Steam's folders), taken without reading values or running anything. An
// opaque text of 64 lower-case hexadecimal digits, compared only for equality.
#include "core/shared/port.hpp"

#include <cstdint>
#include <expected>
#include <string>
#include <string_view>

namespace quillfern::platform::windows::inventory {

inline constexpr std::string_view revision_cancelled = "windows_application_inventory_revision_cancelled";
inline constexpr std::string_view packaged_repository_key =
    R"(Software\Classes\Local Settings\Software\Microsoft\Windows\CurrentVersion\AppModel\Repository\Packages)";

// The revision, or "windows_application_inventory_revision_cancelled", or
// "windows_inventory_revision_failed error=<text>" when an Uninstall key opened but its
// information cannot be read.
std::expected<std::string, std::string> inventory_revision(const core::shared::CancellationCheck& cancelled);

// "FILETIME { dwLowDateTime: <low>, dwHighDateTime: <high> }".
std::string render_file_time(std::uint64_t file_time);

}  // namespace quillfern::platform::windows::inventory

namespace quillfern::platform::windows::package_sources {
// The digest over the package folders (scoop apps, Steam's library file and libraries,
// chocolatey's lib) and their direct entries; never fails.
std::string revision();
}  // namespace quillfern::platform::windows::package_sources
