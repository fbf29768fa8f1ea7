#pragma once
// The executable as the elevated settings helper: checks its command line and the request file
// (digest, protocol, nonce, its own temporary folder), applies each item that needs elevation and
// writes the response. It logs and prints nothing; its only outputs are the changed settings, the
// response file and the exit code.
#include "core/filesystem/windows_path.hpp"
#include "core/settings/system_settings_port.hpp"
#include "core/shared/error.hpp"
#include "platform/windows/system_settings/helper_protocol.hpp"

#include <string>
#include <vector>

namespace quillfern::platform::windows::system_settings_helper {

struct HelperArguments {
    core::filesystem::WindowsPath request_path;
    core::filesystem::WindowsPath response_path;
    std::string request_digest;
};

// executable, switch, request path, response path, digest.
core::shared::PlatformResult<HelperArguments> parse_arguments(const std::vector<std::string>& arguments);
core::shared::PlatformResult<HelperResponse> run_helper(const HelperArguments& arguments);
// One result per item in order; items without a binding or without elevation are refused.
std::vector<core::settings::PlatformSystemSettingChangeOutcome> apply_items(
    const std::vector<core::settings::PlatformSystemSettingChangeRequest>& items);

// The whole mode after its switch was recognised: success once the response file is written.
core::shared::PlatformResult<void> run_helper_process(const std::vector<std::string>& arguments);

}  // namespace quillfern::platform::windows::system_settings_helper
