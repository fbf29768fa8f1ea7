#pragma once
// The elevation facility of the emulated machine.
//
// - This process's token: elevated as the session is (the document's "elevation" section, or the
//   elevation mark a process started by the emulated machine carries); its type is "default" for
//   a user who is no administrator, else "full" when elevated and "limited" when not.
// - Another process's token: that host process's user; elevated when its environment carries the
//   elevation mark "1". The environment block of a token is the environment of its process
//   (/proc/<pid>/environ) without the variables the backend sets for its own children.
// - CreateProcessWithTokenW starts the program as a host process (host_launch.hpp) for the
//   token's user, which must be this process's own host user (anything else fails with 1314: a
//   host process cannot take another user's identity here), marked elevated as the token is. The
//   command line is split by CommandLineToArgvW's rules, its program name replaced by the
//   application; nothing passes through a shell.
// - Availability: elevated when the session is; unavailable when the section's prompt is
//   "unavailable" (the default machine's); otherwise a prompt.
// Faults are injectable per call name (elevation_availability, current_token_elevation,
// open_process_token, create_environment_block, create_process_with_token).
#include "platform/win32/elevation.hpp"
#include "platform/win32/emulated/emulated_files.hpp"

#include <memory>

namespace quillfern::platform::win32::emulated {

class EmulatedElevation final : public Elevation {
public:
    explicit EmulatedElevation(std::shared_ptr<EmulatedFileSystem> files);

    IoResult<ElevationAvailability> elevation_availability() override;
    IoResult<TokenElevation> current_token_elevation() override;
    IoResult<std::unique_ptr<AccessToken>> open_process_token(ProcessHandle& process, std::uint32_t access) override;
    IoResult<EnvironmentBlock> create_environment_block(AccessToken& token, bool inherit) override;
    IoResult<std::unique_ptr<ChildProcess>> create_process_with_token(AccessToken& token, const TokenProcessLaunch& launch) override;

private:
    std::optional<core::filesystem::IoError> fault(std::string_view operation, std::string_view subject = {});
    std::shared_ptr<EmulatedFileSystem> files_;
};

}  // namespace quillfern::platform::win32::emulated
