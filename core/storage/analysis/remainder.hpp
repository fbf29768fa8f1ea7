#pragma once
// What is left of an analysed item after a deletion that stopped part-way, measured as the
// analysis measures (on-disk and logical bytes and files of every directory at or below it), so
// that the cached analysis can be updated by what was actually removed.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/storage/index/cache.hpp"

#include <expected>
#include <string>

namespace quillfern::core::storage::analysis {

// Links, reparse points and placeholders are neither entered nor counted, as the analysis does
// not count them, and a file of several names counts once (hard_links.hpp); a directory that
// cannot be listed fails the measurement. What lies under names the listings leave out is
// measured apart, through the folders held (RemainingTree::unlisted).
std::expected<index::RemainingTree, std::string> measure_remaining_tree(const filesystem::FilesystemPort& platform,
                                                                        filesystem::FileSystem& files,
                                                                        const filesystem::WindowsPath& path);

}  // namespace quillfern::core::storage::analysis
