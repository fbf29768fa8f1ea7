#pragma once
// Security descriptors in SDDL as ConvertStringSecurityDescriptorToSecurityDescriptorW reads them
// (owner, group, DACL flags and allow or deny ACEs with letter-code or hexadecimal rights; a SACL is
// read and dropped) and the verdict of AccessCheck for a token's group SIDs.
#include "platform/win32/security_descriptor.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::win32::emulated {

// The descriptor, or the Windows error code of text that is none (1336, 1337, 1338).
struct SddlReading {
    std::optional<SecurityDescriptor> descriptor;
    std::uint32_t error = 0;
};

SddlReading parse_sddl(std::string_view sddl);

// The access check's verdict for a token of these group SIDs (owner rights included).
AccessCheckResult evaluate_access(const SecurityDescriptor& descriptor, const std::vector<std::string>& token_sids,
                                  std::uint32_t desired_access, const GenericMapping& mapping);

}  // namespace quillfern::platform::win32::emulated
