#pragma once
// The application's side of the startup helper: one batch of changes that need administrator
// rights goes to a second copy of this executable started elevated ("runas"). The request file is
// written new and owner-only, and its handle stays open without write or delete sharing until the
// helper has ended; the command line carries the BLAKE3 digest of its exact bytes. The helper's
// response is read (at most 1 MiB), checked against the request and turned into one result per
// change; both files are removed whatever happened.
//
// Failures before the launch (and a refused elevation prompt) are NotAttempted; every failure once
// the helper was started is MayHaveChanged, since the helper changes items before it writes its
// response.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"
#include "core/startup/change_records.hpp"

#include <optional>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::startup_helper {

struct LaunchOptions {
    // The program started elevated; none: this process's own executable (tests name the built
    // application on their sandbox drive).
    std::optional<core::filesystem::WindowsPath> executable;
};

// Starts the helper elevated with the two paths and the request digest and waits for it without
// a time limit; fails unless it ended with exit code 0.
core::shared::PlatformResult<void> launch_elevated(const core::filesystem::WindowsPath& request, const core::filesystem::WindowsPath& response,
                                                   std::string_view request_digest, const LaunchOptions& options = {});

// 1 to 128 changes; one result per change in order, or one failure for the whole batch.
core::shared::PlatformResult<std::vector<core::startup::PlatformStartupChangeResult>> apply_elevated_batch(
    const std::vector<core::startup::PlatformStartupChange>& changes, const LaunchOptions& options = {});

}  // namespace quillfern::platform::windows::startup_helper
