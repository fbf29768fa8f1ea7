/*
 * Turns each counted source into a listed record, drops the empty ones, sorts the rest and cuts
 * the list only after the total has been taken.
 */
#include "core/cleanup/scan/candidate_sources.hpp"

#include "core/filesystem/path_identity.hpp"

#include <algorithm>

namespace quillfern::core::cleanup::scan {

std::optional<CleanupSource> candidate_source(std::string path, CleanupSourceAggregate aggregate) {
    // Both must be zero: three empty files (0 bytes, file_count 3) are still listed.
    if (aggregate.bytes == 0 && aggregate.file_count == 0) return std::nullopt;
    return CleanupSource{
        .path = filesystem::path_identity::display_path(filesystem::WindowsPath(std::move(path))),
        .bytes = aggregate.bytes,
        .file_count = aggregate.file_count,
        .modified_at_ms = aggregate.latest_modified_ms,
        .block_reason = std::nullopt,
        .identity = std::nullopt,
    };
}

CandidateSources collect_candidate_sources(CleanupSourceMap sources) {
    CandidateSources out;
    for (auto& [path, aggregate] : sources) {
        if (auto record = candidate_source(std::move(path), aggregate)) out.sources.push_back(std::move(*record));
    }
    std::ranges::stable_sort(out.sources, [](const CleanupSource& a, const CleanupSource& b) {
        if (a.bytes != b.bytes) return a.bytes > b.bytes;
        return a.path < b.path;  // std::string compares bytes as unsigned char
    });
    // Taken before the cut: 300 non-empty sources give source_count 300, truncated true and 256
    // entries. Exactly 256 sources are not truncated.
    out.source_count = out.sources.size();
    out.truncated = out.sources.size() > max_listed_sources;
    if (out.truncated) out.sources.resize(max_listed_sources);
    return out;
}

}  // namespace quillfern::core::cleanup::scan
