#pragma once
// The elevation facility of the seam: the elevation of this process's token (OpenProcessToken +
// GetTokenInformation with TokenElevation and TokenElevationType), another process's token
// (OpenProcessToken), a user's environment block (CreateEnvironmentBlock) and a process started
// with a token (CreateProcessWithTokenW). Starting a program elevated ("runas") is a shell request
// (Shell::shell_execute_ex with the verb "runas"): the system asks the user, and a declined
// prompt fails the request with 1223.
//
// On this machine (platform/win32/emulated/emulated_elevation.hpp) the machine document's
// "elevation" section says whether the user is an administrator, whether this process runs
// elevated and how the prompt is answered (or that none can appear); a process started elevated is the same host user,
// marked elevated in its environment.
#include "platform/win32/files.hpp"
#include "platform/win32/processes.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace quillfern::platform::win32 {

inline constexpr std::uint32_t error_privilege_not_held = 1314;  // ERROR_PRIVILEGE_NOT_HELD

namespace token_access {
inline constexpr std::uint32_t assign_primary = 0x0001;  // TOKEN_ASSIGN_PRIMARY
inline constexpr std::uint32_t duplicate = 0x0002;       // TOKEN_DUPLICATE
inline constexpr std::uint32_t query = 0x0008;           // TOKEN_QUERY
}  // namespace token_access

// TOKEN_ELEVATION_TYPE: default (no split token: not an administrator, or elevation is off),
// full (an administrator's elevated token), limited (an administrator's filtered token).
enum class TokenElevationType : std::uint32_t { default_type = 1, full = 2, limited = 3 };

struct TokenElevation {
    bool elevated = false;  // TOKEN_ELEVATION.TokenIsElevated
    TokenElevationType type = TokenElevationType::default_type;
};

// An access token opened from a process; closed when destroyed.
class AccessToken {
public:
    virtual ~AccessToken() = default;
    // GetTokenInformation(TokenElevation, TokenElevationType).
    virtual IoResult<TokenElevation> elevation() = 0;
};

using EnvironmentBlock = std::vector<std::pair<std::string, std::string>>;

// What CreateProcessWithTokenW is given (LOGON_WITH_PROFILE; a STARTUPINFOW with
// STARTF_USESHOWWINDOW and SW_HIDE; no working directory).
struct TokenProcessLaunch {
    WindowsPath application;     // lpApplicationName: the absolute path of the program
    std::string command_line;    // lpCommandLine: the quoted program, then the quoted arguments
    EnvironmentBlock environment;  // the block of CreateEnvironmentBlock
    std::uint32_t creation_flags = 0;
};

// Whether this session can do work with administrator rights: it runs elevated already, the
// system can ask the user (the consent or credentials prompt of "runas"), or no prompt can appear
// (a standard user with User Account Control off, a session without an interactive desktop).
enum class ElevationAvailability : std::uint8_t { elevated, prompt, unavailable };

class Elevation {
public:
    virtual ~Elevation() = default;

    // This process's token elevation, then whether "runas" can show its prompt in this session.
    virtual IoResult<ElevationAvailability> elevation_availability() = 0;

    // OpenProcessToken(GetCurrentProcess(), TOKEN_QUERY) and GetTokenInformation.
    virtual IoResult<TokenElevation> current_token_elevation() = 0;
    // OpenProcessToken on an opened process with the access rights of token_access.
    virtual IoResult<std::unique_ptr<AccessToken>> open_process_token(ProcessHandle& process, std::uint32_t access) = 0;
    // CreateEnvironmentBlock(token, inherit): the variables of the token's user; with `inherit`
    // this process's own variables come first.
    virtual IoResult<EnvironmentBlock> create_environment_block(AccessToken& token, bool inherit) = 0;
    // CreateProcessWithTokenW: the program runs as the token's user with the token's elevation,
    // its standard streams on the null device. Closing the returned handle does not end it.
    virtual IoResult<std::unique_ptr<ChildProcess>> create_process_with_token(AccessToken& token, const TokenProcessLaunch& launch) = 0;
};

// The current machine's elevation facility (created for the installed machine on first use).
std::shared_ptr<Elevation> elevation();

}  // namespace quillfern::platform::win32
