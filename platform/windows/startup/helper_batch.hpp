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

// The helper runs in another process: its word about what it did is no proof either way. Every
// change of the batch is read again here, after it has ended, from the sources the changes name.
// One the helper calls verified that does not show the desired state (a switched item in another
// state or gone, a removed one still listed or its source not read completely) fails with
// MayHaveChanged. One it calls failed or unverified that shows the desired state was made after
// all and succeeds with the state read; one still in its prepared state keeps the helper's answer;
// one that cannot be read, or shows a third state, fails as one that may have changed. A list
// whose length differs from the changes is returned as it is.
std::vector<core::startup::PlatformStartupChangeResult> confirm_elevated_results(
    const std::vector<core::startup::PlatformStartupChange>& changes, std::vector<core::startup::PlatformStartupChangeResult> results);

// The same for the helper's whole answer: a refusal of the batch after the helper ran (a failed
// process, an unreadable or short answer) fails each change with it before they are read again; a
// refusal before it ran (the prompt declined, the launch failed) stands as it is.
core::shared::PlatformResult<std::vector<core::startup::PlatformStartupChangeResult>> confirm_elevated_answer(
    const std::vector<core::startup::PlatformStartupChange>& changes,
    core::shared::PlatformResult<std::vector<core::startup::PlatformStartupChangeResult>> answered);

}  // namespace quillfern::platform::windows::startup
