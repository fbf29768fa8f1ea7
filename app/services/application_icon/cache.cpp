/*
 * Connects application icons to the shared icon cache by supplying their policy and key. A caller
 * first asks cache_key, which hashes the source's current state and looks for a stored picture,
 * and on a miss hands the same key to store with the new PNG. maintain, lookup and store all go
 * through the one policy object, so they agree on naming and limits.
 */
#include "app/services/application_icon/cache.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/digest.hpp"

namespace quillfern::app::services::application_icon::cache {

namespace fs = core::filesystem;

const platform::icon_cache::IconCachePolicy& policy() {
    static const platform::icon_cache::IconCachePolicy value{log_target, "application_icon_cache_", largest_entry, std::nullopt, false};
    return value;
}

std::optional<std::filesystem::path> maintain(const std::optional<std::filesystem::path>& directory) {
    return platform::icon_cache::maintain(policy(), directory);
}

std::optional<CacheLookup> cache_key(const std::optional<std::filesystem::path>& directory, fs::FileSystem& files,
                                     const fs::WindowsPath& source, std::string_view background) {
    auto opened = files.create_file(source, fs::OpenRequest::following_links());
    if (!opened) return std::nullopt;
    auto information = files.file_information(*opened);
    if (!information) return std::nullopt;
    auto modified = fs::metadata::unix_time_of_file_time(information->last_write_time);
    if (!modified) return std::nullopt;
    // The order and width of these fields define the key, so changing either, or key_domain,
    // orphans the existing entries. A source whose size or write time changes gets a new key, and
    // its old picture is no longer found.
    core::shared::Blake3Hasher hasher;
    hasher.update(key_domain)
        .update(source.text())
        .update_u64_le(information->size)
        .update_u64_le(modified->seconds)
        .update_u32_le(modified->nanoseconds)
        .update(background);
    CacheLookup out{core::shared::hex_lower(hasher.finalize()), std::nullopt};
    out.png = platform::icon_cache::lookup(policy(), directory, out.key);
    return out;
}

void store(const std::optional<std::filesystem::path>& directory, std::string_view key, std::span<const std::uint8_t> png) {
    platform::icon_cache::store(policy(), directory, key, png);
}

}  // namespace quillfern::app::services::application_icon::cache
