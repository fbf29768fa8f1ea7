/*
 * Turns requested paths into picture data URLs in two passes. The first picks a source for each
 * path and asks the cache: a hit goes straight to the output, a miss is queued with its cache key.
 * The second hands the whole queue to the decoder, then stores and emits each picture that came
 * back. Cache maintenance runs first, because its result is the directory used for lookups and
 * stores.
 */
#include "app/services/application_icon/resolve.hpp"

#include "app/services/application_icon/cache.hpp"
#include "app/services/application_icon/icon_sources.hpp"

#include <algorithm>

namespace quillfern::app::services::application_icon {

ApplicationIconResolution resolve_icons(core::filesystem::FileSystem& files, const std::vector<std::string>& paths,
                                        const std::optional<std::filesystem::path>& cache_directory, const Decoder& decode) {
    ApplicationIconResolution out;
    const auto directory = cache::maintain(cache_directory);
    std::vector<PendingIconDecode> pending;
    const std::size_t used = std::min(paths.size(), path_limit);
    for (std::size_t i = 0; i < used; ++i) {
        const std::string& path = paths[i];
        auto source = select_icon_source(files, path);
        // Paths without a source are left out, so the result can hold fewer icons than paths.
        if (!source) continue;
        const std::string background = source->background.value_or("");
        auto lookup = cache::cache_key(directory, files, source->path, background);
        if (!lookup) continue;
        if (lookup->png) {
            out.icons.push_back(png_data_url(path, *lookup->png));
            ++out.cache_hits;
            continue;
        }
        pending.push_back({path, source->path.text(), std::move(lookup->key), source->background});
    }
    if (pending.empty()) return out;
    const DecodedIcons decoded = decode(pending);
    for (const auto& entry : pending) {
        // Found by source file, so two requests that chose the same file both get its picture.
        auto found = decoded.find(entry.source);
        if (found == decoded.end()) continue;
        cache::store(directory, entry.key, found->second);
        out.icons.push_back(png_data_url(entry.requested, found->second));
        ++out.decoded;
    }
    return out;
}

}  // namespace quillfern::app::services::application_icon
