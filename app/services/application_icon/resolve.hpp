#pragma once
// Application pictures for the web UI: for each path the chosen source file, from the
// application-icon cache or rendered in one PowerShell run for all that are not cached.
#include "app/services/application_icon/decode.hpp"
#include "core/filesystem/file_system.hpp"

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace quillfern::app::services::application_icon {

inline constexpr std::size_t path_limit = 32;

struct ApplicationIconResolution {
    std::vector<ApplicationIcon> icons;
    std::size_t cache_hits = 0;
    std::size_t decoded = 0;
};

using Decoder = std::function<DecodedIcons(const std::vector<PendingIconDecode>&)>;

// The first 32 paths: cached icons first, then those rendered now, each run in the order of the
// paths. `decode` is called at most once, and only when something is not cached.
ApplicationIconResolution resolve_icons(core::filesystem::FileSystem& files, const std::vector<std::string>& paths,
                                        const std::optional<std::filesystem::path>& cache_directory,
                                        const Decoder& decode = [](const std::vector<PendingIconDecode>& pending) { return decode_icons(pending); });

}  // namespace quillfern::app::services::application_icon
