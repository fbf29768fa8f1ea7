#pragma once
// Three file calls beside the core's FileSystem that only the elevated helpers' message files need:
// CreateFileW with a security descriptor for the file it creates, FlushFileBuffers, and the check
// of that descriptor on a file found later. Handles are the file system's own (`win32::files()`).
//
// Share modes (OpenRequest::share_mode, FILE_SHARE_*) hold for every open of the file system: an
// open asking for read data, write or append data, or delete access that an existing open of the
// same file does not share, or one that does not share an access an existing open holds, fails
// with 32 (ERROR_SHARING_VIOLATION); so do DeleteFileW and MoveFileExW (source, or a target it
// replaces) of a file another open does not share delete for. Opens with none of those rights take
// no part. On the emulated machine this holds between processes too (emulated_share_modes.hpp).
#include "platform/win32/files.hpp"

#include <memory>

namespace quillfern::platform::win32 {

class FileCreation {
public:
    virtual ~FileCreation() = default;
    // CreateFileW with lpSecurityAttributes holding a protected DACL that grants the creating user
    // alone; the descriptor applies only when the call creates the file.
    virtual IoResult<FileHandle> create_file_owner_only(const WindowsPath& path, const OpenRequest& request) = 0;
    // FlushFileBuffers: what was written through the handle reaches the disk; needs write access.
    virtual IoStatus flush_file_buffers(const FileHandle& handle) = 0;
    // GetSecurityInfo (owner and DACL) of an open file: whether its owner is the calling user and
    // its DACL is protected and grants that user alone, as `create_file_owner_only` makes it.
    virtual IoResult<bool> is_owner_only(const FileHandle& handle) = 0;
};

// The facility of the current machine's file system; over a file system without it every call
// fails with 50 (ERROR_NOT_SUPPORTED).
std::shared_ptr<FileCreation> file_creation();

}  // namespace quillfern::platform::win32
