#pragma once
// Applying a batch of startup changes: the changes that need administrator rights go first, in one
// batch, to the elevated startup helper; the others run in this process on at most three worker
// threads. Each change ends in its source's change function. One result per change, in order.
#include "core/startup/change_records.hpp"

#include <functional>
#include <string_view>
#include <vector>

namespace quillfern::platform::windows::startup {

inline constexpr std::string_view change_log_target = "quillfern_platform::windows::startup";
inline constexpr std::size_t change_concurrency_limit = 3;

using ChangeList = std::vector<core::startup::PlatformStartupChange>;
using ChangeResults = std::vector<core::startup::PlatformStartupChangeResult>;
// The elevated side: one result per change in order, or one error for the whole batch.
using ElevatedBatch = std::function<core::shared::PlatformResult<ChangeResults>(const ChangeList&)>;

// The change function of the change's source; "startup source does not support configured-state
// changes" for a source without one.
core::startup::PlatformStartupChangeResult supports_configured_state(const core::startup::PlatformStartupChange& change);

// Direct changes go through `direct` (the source dispatch above unless a test replaces it).
using DirectChange = std::function<core::startup::PlatformStartupChangeResult(const core::startup::PlatformStartupChange&)>;

core::shared::PlatformResult<ChangeResults> apply_changes(const ChangeList& changes, const ElevatedBatch& elevated,
                                                         const DirectChange& direct = supports_configured_state);

}  // namespace quillfern::platform::windows::startup
