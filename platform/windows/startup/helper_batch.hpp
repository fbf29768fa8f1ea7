#pragma once
// The elevated helper's side of a startup change batch: collects afresh only the sources the
// requests name, checks each request against that collection (allowed source, item still there,
// still needing the helper, same artifact digest, a removal still an orphan) and applies the
// allowed ones through their source's change function.
#include "core/startup/change_records.hpp"

#include <string>
#include <vector>

namespace quillfern::platform::windows::startup {

struct HelperRequestItem {
    std::string source_id;
    std::string provider_item_id;
    std::string expected_artifact_digest;
    core::startup::StartupDesiredState desired_state = core::startup::StartupDesiredState::Enabled;
};

// The result of one request against the fresh reports; NotAttempted on every refusal.
core::startup::PlatformStartupChangeResult preflight_helper_change(
    const HelperRequestItem& request, const std::vector<core::startup::PlatformStartupSourceReport>& reports);

// One result per request, in order.
std::vector<core::startup::PlatformStartupChangeResult> apply_helper_batch(const std::vector<HelperRequestItem>& requests);

}  // namespace quillfern::platform::windows::startup
