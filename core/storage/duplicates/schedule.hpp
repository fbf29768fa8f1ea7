#pragma once
// How many threads a duplicate-file scan may give its identity and content-hashing stages, from
// the storage device class of each root's volume: parallel content reads pay off on solid-state
// storage and hurt on disks with a seek penalty; removable, network and unknown volumes get one.
#include "core/filesystem/windows_path.hpp"
#include "core/filesystem/filesystem_port.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace quillfern::core::storage::duplicates::service {

struct DuplicateHashSchedule {
    std::string device_classes;  // the distinct classes, sorted by name, joined with ","
    std::uint64_t hash_workers = 1;
    std::uint64_t identity_workers = 1;
    friend bool operator==(const DuplicateHashSchedule&, const DuplicateHashSchedule&) = default;
};

// Never fails: an inventory failure is logged and gives one worker each. `processors` is the
// available parallelism (0 counts as 1).
DuplicateHashSchedule schedule_hash_workers(const core::filesystem::FilesystemPort& files,
                                            const std::vector<filesystem::WindowsPath>& roots, unsigned processors);
// The same with the process's available parallelism.
DuplicateHashSchedule schedule_hash_workers(const core::filesystem::FilesystemPort& files,
                                            const std::vector<filesystem::WindowsPath>& roots);

}  // namespace quillfern::core::storage::duplicates::service
