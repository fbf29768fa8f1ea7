#pragma once
// The file-icon cache ("file-icons"): shell icons as PNG files, valid for seven days, at most
// 1 MiB each and structurally checked on every store and read (icon_cache.hpp).
#include "platform/file_icon/icon_cache.hpp"
#include "platform/file_icon/shell_icon.hpp"

namespace quillfern::platform::file_icon::cache {

inline constexpr std::string_view log_target = "quillfern_platform::file_icon::cache";
inline constexpr std::string_view key_domain = "quillfern-native-file-icon-v1";
inline constexpr std::uint64_t largest_entry = 1'048'576;
inline constexpr std::chrono::seconds age_limit{604'800};

const icon_cache::IconCachePolicy& policy();

std::optional<std::filesystem::path> maintain(const std::optional<std::filesystem::path>& directory,
                                              icon_cache::Clock::time_point now = icon_cache::Clock::now());

struct CacheLookup {
    std::string key;
    std::optional<std::vector<std::uint8_t>> png;
};

// The cache key of a source (domain, icon key, association fingerprint, and for a path source
// the item's size and last-write time), with the entry's bytes when the cache holds a valid one.
CacheLookup cache_key(const std::optional<std::filesystem::path>& directory, core::filesystem::FileSystem& files,
                      const IconSource& source, std::span<const std::uint8_t> fingerprint,
                      icon_cache::Clock::time_point now = icon_cache::Clock::now());

void store(const std::optional<std::filesystem::path>& directory, std::string_view key, std::span<const std::uint8_t> png);

}  // namespace quillfern::platform::file_icon::cache
