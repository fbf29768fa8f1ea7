#pragma once
// Turning one rule's per-source totals, gathered while the scan runs, into the source list of its
// candidate: the largest sources first, at most 256 listed, with the total count.
#include "core/cleanup/models.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace quillfern::core::cleanup::scan {

inline constexpr std::size_t max_listed_sources = 256;

// What the scan counted below one source: the rule root itself or one of its direct children.
struct CleanupSourceAggregate {
    std::uint64_t bytes = 0;       // saturating
    std::uint64_t file_count = 0;  // saturating
    std::optional<std::uint64_t> latest_modified_ms;
    bool folder = false;  // a folder directly in the rule root; else a file directly in it
    friend bool operator==(const CleanupSourceAggregate&, const CleanupSourceAggregate&) = default;
};

// One rule's sources by path (possibly in extended-length form), in the scan's own order.
using CleanupSourceMap = std::vector<std::pair<std::string, CleanupSourceAggregate>>;

struct CandidateSources {
    std::vector<CleanupSource> sources;  // at most max_listed_sources
    std::uint64_t source_count = 0;               // non-empty sources before the cut
    bool truncated = false;
};

// The listed record of one source (display path, no block reason); none when it counted neither
// bytes nor files.
std::optional<CleanupSource> candidate_source(std::string path, CleanupSourceAggregate aggregate);

// Bytes descending, then display path ascending byte by byte; the first 256 are kept.
CandidateSources collect_candidate_sources(CleanupSourceMap sources);

}  // namespace quillfern::core::cleanup::scan
