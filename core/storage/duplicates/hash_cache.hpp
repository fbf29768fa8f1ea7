#pragma once
// The in-memory hash cache: the digests of the last duplicate scan, kept so that the next scan
// of the same roots with the same settings can reuse them for files that did not change. One
// process-wide slot holds at most one generation; a scan takes a snapshot (the token list and a
// shared handle on the immutable entry map), so replacing or emptying the slot never disturbs a
// running scan. Whether a snapshot may be used is decided by the cache validation.
#include "core/filesystem/windows_path.hpp"
#include "core/shared/digest.hpp"
#include "core/shared/poisoning_mutex.hpp"
#include "core/storage/duplicates/cache_validation.hpp"
#include "core/storage/duplicates/candidates.hpp"

#include <cstdint>
#include <expected>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillfern::core::storage::duplicates::hash_cache {

inline constexpr std::string_view log_target = "quillfern_core::storage::duplicates::hash_cache";
inline constexpr std::string_view sample_plan = "head-middle-tail-16k";
inline constexpr std::size_t entry_limit = 500'000;
inline constexpr std::string_view lock_unavailable_message = "duplicate hash cache lock is unavailable";

struct DuplicateHashCacheEntry {
    filesystem::WindowsPath path;
    std::uint64_t root_index = 0;
    std::uint64_t bytes = 0;
    CandidateIdentity identity;
    shared::Digest sample_hash{};
    std::optional<std::uint64_t> last_write_time;
    std::optional<shared::Digest> full_hash;
};

using EntryMap = std::unordered_map<std::string, DuplicateHashCacheEntry>;  // by path text

struct DuplicateHashCacheSnapshot {
    cache_validation::TokenList tokens;
    std::shared_ptr<const EntryMap> entries;
};

struct SnapshotResult {
    std::optional<DuplicateHashCacheSnapshot> snapshot;
    std::uint64_t elapsed_ms = 0;
};

struct PublishResult {
    std::uint64_t entries = 0;
    std::uint64_t elapsed_ms = 0;
};

// The slot. The process has one (`process_cache()`); tests make their own.
class DuplicateHashCache {
public:
    std::expected<SnapshotResult, std::string> snapshot_for_scan(const std::vector<filesystem::WindowsPath>& roots,
                                                                 std::uint64_t minimum_bytes, std::string_view strategy);
    // Fails with "operation cancelled" or the lock text.
    std::expected<PublishResult, std::string> publish(cache_validation::TokenList tokens, std::size_t root_count,
                                                      std::uint64_t minimum_bytes, std::string_view strategy,
                                                      std::vector<DuplicateHashCacheEntry> entries, std::stop_token cancel);
    // Drops the generation when the deleted path is at or below one of its roots, or above one.
    void invalidate_path(const filesystem::WindowsPath& deleted);

    bool holds_generation() const;
    // Makes the lock unusable for good, as a holder that failed would (for tests).
    void poison();

private:
    struct Generation {
        cache_validation::TokenList tokens;
        std::vector<filesystem::WindowsPath> roots;
        std::uint64_t minimum_bytes = 0;
        std::string strategy;
        std::shared_ptr<const EntryMap> entries;
    };
    mutable shared::PoisoningMutex<std::optional<Generation>> generation_;
};

DuplicateHashCache& process_cache();

}  // namespace quillfern::core::storage::duplicates::hash_cache
