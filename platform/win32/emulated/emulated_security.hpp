#pragma once
// The emulated tokens, SDDL reader and access check (see platform/win32/security.hpp). The user's
// SID is the "elevation" section's "userSid" (default S-1-5-21-1000-1000-1000-1001). Faults by call
// name: open_process_token_current, token_elevation_type, token_linked_token, duplicate_token,
// convert_string_security_descriptor (subject the SDDL text), access_check.
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/emulated/sddl.hpp"
#include "platform/win32/security.hpp"

#include <memory>

namespace quillfern::platform::win32::emulated {

inline constexpr std::string_view default_user_sid = "S-1-5-21-1000-1000-1000-1001";

class EmulatedSecurity final : public Security {
public:
    explicit EmulatedSecurity(std::shared_ptr<MachineState> state);
    IoResult<std::unique_ptr<SecurityToken>> open_current_process_token(std::uint32_t access) override;
    IoResult<SecurityDescriptor> convert_string_security_descriptor(std::string_view sddl, std::uint32_t revision) override;
    IoResult<AccessCheckResult> access_check(const SecurityDescriptor& descriptor, SecurityToken& token,
                                             std::uint32_t desired_access, const GenericMapping& mapping) override;

private:
    std::optional<core::shared::IoError> fault(std::string_view operation, std::string_view subject = {});
    std::shared_ptr<MachineState> state_;
};

}  // namespace quillfern::platform::win32::emulated
