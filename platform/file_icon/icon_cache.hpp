#pragma once
// The on-disk icon caches: one PNG file per cache key ("<key>.png") in a cache directory of the
// application's own (a host folder). Entries appear only by renaming a completely written
// temporary file (".<key>-<pid>-<nanoseconds>.tmp"), every reader validates what it reads, and a
// maintenance pass, due when the marker ".maintenance-v1" is 60 s old or older (or missing or
// dated in the future), bounds the directory to 512 entries by deleting the least recently
// stored. No lock: concurrent stores and passes are safe by construction.
//
// The application-icon and file-icon caches share this policy and differ in the points of
// `IconCachePolicy`. No operation fails: problems are logged (messages never carry paths) and
// read as misses or stores without effect.
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::platform::icon_cache {

using Clock = std::chrono::system_clock;

inline constexpr std::string_view marker_name = ".maintenance-v1";
inline constexpr std::size_t entry_limit = 512;
inline constexpr auto maintenance_interval = std::chrono::seconds(60);

struct IconCachePolicy {
    std::string_view log_target;
    std::string_view event_prefix;  // "application_icon_cache_" / "file_icon_cache_"
    std::uint64_t largest_entry = 0;
    // File icons: an age limit, deletion of stale or damaged entries, and the structural check.
    std::optional<std::chrono::seconds> age_limit;
    bool structural_check = false;
};

// Creates the directory and runs a due pass; the directory to use, or none (no directory given,
// or it cannot be created).
std::optional<std::filesystem::path> maintain(const IconCachePolicy& policy, const std::optional<std::filesystem::path>& directory,
                                              Clock::time_point now = Clock::now());

// The entry of a key, validated as the policy says; none on any miss.
std::optional<std::vector<std::uint8_t>> lookup(const IconCachePolicy& policy, const std::optional<std::filesystem::path>& directory,
                                                std::string_view key, Clock::time_point now = Clock::now());

// Stores acceptable bytes under a key unless its entry exists already.
void store(const IconCachePolicy& policy, const std::optional<std::filesystem::path>& directory, std::string_view key,
           std::span<const std::uint8_t> png);

// The entry's file name: the key and ".png".
std::string entry_name(std::string_view key);

}  // namespace quillfern::platform::icon_cache
