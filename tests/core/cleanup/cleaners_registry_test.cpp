#include "core/cleanup/cleaners/registry.hpp"

#include "core/shared/log.hpp"
#include "platform/contracts/windows_platform.hpp"

#include <gtest/gtest.h>

#include <cstddef>

using namespace quillfern::core::cleanup;
using namespace quillfern::core::cleanup::cleaners;
using quillfern::core::log::ScopedCapture;

// No dedicated cleaner is built: the seam answers as an empty registry and says so where a
// cleaner's work is asked for.
TEST(RegisteredCleaners, NoneRegisteredYet) {
    EXPECT_EQ(registered_rule_count(), 0u);
    EXPECT_TRUE(registered_rules().empty());
    EXPECT_TRUE(unmeasured_cleaner_candidates().empty());
    EXPECT_FALSE(is_registered_cleaner_rule("special.windows-previous-installations"));
    EXPECT_FALSE(is_registered_cleaner_rule("windows.temp"));
    bool reported = false;
    auto candidates = preview_groups(quillfern::core::applications::ApplicationInventory::empty(), {}, {}, false,
                                     [] { return false; }, [&](const auto&) { reported = true; },
                                     [&](const auto&, auto, auto) { reported = true; });
    EXPECT_TRUE(candidates.empty());
    EXPECT_FALSE(reported);
    const std::vector<std::string> ids{"b", "project.node-modules", "a"};
    EXPECT_EQ(project_artifact_rule_ids(ids), ids);
}

TEST(RegisteredCleaners, WorkAskedOfAMissingCleanerFailsVisibly) {
    ScopedCapture capture;
    CleanerExecutionContext context;
    context.rule_ids = {"special.dropbox-cache", "project.node-modules"};
    // The progress state is the execution's own type; the placeholder never touches it.
    alignas(std::max_align_t) std::byte progress_storage[64]{};
    auto results = execute_registered_rules(context, *reinterpret_cast<CleanupExecutionProgress*>(progress_storage));
    ASSERT_EQ(results.size(), 2u);
    for (std::size_t i = 0; i < results.size(); ++i) {
        EXPECT_EQ(results[i].rule_id, context.rule_ids[i]);
        EXPECT_EQ(results[i].status, quillfern::core::history::CleanupActionStatus::Failed);
        EXPECT_EQ(results[i].reason_code, quillfern::core::history::CleanupReasonCode::CleanerUnavailable);
        EXPECT_EQ(results[i].released_bytes, 0u);
    }
    EXPECT_EQ(capture->matching("registered_cleaner_unavailable"),
              (std::vector<std::string>{"registered_cleaner_unavailable rule_id=special.dropbox-cache reason=notBuilt",
                                        "registered_cleaner_unavailable rule_id=project.node-modules reason=notBuilt"}));

    auto elevated = windows_system_cleanup::scan_previous_installations_elevated(quillfern::platform::contracts::windows_platform());
    ASSERT_FALSE(elevated);
    EXPECT_EQ(elevated.error().kind, quillfern::core::shared::PlatformErrorKind::Unsupported);
    EXPECT_EQ(elevated.error().message, "estimate_disk_cleanup_privileged is not available yet");
}
