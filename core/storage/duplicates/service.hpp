#pragma once
// The duplicate-file scan from the chosen folders to the ordered groups, for the command
// `find_duplicate_files`: one operation of kind duplicate_files that normalises the roots,
// enumerates candidates, filters aliases, hashes (with the hash cache when its validation allows),
// builds file groups, rolls identical folders up into directory groups, streams the first groups
// and reports progress. `find_duplicates` wraps it between emptying and filling the result session.
//
//   auto services = process_scan_services({platform, platform}, file_system);
//   auto answer = find_duplicates(services, {"D:\\Photos"}, 1, progress_sink, groups_sink);  // first 40 groups
#include "core/shared/error.hpp"
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/progress.hpp"
#include "core/storage/duplicates/hash_cache.hpp"
#include "core/storage/duplicates/hashing.hpp"
#include "core/storage/duplicates/models.hpp"
#include "core/storage/duplicates/session.hpp"
#include "core/storage/duplicates/stream.hpp"
#include "core/storage/scan_platform.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::storage::duplicates {

inline constexpr std::string_view no_scan_root_message = "at least one duplicate-file scan root is required";
inline constexpr std::size_t root_sample_limit = 3;

// Everything a scan works with: the process's own instances, or a test's.
struct DuplicateScanServices {
    ScanPlatform platform;
    // The file-system facility the scan lists folders and reads files through.
    filesystem::FileSystem& file_system;
    shared::operation::OperationCoordinator& coordinator;
    hash_cache::DuplicateHashCache& hash_cache;
    DuplicateSessionStore& sessions;
    // The wall clock of the progress payloads and of the group stream's batches.
    shared::progress::WallClock clock = shared::progress::system_wall_clock_ms;
};

// The process's coordinator, hash cache and result session with the given platform and file system.
DuplicateScanServices process_scan_services(const ScanPlatform& platform, filesystem::FileSystem& file_system);

// The counters of one scan, written only into its final log record.
struct DuplicateScanStats {
    std::string candidate_strategy;
    std::string sample_plan;
    std::uint64_t root_count = 0;
    std::vector<std::string> root_sample;  // log labels of the first three roots
    std::uint64_t scanned_files = 0;
    std::uint64_t duplicate_groups = 0;
    std::uint64_t duplicate_files = 0;
    std::uint64_t reclaimable_allocated_bytes = 0;
    std::uint64_t skipped_count = 0;
    std::uint64_t enumeration_ms = 0;
    std::uint64_t group_identity_ms = 0;
    std::uint64_t identity_hints = 0;
    std::uint64_t identity_hints_verified = 0;
    std::uint64_t identity_hint_fallback_directories = 0;
    std::uint64_t identity_workers = 0;
    std::uint64_t identity_peak_in_flight = 0;
    service::DuplicateHashCounters hashing;  // of the run whose hashes the result holds
    std::uint64_t allocation_measurement_ms = 0;
    std::uint64_t allocation_measurement_fallbacks = 0;
    std::uint64_t result_sort_ms = 0;
    std::uint64_t size_candidates = 0;
    std::uint64_t aliases_filtered = 0;
    std::uint64_t identity_unavailable = 0;
    std::uint64_t cache_snapshot_found = 0;
    std::uint64_t cache_load_ms = 0;
    std::uint64_t cache_validation_ms = 0;
    std::uint64_t cache_fallbacks = 0;
    std::uint64_t cache_write_entries = 0;
    std::uint64_t cache_write_ms = 0;
    std::uint64_t directory_candidates = 0;
    std::uint64_t directory_groups = 0;
    std::uint64_t aggregated_file_entries = 0;
    std::uint64_t directory_aggregation_ms = 0;
    std::uint64_t stream_batches = 0;
    std::uint64_t streamed_groups = 0;
    std::optional<std::uint64_t> first_stream_group_ms;
    std::uint64_t elapsed_ms = 0;
};

// "duplicate_scan_finished operation_id=… root_count=… …", every counter in its fixed place.
std::string scan_finished_record(std::uint64_t operation_id, const DuplicateScanStats& stats);

// The scan itself; its result holds every group in result order. Errors: the coordinator's busy
// error; InvalidInput `no_scan_root_message`; OperationCancelled "operation cancelled";
// OperationFailed with the failing stage's text.
shared::Result<DuplicateFileScanResult> scan(const DuplicateScanServices& services, const std::vector<std::string>& roots,
                                             std::uint64_t minimum_bytes, shared::progress::ProgressSink progress,
                                             DuplicateGroupsCallback groups);

// Empties the result session, scans, and stores the result in the session; answers the result
// with its first 40 groups. A failed or cancelled scan leaves the session empty.
shared::Result<DuplicateFileScanResult> find_duplicates(const DuplicateScanServices& services,
                                                        const std::vector<std::string>& roots, std::uint64_t minimum_bytes,
                                                        shared::progress::ProgressSink progress, DuplicateGroupsCallback groups);

}  // namespace quillfern::core::storage::duplicates
