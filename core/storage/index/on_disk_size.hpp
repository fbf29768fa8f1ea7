#pragma once
// The one on-disk size the disk analysis counts a file with, in folder totals and in file rows
// alike, so that the rows of a folder add up to its total: the allocation the file system reports
// with the file's listing record or its handle (whole clusters). Compressed and sparse files,
// whose listed allocation the file system does not keep exact, and entries the totals never count
// (links, placeholders), and entries listed without their allocation, are measured by the
// compressed-size query instead.
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <optional>

namespace quillfern::core::storage::index {

inline std::uint64_t on_disk_bytes(const filesystem::FilesystemPort& files, const filesystem::WindowsPath& path,
                                   const filesystem::EntryMetadata& metadata, std::optional<std::uint64_t> reported_allocation) {
    constexpr std::uint32_t not_as_listed = filesystem::file_attribute::compressed | filesystem::file_attribute::sparse_file |
                                            filesystem::file_attribute::refused_on_validated_paths;
    return reported_allocation && (metadata.attributes & not_as_listed) == 0 ? *reported_allocation
                                                                            : files.allocated_size(path, metadata);
}

}  // namespace quillfern::core::storage::index
