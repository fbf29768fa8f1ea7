#pragma once
// Content hashing of the duplicate scan. Candidates of equal size first get a sample hash (their
// size and at most three 16 KiB windows: head, middle, tail); a sample class whose members are
// all fully sparse is decided without reading; the remaining members of sample classes get a
// BLAKE3 hash of their whole content. Unchanged files take their digests from a validated hash
// cache snapshot instead. Reads run on up to `hash_workers` threads with one reusable buffer each,
// positioned reads through the file-system seam, and every file is checked to still be the
// candidate that was enumerated before and after it is read.
#include "core/shared/digest.hpp"
#include "core/storage/duplicates/candidates.hpp"
#include "core/storage/duplicates/hash_cache.hpp"
#include "core/storage/duplicates/progress.hpp"
#include "core/storage/scan_platform.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace quillfern::core::filesystem {
class FileHandle;
class FileSystem;
}

namespace quillfern::core::storage::duplicates::service {

inline constexpr std::size_t sample_window_bytes = 16'384;
inline constexpr std::size_t full_read_bytes = 1'048'576;
inline constexpr std::string_view fully_sparse_context = "quillfern.duplicates.fully-sparse-group.v1";
inline constexpr std::string_view file_changed_message = "the file changed during duplicate-content verification";
inline constexpr std::string_view path_changed_message = "the file path changed during duplicate-content verification";
inline constexpr std::string_view path_replaced_message =
    "the file path now refers to a different object during duplicate-content verification";
inline constexpr std::string_view hash_worker_failed_message = "a duplicate-file hash worker exited unexpectedly";

// (size, 32-byte hash)
struct ClassKey {
    std::uint64_t bytes = 0;
    shared::Digest hash{};
    friend bool operator==(const ClassKey&, const ClassKey&) = default;
};
struct ClassKeyHash {
    std::size_t operator()(const ClassKey& key) const;
};
using ClassMap = std::unordered_map<ClassKey, std::vector<std::size_t>, ClassKeyHash>;

struct HashStageFailures {
    std::vector<std::string> samples;  // at most 3: "<path label>#<12 hex digits of the failure's digest>"
    std::uint64_t failure_count = 0;

    void record(const filesystem::WindowsPath& path, std::string_view failure);
};

struct DigestHash {
    std::size_t operator()(const shared::Digest& digest) const;
};

// The figures of one hashing run that the scan's final log record reports.
struct DuplicateHashCounters {
    std::uint64_t sample_hash_ms = 0;
    std::uint64_t full_hash_ms = 0;
    std::uint64_t sample_read_bytes = 0;
    std::uint64_t full_read_bytes = 0;
    std::uint64_t sample_candidates = 0;
    std::uint64_t full_candidates = 0;
    std::uint64_t sample_cache_hits = 0;
    std::uint64_t full_cache_hits = 0;
    std::uint64_t cache_candidate_matches = 0;
    std::uint64_t sample_workers = 0;
    std::uint64_t sample_peak_in_flight = 0;
    std::uint64_t full_workers = 0;
    std::uint64_t full_peak_in_flight = 0;
    std::uint64_t hash_queue_capacity = 0;
    std::uint64_t fully_sparse_candidates = 0;
    std::uint64_t fully_sparse_groups = 0;
    std::uint64_t fully_sparse_logical_bytes_skipped = 0;
    std::uint64_t allocated_range_query_fallbacks = 0;
};

struct DuplicateHashOutcome : DuplicateHashCounters {
    std::vector<std::optional<shared::Digest>> sample_hashes;
    std::vector<std::optional<shared::Digest>> full_hashes;
    HashStageFailures sample_failures;
    HashStageFailures full_failures;
    ClassMap classes;
    std::unordered_set<shared::Digest, DigestHash> fully_sparse_digests;
    std::uint64_t failure_count = 0;
};

// What hashing needs of the scan.
struct HashingContext {
    const core::filesystem::FilesystemPort& files;
    filesystem::FileSystem& file_system;  // every candidate is opened and read through it
    std::uint64_t operation_id = 0;
    std::stop_token cancel;
    DuplicateProgressEmitter& progress;
};

enum class HashStageKind : std::uint8_t { Sample, Full };

// BLAKE3 in key-derivation mode ("quillfern.duplicates.fully-sparse-group.v1") over the size.
shared::Digest fully_sparse_digest(std::uint64_t bytes);
// The window offsets of a file of `bytes` bytes: 0, (S - W) / 2, S - W, each skipped when it
// equals the one before.
std::vector<std::uint64_t> sample_window_offsets(std::uint64_t bytes);

std::expected<void, std::string> verify_open_file(filesystem::FileSystem& files, const DuplicateCandidate& candidate,
                                                  const filesystem::FileHandle& file, bool check_identity);
std::expected<void, std::string> verify_path_identity(filesystem::FileSystem& files, const DuplicateCandidate& candidate);
// What verify_path_identity checks, for a file still open after its read: the file's facts on the
// handle, its identity, and that its final path is still the candidate's path.
std::expected<void, std::string> verify_still_at_path(filesystem::FileSystem& files, const DuplicateCandidate& candidate,
                                                     const filesystem::FileHandle& file);

// `buffer` is the worker's own, resized in place; every successful read adds to `read_bytes`.
// When `whole_file` is given and the sample's windows cover the whole file (at most three windows'
// bytes), the file is read once from its start, the windows are taken from that read and
// `whole_file` receives the file's full digest from it; the full stage then only confirms the path
// still names the file. The sample digest is the same either way.
std::expected<shared::Digest, std::string> sample_hash(filesystem::FileSystem& files, const DuplicateCandidate& candidate,
                                                       const std::stop_token& cancel,
                                                       std::vector<std::byte>& buffer, std::uint64_t& read_bytes,
                                                       std::optional<shared::Digest>* whole_file = nullptr);
std::expected<shared::Digest, std::string> full_hash(filesystem::FileSystem& files, const DuplicateCandidate& candidate,
                                                     const std::stop_token& cancel,
                                                     std::vector<std::byte>& buffer, std::uint64_t& read_bytes);

bool entry_matches_candidate(const DuplicateCandidate& candidate, const hash_cache::DuplicateHashCacheEntry& entry);
std::vector<const hash_cache::DuplicateHashCacheEntry*> lookup_cached_hashes(const std::vector<DuplicateCandidate>& candidates,
                                                                             const hash_cache::DuplicateHashCacheSnapshot* snapshot);

// The whole routine. Fails with "a duplicate-file hash worker exited unexpectedly", "operation
// cancelled" or "duplicate-file hashing was incomplete: expected N, completed M".
std::expected<DuplicateHashOutcome, std::string> hash_candidates(const std::vector<DuplicateCandidate>& candidates,
                                                                 std::uint64_t hash_workers,
                                                                 const hash_cache::DuplicateHashCacheSnapshot* snapshot,
                                                                 const HashingContext& context);

void log_hash_stage_failures(const HashStageFailures& failures, std::uint64_t operation_id, HashStageKind stage);

// Stores the outcome's digests as the cache's new generation. Fails only with "operation
// cancelled"; other failures are logged (stage "write") and give no value.
std::expected<std::optional<hash_cache::PublishResult>, std::string> publish_hash_cache(
    hash_cache::DuplicateHashCache& cache, const cache_validation::TokenList& tokens, std::size_t root_count,
    std::uint64_t minimum_bytes, const std::vector<DuplicateCandidate>& candidates, const DuplicateHashOutcome& outcome,
    std::uint64_t operation_id, std::stop_token cancel);

}  // namespace quillfern::core::storage::duplicates::service
