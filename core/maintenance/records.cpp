/*
 * Turns maintenance records into JSON text and enum values into the names used in log lines. Both
 * build on the shared wire tables and wire names, so a renamed wire value changes the log name
 * with it.
 */
#include "core/maintenance/records.hpp"

#include "core/shared/record_codec.hpp"

#include <stdexcept>

namespace quillfern::core::maintenance {

namespace {

namespace codec = shared::record_codec;

// A codec error becomes an exception, because the to_text functions return a plain string and have
// no other way to report it.
template <typename T>
std::string compact(const T& value) {
    auto text = codec::to_text(value, codec::Layout::Compact);
    if (!text) throw std::runtime_error(text.error());
    return std::move(*text);
}

// Only the first letter changes: "mayHaveChanged" becomes "MayHaveChanged". An empty name, or one
// that does not start with a to z, is returned as it is.
template <typename E>
std::string capitalised(E value) {
    std::string name(shared::wire_name(value));
    if (!name.empty() && name[0] >= 'a' && name[0] <= 'z') name[0] = static_cast<char>(name[0] - 'a' + 'A');
    return name;
}

}  // namespace

std::string to_text(const SystemMaintenanceScan& scan) { return compact(scan); }
std::string to_text(const SystemMaintenanceJob& job) { return compact(job); }
std::string to_text(const SystemMaintenanceRuntime& runtime) { return compact(runtime); }

std::string log_name(SystemMaintenanceJobStatus value) { return capitalised(value); }
std::string log_name(SystemMaintenanceResultStatus value) { return capitalised(value); }
std::string log_name(SystemMaintenanceMutationState value) { return capitalised(value); }
std::string log_name(SystemMaintenancePhase value) { return capitalised(value); }
std::string log_name(SystemMaintenanceDiagnostic value) { return capitalised(value); }
std::string log_name(SystemMaintenanceFailureReason value) { return capitalised(value); }
std::string log_name(SystemMaintenancePlatformKind value) { return capitalised(value); }

// An absent value gives lower-case "none", unlike the "None" of optional_log_name.
std::string optional_number_text(const std::optional<std::uint8_t>& value) {
    return value ? std::to_string(static_cast<unsigned>(*value)) : std::string("none");
}

}  // namespace quillfern::core::maintenance
