/*
 * Chains the candidate steps for one root, each fed by the one before, so a test gets its hashing
 * input from the production functions; a failing step is reported as a gtest expectation.
 */
#pragma once
// The candidates a scan of one folder would hash: normalised root, walk, size groups, identity
// filtering, shared sizes only.
#include "core/storage/duplicates/candidates.hpp"
#include "core/storage/duplicates/identity.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace quillfern::tests {

inline std::vector<core::storage::duplicates::DuplicateCandidate> hashing_list(const std::string& root) {
    using namespace core::storage::duplicates;
    const auto& platform = quillfern::tests::windows_ports();
    auto roots = candidates::normalize_scan_roots(*core::filesystem::file_system(), {root});
    EXPECT_TRUE(roots) << roots.error();
    // EXPECT_TRUE lets the function go on, so this return keeps an error result from being
    // dereferenced below; the caller gets an empty list.
    if (!roots) return {};
    SizeMap sizes;
    std::uint64_t skipped = 0, scanned = 0;
    DuplicateProgressEmitter progress({}, 1);
    const core::storage::ScanPlatform scan_platform = platform.scan_platform();
    candidates::EnumerationContext context{scan_platform, *core::filesystem::file_system(), 1, 0, 1, sizes, skipped, scanned, {}, progress, false};
    EXPECT_TRUE(candidates::generic_recursive_read_dir(context, roots->front(), roots->front()));
    // Must follow the walk, which fills sizes through the context; the move leaves sizes spent.
    auto filtered = candidates::filter_identity_aliases(platform.scans, *core::filesystem::file_system(), candidates::group_by_size(std::move(sizes)), 4, {}, progress);
    EXPECT_TRUE(filtered) << filtered.error();
    if (!filtered) return {};
    // Comes last since filtering can leave a size with one entry: two aliases, one kept, nothing
    // shared.
    return candidates::keep_shared_sizes(std::move(filtered->kept));
}

}  // namespace quillfern::tests
