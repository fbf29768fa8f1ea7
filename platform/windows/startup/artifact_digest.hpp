#pragma once
// The artifact digest of a collected startup item: what the item is and how it is configured,
// leaving out display texts and verdicts. The desktop process digests the item as scanned, and
// the elevated helper and the scheduled-task change digest it as they read it again; a difference
// means the item changed after the scan.
#include "core/startup/records.hpp"

#include <string>

namespace quillfern::platform::windows::startup_helper {

// 64 lower-case hexadecimal digits.
std::string artifact_digest(const core::startup::PlatformStartupItem& item);

}  // namespace quillfern::platform::windows::startup_helper
