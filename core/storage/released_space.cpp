#include "core/storage/released_space.hpp"

#include <algorithm>

namespace quillfern::core::storage::permanent_delete {

namespace attr = filesystem::file_attribute;

std::uint64_t occupied_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& path, std::uint32_t attributes,
                             std::uint64_t size, std::uint64_t allocation_size) {
    const bool may_occupy_less = (attributes & (attr::sparse_file | attr::compressed)) != 0 || allocation_size < size;
    if (!may_occupy_less) return size;
    auto occupied = files.compressed_file_size(path);
    return occupied ? std::min(*occupied, size) : size;
}

std::uint64_t occupied_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                             const filesystem::FileInformation& information) {
    return occupied_bytes(files, path, information.attributes, information.size, information.allocation_size);
}

std::uint64_t listed_occupied_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& directory,
                                    const filesystem::FindData& entry) {
    const std::uint64_t allocation = entry.allocation_size.value_or(entry.size);
    if ((entry.attributes & (attr::sparse_file | attr::compressed)) == 0 && allocation >= entry.size) return entry.size;
    return occupied_bytes(files, directory.join(filesystem::WindowsPath(entry.name)), entry.attributes, entry.size, allocation);
}

namespace {

// The bytes of the file's extents that another file references too, from the extents the open
// file reports; 0 when they cannot be read.
std::uint64_t shared_bytes(filesystem::FileSystem& files, const filesystem::FileHandle& file, std::uint64_t size) {
    auto extents = files.retrieval_pointers_and_refcount(file);
    if (!extents) return 0;
    std::uint64_t shared = 0;
    for (const auto& extent : *extents) {
        if (extent.reference_count <= 1 || extent.file_offset >= size) continue;
        shared += std::min(extent.length, size - extent.file_offset);
    }
    return shared;
}

bool counts_block_references(filesystem::FileSystem& files, const filesystem::FileHandle& handle) {
    auto flags = files.volume_flags(handle);
    return flags && (*flags & filesystem::file_system_flag::supports_block_refcounting) != 0;
}

// `occupied` less what the opened file shares, when the opened file is the one measured.
std::uint64_t less_shared(filesystem::FileSystem& files, const filesystem::FileHandle& file, std::uint32_t volume_serial,
                          std::uint64_t file_index, std::uint64_t size, std::uint64_t occupied) {
    auto opened = files.file_information(file);
    if (!opened || opened->volume_serial != volume_serial || opened->file_index != file_index || opened->is_directory() ||
        opened->is_reparse_point())
        return occupied;
    return occupied - std::min(occupied, shared_bytes(files, file, size));
}

}  // namespace

std::uint64_t releasable_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                               const filesystem::FileInformation& information) {
    const std::uint64_t occupied = occupied_bytes(files, path, information);
    if (occupied == 0 || information.is_directory() || information.is_reparse_point()) return occupied;
    auto file = files.create_file(path, filesystem::OpenRequest::entry_itself());
    if (!file || !counts_block_references(files, *file)) return occupied;
    return less_shared(files, *file, information.volume_serial, information.file_index, information.size, occupied);
}

std::uint64_t releasable_bytes(filesystem::FileSystem& files, const filesystem::FileHandle& file,
                               const filesystem::WindowsPath& path, const filesystem::FileInformation& information) {
    const std::uint64_t occupied = occupied_bytes(files, path, information);
    if (occupied == 0 || information.is_directory() || information.is_reparse_point() || !counts_block_references(files, file))
        return occupied;
    return less_shared(files, file, information.volume_serial, information.file_index, information.size, occupied);
}

std::uint64_t listed_releasable_bytes(filesystem::FileSystem& files, const filesystem::FileHandle& listing,
                                      const filesystem::WindowsPath& directory, const filesystem::FindData& entry) {
    const std::uint64_t occupied = listed_occupied_bytes(files, directory, entry);
    if (occupied == 0 || !counts_block_references(files, listing)) return occupied;
    auto file = files.create_file_at(listing, entry.name, filesystem::OpenRequest::entry_itself());
    if (!file) return occupied;
    auto opened = files.file_information(*file);
    if (!opened || opened->size != entry.size || (entry.file_index != 0 && opened->file_index != entry.file_index)) return occupied;
    return less_shared(files, *file, opened->volume_serial, opened->file_index, entry.size, occupied);
}

std::uint64_t freed_by_removal(const filesystem::FileInformation& before_removal, std::uint64_t occupied) {
    if (before_removal.number_of_links > 1) return 0;
    return std::min(occupied, before_removal.size);
}

std::uint64_t RemovedNames::freed(const filesystem::FileInformation& before_removal, std::uint64_t occupied) {
    if (before_removal.number_of_links <= 1) return freed_by_removal(before_removal, occupied);
    const std::scoped_lock lock(mutex_);
    Tally& tally = files_[{before_removal.volume_serial, before_removal.file_index}];
    tally.removed += 1;
    tally.most_links = std::max(tally.most_links, before_removal.number_of_links);
    if (tally.freed || tally.removed < tally.most_links) return 0;
    tally.freed = true;
    return std::min(occupied, before_removal.size);
}

}  // namespace quillfern::core::storage::permanent_delete
