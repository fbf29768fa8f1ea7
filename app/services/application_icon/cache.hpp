#pragma once
// The application-icon cache ("application-icons"): decoded pictures as PNG files of at most
// 2 MiB, keyed by the source file's path, size and last-write time and the background
// (platform/file_icon/icon_cache.hpp has the shared policy).
#include "core/filesystem/file_system.hpp"
#include "platform/file_icon/icon_cache.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::app::services::application_icon::cache {

inline constexpr std::string_view log_target = "quillfern_lib::services::application_icon::cache";
inline constexpr std::string_view key_domain = "quillfern-application-icon-v5";
inline constexpr std::uint64_t largest_entry = 2'097'152;

const platform::icon_cache::IconCachePolicy& policy();

std::optional<std::filesystem::path> maintain(const std::optional<std::filesystem::path>& directory);

struct CacheLookup {
    std::string key;
    std::optional<std::vector<std::uint8_t>> png;
};

// None when the source cannot be examined or dates from before 1970.
std::optional<CacheLookup> cache_key(const std::optional<std::filesystem::path>& directory, core::filesystem::FileSystem& files,
                                     const core::filesystem::WindowsPath& source, std::string_view background);

void store(const std::optional<std::filesystem::path>& directory, std::string_view key, std::span<const std::uint8_t> png);

}  // namespace quillfern::app::services::application_icon::cache
