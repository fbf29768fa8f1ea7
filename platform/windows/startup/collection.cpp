/*
 * Runs six startup collectors side by side, one thread each, and joins their reports into one
 * list. Every thread writes only to its own slot, and the slots are read once all threads have
 * ended, so no lock is needed and the output order does not depend on which source finishes first.
 * A collector that throws costs only its own reports, which a substitute report replaces.
 */
#include "platform/windows/startup/collection.hpp"

#include "platform/windows/startup/advanced_source.hpp"
#include "platform/windows/startup/packaged_source.hpp"
#include "platform/windows/startup/registry_source.hpp"
#include "platform/windows/startup/services_source.hpp"
#include "platform/windows/startup/startup_folder_source.hpp"
#include "platform/windows/startup/tasks_source.hpp"

#include <array>
#include <exception>
#include <optional>
#include <string_view>
#include <thread>

namespace quillfern::platform::windows::startup {

namespace {

using namespace core::startup;


// Stands in for a source that gave no answer, so that the gap shows up in the result as
// unavailable coverage instead of vanishing.
PlatformStartupSourceReport substitute(std::string_view source, bool required) {
    PlatformStartupSourceReport report;
    report.source_id = std::string(source);
    report.required = required;
    report.status = StartupCoverageStatus::Unavailable;
    report.reason = StartupCoverageReason::InvalidData;
    return report;
}

}  // namespace

// Each collector must return a list of reports, so the sources that yield a single report wrap it;
// the startup folder source is passed through as it is.
StartupSources windows_sources() {
    StartupSources sources;
    sources.registry_run = [](const core::shared::CancellationCheck& cancelled) {
        return std::vector<PlatformStartupSourceReport>{registry::collect_items(cancelled)};
    };
    sources.packaged_startup_tasks = [](const core::shared::CancellationCheck& cancelled) {
        return std::vector<PlatformStartupSourceReport>{packaged::query_startup_tasks(cancelled)};
    };
    sources.startup_folders = [](const core::shared::CancellationCheck& cancelled) { return startup_folder::collect_items(cancelled); };
    sources.services = [](const core::shared::CancellationCheck& cancelled) {
        return std::vector<PlatformStartupSourceReport>{services::collect_items(cancelled)};
    };
    sources.scheduled_tasks = [](const core::shared::CancellationCheck& cancelled) {
        return std::vector<PlatformStartupSourceReport>{tasks::collect_items(cancelled)};
    };
    sources.advanced_autoruns = [](const core::shared::CancellationCheck& cancelled) {
        return std::vector<PlatformStartupSourceReport>{advanced::collect_items(cancelled)};
    };
    return sources;
}

std::vector<PlatformStartupSourceReport> collect_items(const core::shared::CancellationCheck& cancelled,
                                                       const StartupSources& sources) {
    // An empty probe counts as not cancelled. Cancellation before the start yields this one report
    // in place of those of the six sources; later on, reacting to the probe is up to the
    // collectors.
    if (cancelled && cancelled()) {
        PlatformStartupSourceReport report;
        report.source_id = std::string(source_id::whole_collection);
        report.required = true;
        report.status = StartupCoverageStatus::Unavailable;
        report.reason = StartupCoverageReason::Cancelled;
        return {std::move(report)};
    }

    // `collector` points into the caller's `sources`, which stays valid because the threads are
    // joined before the function returns.
    struct Slot {
        const SourceCollector* collector;
        std::string_view substitute_id;
        bool required;
        std::optional<std::vector<PlatformStartupSourceReport>> reports;  // none: the source failed
    };
    // The order here is the order of the output. The id and the required flag are used only for a
    // substitute report.
    std::array<Slot, 6> slots{{
        {&sources.registry_run, source_id::registry_run, true, std::nullopt},
        {&sources.packaged_startup_tasks, source_id::packaged_startup_tasks, false, std::nullopt},
        {&sources.startup_folders, source_id::startup_folder, true, std::nullopt},
        {&sources.services, source_id::services, true, std::nullopt},
        {&sources.scheduled_tasks, source_id::scheduled_tasks, true, std::nullopt},
        {&sources.advanced_autoruns, source_id::advanced_autoruns, false, std::nullopt},
    }};
    {
        // Each thread has its own copy of the probe; no failure leaves a thread.
        std::array<std::jthread, 6> threads;
        for (std::size_t i = 0; i < slots.size(); ++i) {
            // Binds the slot itself and not `i`, which changes while the threads run.
            threads[i] = std::jthread([&slot = slots[i], probe = cancelled] {
                try {
                    // An empty collector leaves `reports` unset and so ends like one that threw.
                    if (*slot.collector) slot.reports = (*slot.collector)(probe);
                } catch (...) {
                    slot.reports.reset();
                }
            });
        }
    }  // joined here, in order
    std::vector<PlatformStartupSourceReport> out;
    // An empty list is still an answer and adds nothing; only an unset one is substituted. If
    // services throws and the others give 1, 1, 2, 1 and 1 reports, the result has 7 entries, with
    // the substitute at index 4.
    for (auto& slot : slots) {
        if (slot.reports) {
            for (auto& report : *slot.reports) out.push_back(std::move(report));
        } else {
            out.push_back(substitute(slot.substitute_id, slot.required));
        }
    }
    return out;
}

}  // namespace quillfern::platform::windows::startup
