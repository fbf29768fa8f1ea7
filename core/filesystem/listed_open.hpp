#pragma once
// Opening again a file that a listing showed (OpenFileById, with the listed path naming the way
// to it). A backend that can reach such a file in fewer steps than resolving its path name by
// name implements ListedFileOpening beside FileSystem; open_listed_file takes that way when the
// backend has it and opens the path with create_file otherwise. Either way the caller checks the
// opened file as after create_file (its facts and identity, and its final path where that matters).
#include "core/filesystem/file_system.hpp"

#include <cstdint>

namespace quillfern::core::filesystem {

class ListedFileOpening {
public:
    // As create_file(path, request) for a request of no more than read data on an existing file;
    // the backend may go straight to the file while the path still leads to the file with this
    // volume serial and file index, without a link or mount point on the way.
    virtual IoResult<FileHandle> open_listed_file(const WindowsPath& path, std::uint64_t volume_serial, std::uint64_t file_index,
                                                  const OpenRequest& request) = 0;

protected:
    ~ListedFileOpening() = default;
};

inline IoResult<FileHandle> open_listed_file(FileSystem& files, const WindowsPath& path, std::uint64_t volume_serial,
                                             std::uint64_t file_index, const OpenRequest& request) {
    if (auto* listed = dynamic_cast<ListedFileOpening*>(&files)) return listed->open_listed_file(path, volume_serial, file_index, request);
    return files.create_file(path, request);
}

}  // namespace quillfern::core::filesystem
