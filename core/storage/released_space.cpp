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
