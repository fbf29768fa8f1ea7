#pragma once
// Lock files in the runtime directory that keep operations of different processes of the
// program apart. Locks are taken at once or not at all: nothing waits across processes.
#include "core/shared/error.hpp"
#include "core/shared/operation/kinds.hpp"
#include "core/shared/storage_paths.hpp"
#include "core/shared/unique_fd.hpp"

#include <expected>
#include <filesystem>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::shared::operation {

struct ProcessLockRequest {
    std::string file_name;
    bool exclusive = true;
    friend bool operator==(const ProcessLockRequest&, const ProcessLockRequest&) = default;
};

// An open lock file with a lock on its whole range. Dropping it unlocks and closes the file.
// The descriptor is close-on-exec, so child processes never keep a lock alive.
class ProcessLockHandle {
public:
    ProcessLockHandle() = default;
    ProcessLockHandle(int fd, std::string file_name) : fd_(fd), file_name_(std::move(file_name)) {}
    ProcessLockHandle(UniqueFd fd, std::string file_name) : fd_(std::move(fd)), file_name_(std::move(file_name)) {}

    bool is_open() const { return fd_.valid(); }
    int fd() const { return fd_.get(); }
    const std::string& file_name() const { return file_name_; }
    // Closes the file (after `release_process_lock`, or directly: closing drops the lock too).
    void close() { fd_.reset(); }

private:
    UniqueFd fd_;
    std::string file_name_;
};

// Opens (creating) the lock file at `path` through the opener of the application's own files
// (host_files::open_own_file_keeping_aside): a link, a FIFO, a device, a folder, a file with another
// name or another user's file at the name is neither followed, created through, written nor
// changed, but kept aside as it stands ("<name>.invalid.lock", "<name>.invalid.2.lock", ..., with
// a warning record) and the lock file made anew. EACCES when such an entry cannot be kept aside;
// other failures their errno.
std::expected<UniqueFd, int> open_lock_file(const std::filesystem::path& path);

// How `lock_whole_file` locks an open file.
enum class WholeFileLock { Shared, Exclusive, Unlock };

// Locks (or unlocks) the whole of the open file `fd` without waiting, trying again when a signal
// interrupts the call. False with errno set when it fails; EAGAIN or EACCES when another open file
// holds a conflicting lock.
bool lock_whole_file(int fd, WholeFileLock kind);

// "operation-kind-<kind>.lock", always exclusive.
ProcessLockRequest kind_lock_request(OperationKind kind);
// Appends "operation-resource-<resource>.lock" per claim, in claim order; exclusive as the claim.
void resource_lock_names(std::span<const ResourceClaim> claims, std::vector<ProcessLockRequest>& requests);
// The kind lock followed by the resource locks of the kind's claims.
std::vector<ProcessLockRequest> process_lock_requests(OperationKind kind);

// Sorts the requests by file name and acquires them in that order; on the first failure releases
// and closes what was taken and returns that failure.
Result<std::vector<ProcessLockHandle>> acquire_process_locks(const storage_paths::ApplicationStoragePaths& paths,
                                                             std::vector<ProcessLockRequest> requests,
                                                             OperationKind requesting_kind);
Result<std::vector<ProcessLockHandle>> acquire_process_locks(std::vector<ProcessLockRequest> requests,
                                                             OperationKind requesting_kind);  // configured paths

// Creates the runtime directory, opens (creating) the lock file and locks it without waiting. No
// room for the folder or the file: OperationFailed with reason DiskFull.
// Held by another process: OperationBusy "another Quillfern operation is already running;
// requested=<kind> lock=<file>" and the info record operation_process_lock_contended.
Result<ProcessLockHandle> acquire_process_lock(const storage_paths::ApplicationStoragePaths& paths,
                                               std::string_view file_name, OperationKind requesting_kind,
                                               bool exclusive);
Result<ProcessLockHandle> acquire_process_lock(std::string_view file_name, OperationKind requesting_kind,
                                               bool exclusive);  // configured paths

// Unlocks the whole range; a failure is logged (operation_process_lock_release_failed) and ignored.
// The caller closes the handle afterwards.
void release_process_lock(ProcessLockHandle& handle);

}  // namespace quillfern::core::shared::operation
