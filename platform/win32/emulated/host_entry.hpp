#pragma once
// Where a file of a mapped drive lies on the host: the folder that holds it, reached from the
// drive root without following any link, and its name as stored on disk. For the emulated
// facilities that must hand a host path to the kernel (starting a program) or reopen a file.
#include "platform/win32/emulated/emulated_files.hpp"

#include <string>

namespace quillfern::platform::win32::emulated {

struct HostEntry {
    UniqueFd directory;  // O_PATH descriptor of the holding folder
    std::string name;

    // The host path text of the entry (through the folder's current path).
    IoResult<std::string> path() const;
};

// The entry a final path (\\?\C:\..., as final_path_name gives it, in on-disk letter case) names.
IoResult<HostEntry> host_entry_of_final_path(EmulatedFileSystem& files, const WindowsPath& final_path);
// The entry a path leads to; fails with 1920 when the entry is a link or another reparse point.
IoResult<HostEntry> host_entry(EmulatedFileSystem& files, const WindowsPath& path);

}  // namespace quillfern::platform::win32::emulated
