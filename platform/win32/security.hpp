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
#include "platform/win32/security_descriptor.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32 {

inline constexpr std::uint32_t error_no_impersonation_token = 1309;
inline constexpr std::uint32_t sddl_revision_1 = 1;

enum class ImpersonationLevel : std::uint8_t { anonymous, identification, impersonation, delegation };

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
