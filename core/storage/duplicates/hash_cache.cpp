/*
 * Keeps the digests of one scan in a single lock-guarded slot and hands them to a later scan whose
 * roots, minimum size and strategy match. Publishing builds the new generation completely before
 * taking the lock and then moves it in, so a reader sees either the old generation or the new one.
 * The scan-facing calls return a lock failure as text, whereas invalidation, which returns
 * nothing, logs it.
 */
#include "core/storage/duplicates/hash_cache.hpp"

#include "core/shared/elapsed.hpp"
#include "core/shared/log.hpp"

#include <chrono>

namespace quillfern::core::storage::duplicates::hash_cache {

namespace {

constexpr std::string_view cancelled_message = "operation cancelled";

using shared::elapsed_ms;

}  // namespace

std::expected<SnapshotResult, std::string> DuplicateHashCache::snapshot_for_scan(const std::vector<filesystem::WindowsPath>& roots,
                                                                                 std::uint64_t minimum_bytes,
                                                                                 std::string_view strategy) {
    const auto started = std::chrono::steady_clock::now();
    auto generation = generation_.lock();
    if (!generation) return std::unexpected(std::string(lock_unavailable_message));
    const auto& held = **generation;
    SnapshotResult result;
    // Root order counts: the roots are compared position by position, so B, A does not match a
    // generation kept for A, B. The entries' root_index has a meaning only for one order of the
    // roots.
    if (held && held->roots.size() == roots.size() && held->minimum_bytes == minimum_bytes && held->strategy == strategy) {
        bool same_roots = true;
        for (std::size_t i = 0; i < roots.size() && same_roots; ++i) {
            same_roots = filesystem::same_components(held->roots[i], roots[i]);
        }
        if (same_roots) result.snapshot = DuplicateHashCacheSnapshot{held->tokens, held->entries};
    }
    result.elapsed_ms = elapsed_ms(started);
    return result;
}

std::expected<PublishResult, std::string> DuplicateHashCache::publish(cache_validation::TokenList tokens, std::size_t root_count,
                                                                      std::uint64_t minimum_bytes, std::string_view strategy,
                                                                      std::vector<DuplicateHashCacheEntry> entries,
                                                                      std::stop_token cancel) {
    const auto started = std::chrono::steady_clock::now();
    if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
    // Exactly 500'000 entries are still kept; one more empties the slot, so that the previous
    // generation does not stay behind, and the call succeeds with 0 entries.
    if (entries.size() > entry_limit) {
        {
            auto held = generation_.lock();
            if (!held) return std::unexpected(std::string(lock_unavailable_message));
            (*held)->reset();
        }
        log::info(log_target, "duplicate_hash_cache_skipped entry_count={} limit={}", entries.size(), entry_limit);
        return PublishResult{0, elapsed_ms(started)};
    }
    auto map = std::make_shared<EntryMap>();
    map->reserve(entries.size());
    for (auto& entry : entries) {
        // The key is copied out before the entry is moved from. A path text that occurs twice
        // keeps the later entry, so the count returned is that of distinct paths.
        std::string key = entry.path.text();
        map->insert_or_assign(std::move(key), std::move(entry));
    }
    Generation generation;
    // Has to run before the tokens are moved into the generation below.
    for (const auto& token : tokens) generation.roots.push_back(token.root);
    (void)root_count;
    generation.tokens = std::move(tokens);
    generation.minimum_bytes = minimum_bytes;
    generation.strategy = std::string(strategy);
    const std::uint64_t count = map->size();
    generation.entries = std::move(map);
    // Last look at cancellation: up to here a cancelled publish has left the slot as it was.
    if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
    {
        auto held = generation_.lock();
        if (!held) return std::unexpected(std::string(lock_unavailable_message));
        **held = std::move(generation);
    }
    return PublishResult{count, elapsed_ms(started)};
}

void DuplicateHashCache::invalidate_path(const filesystem::WindowsPath& deleted) {
    auto held = generation_.lock();
    if (!held) {
        log::warn(log_target, "duplicate_hash_cache_invalidation_failed reason=poisoned_lock");
        return;
    }
    auto& generation = **held;
    if (!generation) return;
    for (const auto& root : generation->roots) {
        if (candidates::lies_at_or_below(deleted, root) || candidates::lies_at_or_below(root, deleted)) {
            // The reset destroys the list of roots this loop walks, so the function must return at
            // once.
            generation.reset();
            return;
        }
    }
}

bool DuplicateHashCache::holds_generation() const {
    auto held = generation_.lock();
    return held && (*held)->has_value();
}

void DuplicateHashCache::poison() { generation_.poison(); }

DuplicateHashCache& process_cache() {
    static DuplicateHashCache cache;
    return cache;
}

}  // namespace quillfern::core::storage::duplicates::hash_cache
