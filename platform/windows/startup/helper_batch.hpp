#pragma once
// The elevated helper's side of a startup change batch: collects afresh only the sources the
// requests name, checks each request against that collection (allowed source, item still there,
// still needing the helper, same artifact digest, a removal still an orphan) and applies the
// allowed ones through their source's change function. And the application's own check of what
// the helper answered, against the same sources read again once it has ended.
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

// The helper runs in another process: its word that a change was made and verified is no proof.
// Each change it answers as verified is read again here, after it has ended, from the sources the
// changes name; one that does not show the desired state (a switched item in another state or
// gone, a removed one still listed or its source not read completely) fails with MayHaveChanged.
// Failures and unverified outcomes stay as the helper gave them; a list whose length differs from
// the changes is returned as it is (the caller refuses it).
std::vector<core::startup::PlatformStartupChangeResult> confirm_elevated_results(
    const std::vector<core::startup::PlatformStartupChange>& changes, std::vector<core::startup::PlatformStartupChangeResult> results);

}  // namespace quillfern::platform::windows::startup
