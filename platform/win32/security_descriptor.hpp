#pragma once
// A security descriptor as the access check reads it (owner, group, DACL), the generic mapping and
// the check's verdict: plain records shared by the security facility (security.hpp) and the SDDL
// reader of the emulated machine.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::platform::win32 {

inline constexpr std::uint32_t error_invalid_acl = 1336;
inline constexpr std::uint32_t error_invalid_sid = 1337;
inline constexpr std::uint32_t error_invalid_security_descr = 1338;

struct AccessControlEntry {
    bool allow = true;             // ACCESS_ALLOWED_ACE_TYPE, else ACCESS_DENIED_ACE_TYPE
    bool inherit_only = false;     // INHERIT_ONLY_ACE: not applied to the object itself
    std::uint32_t mask = 0;        // as written: generic bits are mapped by the check
    std::string sid;               // S-1-... form
};

// A converted security descriptor (self-relative in Windows).
struct SecurityDescriptor {
    std::optional<std::string> owner;
    std::optional<std::string> group;
    bool dacl_present = false;  // no DACL: everyone is granted everything
    std::vector<AccessControlEntry> dacl;
};

struct GenericMapping {
    std::uint32_t generic_read = 0;
    std::uint32_t generic_write = 0;
    std::uint32_t generic_execute = 0;
    std::uint32_t generic_all = 0;
};
// The file generic mapping.
inline constexpr GenericMapping file_generic_mapping{0x120089, 0x120116, 0x1200A0, 0x1F01FF};
inline constexpr std::uint32_t file_generic_write = 0x120116;

struct AccessCheckResult {
    std::uint32_t granted_access = 0;
    bool access_status = false;  // whether the whole desired access was granted
};

}  // namespace quillfern::platform::win32
