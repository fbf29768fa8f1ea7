#pragma once
// The clean-up scan: every rule that applies to the request (the embedded catalogue, the user's
// custom rules and the registered special cleaners) measured for what it could reclaim, returned
// as one candidate per rule with the system disk, the icons of blocking applications, counters and
// timings. One operation of kind cleanup_scan; progress goes out through the sink at most once per
// 100 ms, plus a final report. Nothing is deleted.
//
// A rule whose roots cannot be resolved here, or whose every existing root the execution's root
// checks refuse, is listed as unavailable ("notApplicable", not selectable) with its reason logged;
// a refused root of a rule that keeps others is left out of it. What the scan saw of the sources
// goes to `source_records` under the scan's scope for the execution to compare with.
#include "core/cleanup/models.hpp"
#include "core/cleanup/requests.hpp"
#include "core/cleanup/rules/rule_catalog.hpp"
#include "core/cleanup/scanned_sources.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/shared/error.hpp"
#include "core/shared/progress.hpp"

#include "core/cleanup/cleaners/cleaner_ports.hpp"

#include <cstddef>
#include <string>
#include <vector>

namespace quillfern::core::applications {
class ApplicationPort;
}
namespace quillfern::core::filesystem {
class FilesystemPort;
}
namespace quillfern::core::storage {
class StorageScanPort;
}

namespace quillfern::core::shared::operation {
class OperationCoordinator;
}

namespace quillfern::core::cleanup::scan {

struct ScanServices {
    shared::operation::OperationCoordinator& coordinator;
    const core::filesystem::FilesystemPort& filesystem;
    const core::applications::ApplicationPort& applications;
    const core::storage::StorageScanPort& scans;  // directory aggregates of rule roots, the project-artifact preview
    const rules::RootEnvironment& environment;
    filesystem::FileSystem& files;
    // Threads the scan may measure on before the cap of 4; 0 asks the system.
    std::size_t available_parallelism = 0;
    // Where the scan leaves what it saw of each rule's sources for the execution; null: nowhere.
    scanned_sources::Store* source_records = nullptr;
    cleaners::CleanerPorts cleaner_ports;  // the fixed special cleaners' ports
};

// The inputs the scope fixes before the scan starts.
struct ScanRequest {
    std::vector<std::string> selected_volumes;  // resolved mount points, for the cleaners' previews
    bool volumes_selected = false;
    std::vector<CustomCleanupRule> custom_rules;
    bool include_standard_rules = true;
};

// The worker budget: the available parallelism (2 when unknown), at most 4.
std::size_t worker_budget(std::size_t available_parallelism);

// A cancel at any point ends the scan with {OperationCancelled, "operation cancelled"}.
shared::Result<CleanupScanResult> scan_candidates(const ScanServices& services, const ScanRequest& request,
                                                  shared::progress::ProgressSink sink);

}  // namespace quillfern::core::cleanup::scan
