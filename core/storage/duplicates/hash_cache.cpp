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
    std::lock_guard lock(mutex_);
    if (poisoned_) return std::unexpected(std::string(lock_unavailable_message));
    SnapshotResult result;
    if (generation_ && generation_->roots.size() == roots.size() && generation_->minimum_bytes == minimum_bytes &&
        generation_->strategy == strategy) {
        bool same_roots = true;
        for (std::size_t i = 0; i < roots.size() && same_roots; ++i) {
            same_roots = filesystem::same_components(generation_->roots[i], roots[i]);
        }
        if (same_roots) result.snapshot = DuplicateHashCacheSnapshot{generation_->tokens, generation_->entries};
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
    if (entries.size() > entry_limit) {
        {
            std::lock_guard lock(mutex_);
            if (poisoned_) return std::unexpected(std::string(lock_unavailable_message));
            generation_.reset();
        }
        log::info(log_target, "duplicate_hash_cache_skipped entry_count={} limit={}", entries.size(), entry_limit);
        return PublishResult{0, elapsed_ms(started)};
    }
    auto map = std::make_shared<EntryMap>();
    map->reserve(entries.size());
    for (auto& entry : entries) {
        std::string key = entry.path.text();
        map->insert_or_assign(std::move(key), std::move(entry));
    }
    Generation generation;
    for (const auto& token : tokens) generation.roots.push_back(token.root);
    (void)root_count;
    generation.tokens = std::move(tokens);
    generation.minimum_bytes = minimum_bytes;
    generation.strategy = std::string(strategy);
    const std::uint64_t count = map->size();
    generation.entries = std::move(map);
    if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
    {
        std::lock_guard lock(mutex_);
        if (poisoned_) return std::unexpected(std::string(lock_unavailable_message));
        generation_ = std::move(generation);
    }
    return PublishResult{count, elapsed_ms(started)};
}

void DuplicateHashCache::invalidate_path(const filesystem::WindowsPath& deleted) {
    std::lock_guard lock(mutex_);
    if (poisoned_) {
        log::warn(log_target, "duplicate_hash_cache_invalidation_failed reason=poisoned_lock");
        return;
    }
    if (!generation_) return;
    for (const auto& root : generation_->roots) {
        if (candidates::lies_at_or_below(deleted, root) || candidates::lies_at_or_below(root, deleted)) {
            generation_.reset();
            return;
        }
    }
}

bool DuplicateHashCache::holds_generation() const {
    std::lock_guard lock(mutex_);
    return generation_.has_value();
}

void DuplicateHashCache::poison() {
    std::lock_guard lock(mutex_);
    poisoned_ = true;
}

DuplicateHashCache& process_cache() {
    static DuplicateHashCache cache;
    return cache;
}

}  // namespace quillfern::core::storage::duplicates::hash_cache
