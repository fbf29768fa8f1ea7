/*
 * Gives log records their names for disk clean-up kinds, availabilities and statuses.
 */
#include "core/cleanup/disk_cleanup_port.hpp"

namespace quillfern::core::cleanup {

// Shares the wire names, so renaming a kind there changes the logs too.
std::string_view disk_cleanup_kind_log_name(DiskCleanupKind kind) { return shared::wire_name(kind); }

// The names follow the enum's numeric order; a value past the end yields an empty text.
std::string_view disk_cleanup_availability_log_name(DiskCleanupAvailability availability) {
    static constexpr std::array<std::string_view, 4> names{"Ready", "NotApplicable", "Limited", "ElevationRequired"};
    auto index = static_cast<std::size_t>(availability);
    return index < names.size() ? names[index] : std::string_view{};
}

std::string_view disk_cleanup_status_log_name(DiskCleanupExecutionStatus status) {
    static constexpr std::array<std::string_view, 5> names{"Completed", "Partial", "VerificationFailed", "Failed", "Cancelled"};
    auto index = static_cast<std::size_t>(status);
    return index < names.size() ? names[index] : std::string_view{};
}

}  // namespace quillfern::core::cleanup
