#pragma once
// The operation lock files made in advance. Taking a lock that is already there only opens a
// file, which needs no new space: an operation that frees space can start on a full disk.
#include "core/shared/error.hpp"
#include "core/shared/storage_paths.hpp"

#include <string>
#include <vector>

namespace quillfern::core::shared::operation {

// Creates the runtime directory and every lock file an operation can take. A folder or file that
// cannot be made is the failure `acquire_process_lock` would give for it (no room: reason DiskFull).
Status prepare_process_lock_files(const storage_paths::ApplicationStoragePaths& paths);

// The file names of every kind lock and resource lock, sorted, each once.
std::vector<std::string> all_process_lock_file_names();

}  // namespace quillfern::core::shared::operation
