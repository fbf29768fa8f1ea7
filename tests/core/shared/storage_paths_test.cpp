/*
 * Exercises the validation of the data, cache and runtime directories, the text rules for Windows
 * paths, and the cell that holds one configured set of paths. Paths are built with from_roots or
 * create, handed to configure and read back through get, which reports an error until a configure
 * has succeeded. The checks compare path text, so none of the named directories has to exist. The
 * last test calls configure from eight threads to show that one set of paths wins.
 */
#include "core/shared/storage_paths.hpp"

#include "core/shared/windows_path_text.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace storage_paths_test {

using namespace quillfern::core::shared;
using storage_paths::ApplicationStoragePaths;
using storage_paths::StoragePathsCell;

namespace {

TEST(StoragePaths, OneRootGivesThreeDistinctDirectories) {
    auto paths = ApplicationStoragePaths::from_roots("/srv/quillfern", "/srv/quillfern");
    ASSERT_TRUE(paths.has_value()) << paths.error().diagnostic;
    EXPECT_EQ(paths->data(), std::filesystem::path("/srv/quillfern/data"));
    EXPECT_EQ(paths->cache(), std::filesystem::path("/srv/quillfern/cache"));
    EXPECT_EQ(paths->runtime(), std::filesystem::path("/srv/quillfern/runtime"));

    // Two different roots show which one a directory hangs from: runtime comes from the first,
    // giving "/a/runtime", and cache from the second, giving "/b/cache".
    auto split = ApplicationStoragePaths::from_roots("/a", "/b");
    ASSERT_TRUE(split.has_value());
    EXPECT_EQ(split->cache(), std::filesystem::path("/b/cache"));
    EXPECT_EQ(split->runtime(), std::filesystem::path("/a/runtime"));
}

TEST(StoragePaths, ValidationRefusesRelativeOrEqualDirectories) {
    struct Case {
        const char* data;
        const char* cache;
        const char* runtime;
        std::optional<std::string> error;  // none: accepted
    };
    const std::string distinct = "application storage directories must be distinct";
    // The rows also fix the order of the checks: with all three paths relative the data message is
    // expected, with cache and runtime relative the cache message. Distinctness ignores spelling,
    // so "/x//a/" equals "/x/a" and "/x/./r" equals "/x/r".
    const Case cases[] = {
        {"/x/data", "/x/cache", "/x/runtime", std::nullopt},
        {"data", "cache", "runtime", "application data directory must be absolute"},
        {"/x/data", "cache", "runtime", "application cache directory must be absolute"},
        {"/x/data", "/x/cache", "runtime", "application runtime directory must be absolute"},
        {"/x/data", "/x/cache", "", "application runtime directory must be absolute"},
        // Windows-form text never names a directory of this host.
        {"C:\\data", "/x/cache", "/x/runtime", "application data directory must be absolute"},
        {"C:", "/x/cache", "/x/runtime", "application data directory must be absolute"},
        {"\\data", "/x/cache", "/x/runtime", "application data directory must be absolute"},
        {"/x/a", "/x/a", "/x/runtime", distinct},
        {"/x/a", "/x/cache", "/x//a/", distinct},
        {"/x/data", "/x/./r", "/x/r", distinct},
        {"/x/data", "/x/r/", "/x/r", distinct},
        {"/x/A", "/x/a", "/x/runtime", std::nullopt},  // letter case matters
        {"/x/a/..", "/x", "/x/runtime", std::nullopt},   // no file-system access, ".." is a name
    };
    for (const auto& c : cases) {
        auto result = ApplicationStoragePaths::create(c.data, c.cache, c.runtime);
        SCOPED_TRACE(std::string(c.data) + " | " + c.cache + " | " + c.runtime);
        if (!c.error) {
            // The streamed error() is evaluated only when the expectation fails, so an accepted
            // row, which holds no error, never reads it.
            EXPECT_TRUE(result.has_value()) << result.error().diagnostic;
            continue;
        }
        ASSERT_FALSE(result.has_value());
        EXPECT_EQ(result.error().code, CoreErrorCode::InvalidInput);
        EXPECT_EQ(result.error().diagnostic, *c.error);
        EXPECT_FALSE(result.error().reason.has_value());
    }
}

TEST(StoragePaths, WindowsAbsolutenessNeedsAPrefixAndARoot) {
    struct Case {
        const char* path;
        bool absolute;
    };
    // A drive letter needs a separator right after it, so "C:\" passes while "C:" and "C:Users" do
    // not. A single leading separator names no drive or server and is not enough either.
    const Case cases[] = {
        {"C:\\Users\\ann", true}, {"c:/Users", true},        {"C:\\", true},
        {"C:", false},            {"C:Users", false},        {"\\Users", false},
        {"/Users", false},        {"Users\\ann", false},     {"", false},
        {"\\\\server\\share\\dir", true},                    {"//server/share", true},
        {"\\\\?\\C:\\dir", true}, {"\\\\?\\UNC\\server\\share", true},
        {"\\\\.\\PhysicalDrive0", true},                     {"\\\\\\x", false},
    };
    for (const auto& c : cases) EXPECT_EQ(windows_path_text::is_absolute(c.path), c.absolute) << c.path;
}

TEST(StoragePaths, DisplayTextDropsTheExtendedLengthPrefixOnly) {
    EXPECT_EQ(windows_path_text::display_text("\\\\?\\unc\\server\\share"), "\\\\server\\share");
    EXPECT_EQ(windows_path_text::display_text("\\\\?\\UNC\\server\\share\\dir"), "\\\\server\\share\\dir");
    EXPECT_EQ(windows_path_text::display_text("\\\\?\\C:\\"), "C:\\");
    EXPECT_EQ(windows_path_text::display_text("C:\\x"), "C:\\x");
    EXPECT_EQ(windows_path_text::display_text("\\\\.\\PhysicalDrive0"), "\\\\.\\PhysicalDrive0");
}

TEST(StoragePaths, ConfigureOnceThenOnlyTheSamePathsAgain) {
    StoragePathsCell cell;
    auto before = cell.get();
    ASSERT_FALSE(before.has_value());
    EXPECT_EQ(before.error().code, CoreErrorCode::OperationFailed);
    EXPECT_EQ(before.error().diagnostic, "application storage paths are not configured");

    auto first = *ApplicationStoragePaths::from_roots("/srv/q", "/srv/q");
    ASSERT_TRUE(cell.configure(first).has_value());
    // A second configure succeeds when it means the same directories; the trailing slash and the
    // doubled slash do not make these paths different from the first set.
    ASSERT_TRUE(cell.configure(*ApplicationStoragePaths::create("/srv/q/data/", "/srv/q//cache", "/srv/q/runtime"))
                    .has_value());

    auto other = cell.configure(*ApplicationStoragePaths::create("/srv/q/data", "/srv/q/cache", "/srv/q/other"));
    ASSERT_FALSE(other.has_value());
    EXPECT_EQ(other.error().code, CoreErrorCode::OperationFailed);
    EXPECT_EQ(other.error().diagnostic, "application storage paths are already configured");
    // The refused configure must leave the first paths in force.
    ASSERT_TRUE(cell.get().has_value());
    EXPECT_EQ(cell.get()->get().runtime(), std::filesystem::path("/srv/q/runtime"));
}

TEST(StoragePaths, RacingConfigurationsLeaveExactlyOneInForce) {
    StoragePathsCell cell;
    constexpr int racers = 8;
    // The size is fixed before the threads start and each thread writes only its own slot, so the
    // vector needs no lock.
    std::vector<std::optional<CoreError>> outcomes(racers);
    {
        // The jthread destructors join at the end of this block, so the outcomes are complete
        // before they are counted below.
        std::vector<std::jthread> threads;
        for (int i = 0; i < racers; ++i)
            threads.emplace_back([&, i] {
                // Racers use different roots, /r0 to /r7, because a repeat of equal paths would be
                // accepted and give more than one winner.
                auto paths = ApplicationStoragePaths::from_roots("/r" + std::to_string(i), "/r" + std::to_string(i));
                auto result = cell.configure(std::move(*paths));
                if (!result) outcomes[i] = result.error();
            });
    }
    int winners = 0;
    for (const auto& outcome : outcomes) {
        if (!outcome) {
            ++winners;
            continue;
        }
        EXPECT_TRUE(outcome->diagnostic == "application storage paths are already configured" ||
                    outcome->diagnostic == "failed to configure application storage paths")
            << outcome->diagnostic;
    }
    EXPECT_EQ(winners, 1);
}

}  // namespace

}  // namespace storage_paths_test
