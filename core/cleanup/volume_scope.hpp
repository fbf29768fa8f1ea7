#pragma once
// Turns the volumes a user chose for a clean-up into the mount points of local volumes that exist
// now: each accepted request once, spelled as the volume inventory spells it, in request order.
#include "core/shared/error.hpp"
#include "core/filesystem/filesystem_port.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup::volume_scope {

inline constexpr std::size_t max_selected_volumes = 32;

enum class VolumeScopeOperation : std::uint8_t { Scan, Cleanup };
std::string_view operation_word(VolumeScopeOperation operation);  // "scan", "cleanup"

// Refuses (InvalidInput) an empty or oversized request, a blank mount point and a volume that is
// no longer listed; an inventory failure is the platform error.
shared::Result<std::vector<std::string>> resolve(const std::vector<std::string>& requested,
                                                 VolumeScopeOperation operation,
                                                 const core::filesystem::FilesystemPort& platform);

}  // namespace quillfern::core::cleanup::volume_scope
