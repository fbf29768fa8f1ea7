#include "core/cleanup/scan/cleaner_seam.hpp"

#include "core/shared/log.hpp"

namespace quillfern::core::cleanup::scan {

// PLACEHOLDER: the registered-cleaner registry is not on this branch yet; until it is, the scan
// lists no cleaner candidates and says so in the log.
std::uint64_t registered_cleaner_rule_count() { return 0; }

std::vector<CleanupCandidate> registered_cleaner_previews(const RegisteredPreviewRequest&) {
    log::warn("quillfern_core::cleanup::scan", "cleanup_cleaner_registry_unavailable reason=registryNotBuilt");
    return {};
}

std::vector<CleanupCandidate> unmeasured_cleaner_previews() { return {}; }

}  // namespace quillfern::core::cleanup::scan
