#pragma once
// The Windows startup collection: the six sources side by side, one thread each, their reports
// in the fixed order run keys, packaged startup tasks, startup folders (user, common), services,
// scheduled tasks, advanced auto-starts. A source that fails is replaced by its substitute report
// (unavailable, invalid data); a collection cancelled before it starts is one "windows.startup"
// report.
#include "core/shared/port.hpp"
#include "core/startup/records.hpp"

#include <functional>
#include <vector>

namespace quillfern::platform::windows::startup {

using SourceCollector = std::function<std::vector<core::startup::PlatformStartupSourceReport>(
    const core::shared::CancellationCheck& cancelled)>;

// The six collectors in the fixed order.
struct StartupSources {
    SourceCollector registry_run;
    SourceCollector packaged_startup_tasks;
    SourceCollector startup_folders;
    SourceCollector services;
    SourceCollector scheduled_tasks;
    SourceCollector advanced_autoruns;
};

// This machine's sources.
StartupSources windows_sources();

std::vector<core::startup::PlatformStartupSourceReport> collect_items(const core::shared::CancellationCheck& cancelled,
                                                                      const StartupSources& sources = windows_sources());

}  // namespace quillfern::platform::windows::startup
