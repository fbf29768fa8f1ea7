/*
 * Drives the on-disk PNG cache through its three steps: maintain creates the folder, trims it and
 * leaves a marker, store adds an entry, and lookup reads one back. Two policies run through the
 * same code: file icons expire and unusable entries are deleted on lookup, while application icons
 * have no age limit and unusable entries stay. Tests write entries directly and set their
 * modification times against a fixed now, so age limits are checked to the second without waiting.
 */
#include "platform/file_icon/icon_cache.hpp"

#include "core/shared/log.hpp"
#include "platform/file_icon/cache.hpp"
#include "tests/platform/file_icon/icon_test_support.hpp"
#include "tests/support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace icon_cache_test {

using namespace quillfern;
using namespace quillfern::platform;
namespace icons = quillfern::tests::icons;
namespace qlog = quillfern::core::log;
namespace stdfs = std::filesystem;
using namespace std::chrono_literals;
using Clock = icon_cache::Clock;

namespace {

// Entries may be up to 2 MiB. The nullopt means no age limit, and the final false leaves entries
// that cannot be used on disk, as the lookup tests below rely on.
const icon_cache::IconCachePolicy application_policy{"test::application_icon::cache", "application_icon_cache_", 2'097'152, std::nullopt, false};

// Pads the number with zeros on the left to a 64-character key, so 7 becomes 63 zeros and a 7.
// Different numbers give different keys.
std::string key_of(int i) {
    std::string key = std::to_string(i);
    return std::string(64 - key.size(), '0') + key;
}

// Writes past the cache's own checks, which is how damaged or oversized entries get into the
// folder. An existing file is truncated first.
void write_bytes(const stdfs::path& path, const std::vector<std::uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The comparison is case-sensitive, so a file ending in .PNG is not counted, nor are the marker
// and temporary files.
std::size_t png_count(const stdfs::path& directory) {
    std::size_t count = 0;
    for (const auto& entry : stdfs::directory_iterator(directory)) count += entry.path().extension() == ".png";
    return count;
}

class IconCache : public ::testing::Test {
protected:
    quillfern::test::TempDir temp;
    // Built from temp, so it must stay declared after it. The folder itself is not created here: a
    // test either creates it or leaves that to maintain.
    stdfs::path directory = temp.path() / "cache" / "file-icons";
    std::vector<std::uint8_t> png = icons::solid_png(4, {9, 9, 9, 255});
};

}  // namespace

TEST_F(IconCache, MaintenanceIsDueAtSixtySecondsOrWithAFutureMarker) {
    const auto now = Clock::now();
    struct Case {
        std::chrono::milliseconds marker_age;
        bool due;
    };
    // A pass is due once the marker is 60 seconds old, the limit included: 59.9 s is too early and
    // 60 s is enough. A negative age puts the marker in the future, which counts as due, so a
    // clock set back cannot hold up maintenance.
    const std::vector<Case> cases{{59'900ms, false}, {60'000ms, true}, {-60'000ms, true}, {0ms, false}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.marker_age.count());
        stdfs::remove_all(directory);
        ASSERT_EQ(file_icon::cache::maintain(directory, now), directory);  // creates it and writes the marker
        // A stale entry shows whether a pass ran.
        write_bytes(directory / icon_cache::entry_name(key_of(1)), png);
        // One second past seven days, so a pass that runs is bound to delete this entry.
        icons::set_mtime(directory / icon_cache::entry_name(key_of(1)), now - 604'801s);
        // Has to come after the first maintain call, which wrote the marker with its own time.
        icons::set_mtime(directory / icon_cache::marker_name, now - c.marker_age);
        EXPECT_EQ(file_icon::cache::maintain(directory, now), directory);
        EXPECT_EQ(stdfs::exists(directory / icon_cache::entry_name(key_of(1))), !c.due);
    }
}

TEST_F(IconCache, APassKeepsTheNewest512AndLeavesOtherFilesAlone) {
    const auto now = Clock::now();
    // Exactly at the limit and one above it: with 512 entries nothing goes, with 513 just one
    // does.
    for (int total : {512, 513}) {
        SCOPED_TRACE(total);
        stdfs::remove_all(directory);
        stdfs::create_directories(directory);
        for (int i = 0; i < total; ++i) {
            write_bytes(directory / icon_cache::entry_name(key_of(i)), png);
            // Entry 0 is the oldest at 1000 seconds and each later one is a second newer, so key 0
            // is the one to go when there are 513.
            icons::set_mtime(directory / icon_cache::entry_name(key_of(i)), now - 1000s + std::chrono::seconds(i));
        }
        write_bytes(directory / ("." + key_of(1) + "-1-2.tmp"), png);
        write_bytes(directory / (key_of(9999) + ".PNG"), png);
        // Older than all the entries, so it would be the first to go if the pass took .PNG for
        // .png.
        icons::set_mtime(directory / (key_of(9999) + ".PNG"), now - 2000s);
        // The folder was just rebuilt and has no marker, so this call runs a pass at once.
        EXPECT_EQ(icon_cache::maintain(application_policy, directory, now), directory);
        EXPECT_EQ(png_count(directory), 512u);
        EXPECT_EQ(stdfs::exists(directory / icon_cache::entry_name(key_of(0))), total == 512);  // the least recently stored
        EXPECT_TRUE(stdfs::exists(directory / ("." + key_of(1) + "-1-2.tmp")));
        EXPECT_TRUE(stdfs::exists(directory / (key_of(9999) + ".PNG")));
        EXPECT_TRUE(stdfs::exists(directory / icon_cache::marker_name));
    }
}

TEST_F(IconCache, FileIconLookupsDeleteStaleOversizedAndDamagedEntries) {
    const auto now = Clock::now();
    ASSERT_TRUE(file_icon::cache::maintain(directory, now));
    auto damaged = png;
    damaged.push_back(0);
    std::vector<std::uint8_t> oversized = png;
    oversized.resize(1'048'577, 0);
    struct Case {
        std::string name;
        std::vector<std::uint8_t> bytes;
        std::chrono::seconds age;
        bool hit;
    };
    // The age limit includes its last second: 604'800 s is seven days and still a hit, 604'801 s
    // is a miss. An entry dated in the future is a miss as well.
    const std::vector<Case> cases{
        {"fresh", png, 10s, true},
        {"exactly seven days", png, 604'800s, true},
        {"older", png, 604'801s, false},
        {"future", png, -60s, false},
        {"bytes after IEND", damaged, 10s, false},
        {"1 MiB + 1", oversized, 10s, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto entry = directory / icon_cache::entry_name(key_of(7));
        write_bytes(entry, c.bytes);
        // Set after writing, because the write itself gives the file the current time.
        icons::set_mtime(entry, now - c.age);
        auto found = icon_cache::lookup(file_icon::cache::policy(), directory, key_of(7), now);
        EXPECT_EQ(found.has_value(), c.hit);
        // A miss here also deletes the file, so the entry exists exactly when it was a hit.
        EXPECT_EQ(stdfs::exists(entry), c.hit);
        // Clears the entry after a hit; after a miss there is nothing left, and remove then just
        // returns false.
        stdfs::remove(entry);
    }
    // A directory under an entry's name goes too.
    stdfs::create_directories(directory / icon_cache::entry_name(key_of(8)) / "x");
    EXPECT_FALSE(icon_cache::lookup(file_icon::cache::policy(), directory, key_of(8), now));
    EXPECT_FALSE(stdfs::exists(directory / icon_cache::entry_name(key_of(8))));
}

TEST_F(IconCache, ApplicationIconLookupsIgnoreButKeepUnusableEntries) {
    stdfs::create_directories(directory);
    const auto entry = directory / icon_cache::entry_name(key_of(3));
    write_bytes(entry, {'n', 'o', 't', ' ', 'a', ' ', 'p', 'n', 'g'});
    EXPECT_FALSE(icon_cache::lookup(application_policy, directory, key_of(3)));
    icon_cache::store(application_policy, directory, key_of(3), png);  // the entry exists: nothing happens
    // Still a miss although valid bytes were offered: under this policy an unusable entry keeps
    // its key blocked until something else removes it.
    EXPECT_FALSE(icon_cache::lookup(application_policy, directory, key_of(3)));
    EXPECT_TRUE(stdfs::exists(entry));
    // Any age is fine for application icons.
    icon_cache::store(application_policy, directory, key_of(4), png);
    // About ten years old, far beyond the seven days after which a file icon expires.
    icons::set_mtime(directory / icon_cache::entry_name(key_of(4)), Clock::now() - 3650 * 24h);
    EXPECT_EQ(icon_cache::lookup(application_policy, directory, key_of(4)), png);
}

TEST_F(IconCache, StoresOnlyAcceptableBytesAndNeverReplaceAnEntry) {
    stdfs::create_directories(directory);
    auto truncated = png;
    // Cuts the last byte of the final chunk. The signature is intact, so the refusal shows that
    // the file icon cache checks the image through to its end.
    truncated.pop_back();
    file_icon::cache::store(directory, key_of(1), truncated);
    EXPECT_FALSE(stdfs::exists(directory / icon_cache::entry_name(key_of(1))));
    file_icon::cache::store(directory, key_of(1), png);
    EXPECT_EQ(icon_cache::lookup(file_icon::cache::policy(), directory, key_of(1)), png);
    const auto other = icons::solid_png(4, {1, 1, 1, 255});
    file_icon::cache::store(directory, key_of(1), other);
    // Still the first image: a second store under the same key is ignored, even with valid bytes
    // that differ.
    EXPECT_EQ(icon_cache::lookup(file_icon::cache::policy(), directory, key_of(1)), png);
    // Nothing but the entry is left behind.
    std::size_t files = 0;
    // Counts all names apart from the marker, so a temporary file left by a store would raise the
    // total above one.
    for (const auto& entry : stdfs::directory_iterator(directory)) files += entry.path().filename() != icon_cache::marker_name;
    EXPECT_EQ(files, 1u);
    // The application cache takes anything beginning with the signature, up to 2 MiB.
    std::vector<std::uint8_t> signature_only(png.begin(), png.begin() + 8);
    icon_cache::store(application_policy, directory, key_of(2), signature_only);
    EXPECT_EQ(icon_cache::lookup(application_policy, directory, key_of(2)), signature_only);
    std::vector<std::uint8_t> too_large = png;
    // One byte over 2 MiB with the signature still in front, so size is the reason for the
    // refusal.
    too_large.resize(2'097'153);
    icon_cache::store(application_policy, directory, key_of(5), too_large);
    EXPECT_FALSE(stdfs::exists(directory / icon_cache::entry_name(key_of(5))));
}

TEST_F(IconCache, AFolderThatCannotBeCreatedWarnsOnceAndCachesNothing) {
    write_bytes(temp.path() / "cache", {1});  // a file where the folder should be
    qlog::ScopedCapture capture;
    // A plain file named cache blocks the creation of the folders below it. maintain then returns
    // no folder instead of throwing, and logs one warning.
    EXPECT_FALSE(file_icon::cache::maintain(directory));
    EXPECT_EQ(capture->matching("file_icon_cache_unavailable error=").size(), 1u);
    // Store and lookup accept the missing folder that maintain returned, so a caller can pass its
    // result on unchecked: storing does nothing and looking up is a miss.
    file_icon::cache::store(std::nullopt, key_of(1), png);
    EXPECT_FALSE(icon_cache::lookup(file_icon::cache::policy(), std::nullopt, key_of(1)));
}

}  // namespace icon_cache_test
