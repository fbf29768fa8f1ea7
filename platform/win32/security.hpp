#pragma once
// Access tokens and access checks of the seam: OpenProcessToken on this process, GetTokenInformation
// (TokenElevationType, TokenLinkedToken), DuplicateToken, ConvertStringSecurityDescriptorToSecurityDescriptorW
// and AccessCheck with a generic mapping.
//
// On this machine (platform/win32/emulated/emulated_security.hpp) the token follows the machine
// document's "elevation" section: an elevated session has a full token linked to a limited one,
// any other a default token. A token's groups are the user's SID (the section's "userSid"),
// Everyone (WD), Authenticated Users (AU), Interactive (IU), Users (BU) and, only in an elevated
// token, Administrators (BA). SDDL is read as Windows reads it (owner, group, DACL with allow and
// deny ACEs; rights as letter codes or hexadecimal masks); text it cannot read fails (1336, 1337,
// 1338).
#include "platform/win32/elevation.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32 {

inline constexpr std::uint32_t error_invalid_acl = 1336;
inline constexpr std::uint32_t error_invalid_sid = 1337;
inline constexpr std::uint32_t error_invalid_security_descr = 1338;
inline constexpr std::uint32_t error_no_impersonation_token = 1309;
inline constexpr std::uint32_t sddl_revision_1 = 1;

enum class ImpersonationLevel : std::uint8_t { anonymous, identification, impersonation, delegation };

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

class SecurityToken {
public:
    virtual ~SecurityToken() = default;
    // GetTokenInformation(TokenElevationType).
    virtual IoResult<TokenElevationType> elevation_type() = 0;
    // GetTokenInformation(TokenLinkedToken): the other token of a split token (1312 without one).
    virtual IoResult<std::unique_ptr<SecurityToken>> linked_token() = 0;
    // DuplicateToken: an impersonation token of the level.
    virtual IoResult<std::unique_ptr<SecurityToken>> duplicate(ImpersonationLevel level) = 0;
};

class Security {
public:
    virtual ~Security() = default;
    // OpenProcessToken(GetCurrentProcess(), access).
    virtual IoResult<std::unique_ptr<SecurityToken>> open_current_process_token(std::uint32_t access) = 0;
    virtual IoResult<SecurityDescriptor> convert_string_security_descriptor(std::string_view sddl,
                                                                            std::uint32_t revision) = 0;
    // AccessCheck: the token must be an impersonation token of at least identification level
    // (1309 otherwise); a descriptor without owner or group fails with 1338.
    virtual IoResult<AccessCheckResult> access_check(const SecurityDescriptor& descriptor, SecurityToken& token,
                                                     std::uint32_t desired_access, const GenericMapping& mapping) = 0;
};

// The current machine's security facility (created for the installed machine on first use).
std::shared_ptr<Security> security();

}  // namespace quillfern::platform::win32
