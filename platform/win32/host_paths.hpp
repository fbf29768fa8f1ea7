#pragma once
// Where a Windows path lives on the host the process runs on. On Windows that is the path itself;
// on the emulated machine it is the entry below the drive's host folder. Only the desktop shell's
// own files (data, cache, runtime and log folders, window state) need it: everything else stays
// above the seam and names files by their Windows paths.
#include "platform/win32/files.hpp"

#include <filesystem>

namespace quillfern::platform::win32 {

class HostPaths {
public:
    virtual ~HostPaths() = default;

    // The host path of an absolute drive path. The names that exist resolve as the file system
    // resolves them (exact spelling first, then without regard to case; never through a link, a
    // volume mounted in a folder entered as Windows enters it); missing trailing names are
    // appended as written. Fails with 161 for a path
    // that is not an absolute drive path and with the file system's error otherwise.
    virtual IoResult<std::filesystem::path> host_path(const WindowsPath& path) = 0;
};

}  // namespace quillfern::platform::win32
