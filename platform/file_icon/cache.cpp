/*
 * Binds the shared icon cache to file icons by passing one fixed policy to every call. A caller
 * runs maintain first, gives the directory it returns to cache_key, and on a miss hands the
 * rendered image to store under the key from that lookup.
 */
#include "platform/file_icon/cache.hpp"

#include "core/shared/digest.hpp"

namespace quillfern::platform::file_icon::cache {

// Built on the first call and shared afterwards; initialisation of a local static is thread-safe.
const icon_cache::IconCachePolicy& policy() {
    static const icon_cache::IconCachePolicy value{log_target, "file_icon_cache_", largest_entry, age_limit, true};
    return value;
}

std::optional<std::filesystem::path> maintain(const std::optional<std::filesystem::path>& directory, icon_cache::Clock::time_point now) {
    return icon_cache::maintain(policy(), directory, now);
}

CacheLookup cache_key(const std::optional<std::filesystem::path>& directory, core::filesystem::FileSystem& files,
                      const IconSource& source, std::span<const std::uint8_t> fingerprint, icon_cache::Clock::time_point now) {
    core::shared::Blake3Hasher hasher;
    hasher.update(key_domain).update(source.icon_key).update(fingerprint);
    // A path source also hashes the file's stamp, so replacing a program file gives a new key and
    // thus a miss. The entry under the old key is left for maintenance to remove.
    if (source.kind == IconSource::Kind::Path) hasher.update(windows::file_stamp(files, core::filesystem::WindowsPath(source.path)));
    CacheLookup out{core::shared::hex_lower(hasher.finalize()), std::nullopt};
    out.png = icon_cache::lookup(policy(), directory, out.key, now);
    return out;
}

void store(const std::optional<std::filesystem::path>& directory, std::string_view key, std::span<const std::uint8_t> png) {
    icon_cache::store(policy(), directory, key, png);
}

}  // namespace quillfern::platform::file_icon::cache
