#pragma once
// The process environment as Windows shows it: names compared without regard to case, values in
// Windows form (USERPROFILE=C:\Users\alice), as WTF-8 text (so a value may carry an unpaired
// surrogate, as a Windows environment can).
#include "platform/win32/files.hpp"

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::platform::win32 {

inline constexpr std::uint32_t error_envvar_not_found = 203;
inline constexpr std::uint32_t error_no_unicode_translation = 1113;

class Environment {
public:
    virtual ~Environment() = default;

    // GetEnvironmentVariableW: 203 when the variable is absent, 1113 when its value is not text.
    virtual IoResult<std::string> variable(std::string_view name) = 0;
    // GetEnvironmentStringsW: every variable whose name and value are text.
    virtual std::vector<std::pair<std::string, std::string>> variables() = 0;
};

}  // namespace quillfern::platform::win32
