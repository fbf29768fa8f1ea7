#pragma once
// The directory-size aggregate of one root, reported per direct subdirectory, and the listing of a
// directory's direct physical subdirectories: what the Windows layer measures for the clean-up
// scan and the project-artifact cleaner (StorageScanPort::aggregate_directory,
// aggregate_project_directory and enumerate_physical_directories).
#include "core/filesystem/file_system.hpp"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::storage {

// The failure text of an aggregate that stopped because its cancellation check answered true.
inline constexpr std::string_view directory_aggregate_cancelled = "directory aggregate cancelled";

// What the name `entry`, listed in `directory`, of a file that frees `bytes` once its last name
// goes offers to a clean-up's measure.
using OfferedBytes = std::function<std::uint64_t(const filesystem::WindowsPath& directory, const filesystem::FindData& entry,
                                                 std::uint64_t bytes)>;

// Each batch of each directory listing a walk reads, as it reads it: for a caller that learns from
// those listings what it would otherwise list again.
using ListedBatch = std::function<void(const filesystem::WindowsPath& directory, std::span<const filesystem::FindData> batch)>;

struct DirectoryAggregateRecord {
    std::optional<std::uint64_t> latest_modified_ms;  // newest last-write time counted (Unix ms)
    std::string path;
    std::uint64_t bytes = 0;       // saturating
    std::uint64_t file_count = 0;  // saturating
    friend bool operator==(const DirectoryAggregateRecord&, const DirectoryAggregateRecord&) = default;
};

struct DirectoryAggregate {
    // The root's own record (only when files lie directly in it), then one per direct
    // subdirectory in the order the root listing returned them, empty ones included.
    std::vector<DirectoryAggregateRecord> records;
    std::string strategy;  // the enumeration used, e.g. "win32-find-large-fetch-resident-files-v2"
    std::uint64_t bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t skipped_count = 0;
    friend bool operator==(const DirectoryAggregate&, const DirectoryAggregate&) = default;
};

// What an aggregate counted since its previous report, with the directory being listed then.
struct AggregateProgress {
    std::string directory;
    std::uint64_t files = 0;
    std::uint64_t bytes = 0;
    friend bool operator==(const AggregateProgress&, const AggregateProgress&) = default;
};

struct PhysicalDirectoryListing {
    std::vector<std::string> directories;  // full paths, in listing order
    std::string strategy;  // "win32-direct-physical-directory-large-fetch-v2" or "...-enumeration-v2"
    std::uint64_t examined_count = 0;  // entries examined ("." and ".." not counted)
    friend bool operator==(const PhysicalDirectoryListing&, const PhysicalDirectoryListing&) = default;
};

}  // namespace quillfern::core::storage
