#pragma once
// Identity filtering: every candidate gets its file identity (volume serial number and file
// index), cheaply from its directory's listing where the platform offers it, else by opening it
// on identity workers. The first candidate of each identity is kept; aliases (hard links, the
// same file reached twice) and candidates without an identity are dropped.
#include "core/storage/duplicates/candidates.hpp"

#include <cstdint>
#include <expected>
#include <stop_token>
#include <string>
#include <vector>

namespace quillfern::core::storage::duplicates::candidates {

inline constexpr std::string_view identity_worker_failed_message = "a duplicate-file identity worker exited unexpectedly";

struct HintOutcome {
    std::vector<std::string> failure_samples;  // at most 3: "<kind>:<error digest>"
    std::uint64_t hinted = 0;
    std::uint64_t fallback_directories = 0;
};

struct IdentityFilterResult {
    std::vector<DuplicateCandidate> kept;
    std::vector<std::string> failure_samples;
    std::uint64_t aliases_filtered = 0;
    std::uint64_t identity_unavailable = 0;
    std::uint64_t hinted = 0;
    std::uint64_t reverified = 0;
    std::uint64_t fallback_directories = 0;
    std::uint64_t workers = 0;
    std::uint64_t peak_in_flight = 0;
};

struct IdentityPassRun {
    std::uint64_t workers = 0;
    std::uint64_t peak_in_flight = 0;
};

// Opens the path for reading (a final link followed) and reads its identity; none on any failure.
std::optional<CandidateIdentity> read_file_identity(filesystem::FileSystem& files, const filesystem::WindowsPath& path);

// Sets the identities the directory listings report; fails only with "operation cancelled".
std::expected<HintOutcome, std::string> apply_directory_identity_hints(const core::storage::StorageScanPort& scans,
                                                                      std::vector<DuplicateCandidate>& candidates,
                                                                      std::stop_token cancel);

// Opens the listed candidates on up to `workers` threads and sets their identities.
std::expected<IdentityPassRun, std::string> resolve_identities(filesystem::FileSystem& files,
                                                              std::vector<DuplicateCandidate>& candidates,
                                                              const std::vector<std::size_t>& positions, std::uint64_t workers,
                                                              std::stop_token cancel, DuplicateProgressEmitter& progress);

// Positions of hinted candidates whose identity another candidate carries too.
std::vector<std::size_t> shared_hint_positions(const std::vector<DuplicateCandidate>& candidates);

// The whole stage, over the size-grouped list; fails with "operation cancelled" or
// "a duplicate-file identity worker exited unexpectedly".
std::expected<IdentityFilterResult, std::string> filter_identity_aliases(const core::storage::StorageScanPort& scans,
                                                                        filesystem::FileSystem& files,
                                                                        std::vector<DuplicateCandidate> candidates,
                                                                        std::uint64_t identity_workers, std::stop_token cancel,
                                                                        DuplicateProgressEmitter& progress);

}  // namespace quillfern::core::storage::duplicates::candidates
