#pragma once
// The startup helper mode of the executable: started elevated by the application with the helper
// switch, the request path, the response path and the request's digest. It proves that both paths
// lie in its own temporary folder and carry the request's nonce, that the request is a plain file
// of at most 1 MiB whose bytes have the digest from its command line, and that it keeps to the
// protocol, and that the response name is free; then it applies the batch (windows::startup::apply_helper_batch: fresh collection,
// preflight, change) and writes the response file, created new and owner-only. Any failure of the
// run ends with exit code 70 and no response; it shows, prints and logs nothing.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"
#include "platform/helpers/startup_helper/protocol.hpp"

#include <string>
#include <vector>

namespace quillfern::platform::windows::startup_helper {

struct HelperArguments {
    core::filesystem::WindowsPath request;
    core::filesystem::WindowsPath response;
    std::string request_digest;
};

// The whole argument list, the program first: exactly five entries; both paths absolute, distinct
// and directly in this process's temporary folder (compared component by component, names
// exactly); the digest 64 lower-case hexadecimal digits.
core::shared::PlatformResult<HelperArguments> parse_arguments(const std::vector<std::string>& arguments);

// Checks and applies the request; the response to write, or the failure of the whole run.
core::shared::PlatformResult<HelperResponse> run_helper(const HelperArguments& arguments);

// The mode for a command line whose element 1 is the switch: success once the response file was
// written, flushed and closed (exit code 0), else the failure (exit code 70; never shown).
core::shared::PlatformResult<void> run_helper_process(const std::vector<std::string>& arguments);

}  // namespace quillfern::platform::windows::startup_helper
