#pragma once
// One operation over many entries (a scan, a deletion batch) on a file system: while the scope
// lives the backend may reuse the folders it validated on the way to earlier entries; it drops
// them when the last open scope ends. Every check of each open is still made.
#include "core/filesystem/file_system.hpp"

namespace quillfern::core::filesystem {

class OperationScope {
public:
    explicit OperationScope(FileSystem& files) : files_(&files) { files_->begin_operation(); }
    ~OperationScope() { files_->end_operation(); }
    OperationScope(const OperationScope&) = delete;
    OperationScope& operator=(const OperationScope&) = delete;

private:
    FileSystem* files_;
};

}  // namespace quillfern::core::filesystem
