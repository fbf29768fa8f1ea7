#pragma once
// The lookup keys of the processes running now, captured through the platform without a way to
// cancel: what clean-up compares a rule's required-stopped processes with.
#include "core/applications/catalog.hpp"
#include "platform/contracts/application_platform.hpp"

#include <expected>
#include <string>

namespace quillfern::core::applications {

// The error is the platform's message.
std::expected<ProcessNameIndex, std::string> process_snapshot_uncancellable(
    const platform::contracts::ApplicationPlatform& platform);

}  // namespace quillfern::core::applications
