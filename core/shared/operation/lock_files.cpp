#include "core/shared/operation/lock_files.hpp"
#include "core/shared/operation/lock_preparation.hpp"

#include "core/shared/host_files.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>
#include <utility>

namespace quillfern::core::shared::operation {
namespace {

constexpr std::string_view lock_files_log_target = "quillfern_core::shared::operation";

// The I/O error's text as the Windows calls report it: the Windows code standing for the host's
// error, its message, then " (os error <code>)".
std::string os_error_text(int error_number) { return io_error_text(IoError::from_errno(error_number)); }

// The Windows sharing (32) and lock (33) violations, and the WouldBlock category, appear here as
// the lock call's EAGAIN/EWOULDBLOCK; POSIX lets a conflicting lock also answer EACCES.
bool is_contention(int error_number) {
    return error_number == EAGAIN || error_number == EWOULDBLOCK || error_number == EACCES;
}

std::unexpected<CoreError> lock_failure(std::string context, int error_number) {
    std::optional<CoreErrorReason> reason;
    if (is_no_room(IoError::from_errno(error_number))) reason = CoreErrorReason::DiskFull;
    return fail(CoreErrorCode::OperationFailed, context + os_error_text(error_number), reason);
}

}  // namespace

std::expected<UniqueFd, int> open_lock_file(const std::filesystem::path& path) {
    // "history.lock" keeps what stood at its name as "history.invalid.lock", then
    // "history.invalid.2.lock", ...
    const std::string name = path.filename().string();
    const std::string_view base = std::string_view(name).ends_with(".lock")
                                      ? std::string_view(name).substr(0, name.size() - 5)
                                      : std::string_view(name);
    const std::string stem = fmt::format("{}.invalid.", base);
    const std::string first = stem + "lock";
    const host_files::KeptAsideNames names{first, stem, ".lock", 100};
    auto opened = host_files::open_own_file_keeping_aside(path, host_files::OwnFileAccess::ReadWrite, names);
    if (opened) {
        if (opened->kept_aside)
            log::warn(lock_files_log_target, "lock_file_kept_aside file_name={} kept_aside_name={}", name,
                      names.name(*opened->kept_aside));
        return std::move(opened->fd);
    }
    // A folder opened as a file is access denied (5) on Windows; so is anything at the lock's name
    // that is not the application's own file and could not be set aside.
    if (opened.error() == EISDIR || host_files::is_not_a_usable_file(opened.error())) return std::unexpected(EACCES);
    return std::unexpected(opened.error());
}

// The lock covers the whole file (length 0 reaches past any end of file), as the Windows
// implementation locks offset 0 with length 0xFFFFFFFF'FFFFFFFF. Open-file-description locks
// belong to the open file, not the process: like Windows handle locks, a second open of the same
// file in this process conflicts, and the lock ends when the file is closed.
bool lock_whole_file(int fd, WholeFileLock kind) {
    struct flock lock{};
    lock.l_type = kind == WholeFileLock::Exclusive ? F_WRLCK : kind == WholeFileLock::Shared ? F_RDLCK : F_UNLCK;
    lock.l_whence = SEEK_SET;
    lock.l_start = 0;
    lock.l_len = 0;
    for (;;) {
        if (::fcntl(fd, F_OFD_SETLK, &lock) == 0) return true;
        if (errno != EINTR) return false;
    }
}

ProcessLockRequest kind_lock_request(OperationKind kind) {
    return {fmt::format("operation-kind-{}.lock", operation_kind_name(kind)), true};
}

void resource_lock_names(std::span<const ResourceClaim> claims, std::vector<ProcessLockRequest>& requests) {
    for (const auto& claim : claims)
        requests.push_back({fmt::format("operation-resource-{}.lock", operation_resource_name(claim.resource)),
                            claim.mode == ClaimMode::Exclusive});
}

std::vector<ProcessLockRequest> process_lock_requests(OperationKind kind) {
    std::vector<ProcessLockRequest> requests{kind_lock_request(kind)};
    resource_lock_names(operation_claims(kind), requests);
    return requests;
}

Result<std::vector<ProcessLockHandle>> acquire_process_locks(const storage_paths::ApplicationStoragePaths& paths,
                                                             std::vector<ProcessLockRequest> requests,
                                                             OperationKind requesting_kind) {
    std::sort(requests.begin(), requests.end(),
              [](const ProcessLockRequest& a, const ProcessLockRequest& b) { return a.file_name < b.file_name; });
    std::vector<ProcessLockHandle> handles;
    handles.reserve(requests.size());
    for (const auto& request : requests) {
        auto handle = acquire_process_lock(paths, request.file_name, requesting_kind, request.exclusive);
        if (!handle) {
            for (auto& held : handles) {
                release_process_lock(held);
                held.close();
            }
            return std::unexpected(std::move(handle.error()));
        }
        handles.push_back(std::move(*handle));
    }
    return handles;
}

Result<std::vector<ProcessLockHandle>> acquire_process_locks(std::vector<ProcessLockRequest> requests,
                                                             OperationKind requesting_kind) {
    auto paths = storage_paths::configured();
    if (!paths) return std::unexpected(std::move(paths.error()));
    return acquire_process_locks(paths->get(), std::move(requests), requesting_kind);
}

Result<ProcessLockHandle> acquire_process_lock(const storage_paths::ApplicationStoragePaths& paths,
                                               std::string_view file_name, OperationKind requesting_kind,
                                               bool exclusive) {
    if (const auto ec = host_files::create_private_directories(paths.runtime()); ec)
        return lock_failure("failed to create the operation lock directory: ", ec.value());

    // A lock file made in advance (prepare_process_lock_files) is only opened: that needs no new
    // space, so an operation that frees space can start on a full disk.
    auto opened = open_lock_file(paths.runtime() / std::string(file_name));
    if (!opened) return lock_failure("failed to open the operation lock: ", opened.error());
    const int fd = opened->get();
    ProcessLockHandle handle(std::move(*opened), std::string(file_name));
    if (!lock_whole_file(fd, exclusive ? WholeFileLock::Exclusive : WholeFileLock::Shared)) {
        int error_number = errno;
        handle.close();
        if (is_contention(error_number)) {
            log::info(lock_files_log_target, "operation_process_lock_contended operation_kind={} lock={}",
                      operation_kind_name(requesting_kind), file_name);
            return fail(CoreErrorCode::OperationBusy,
                        fmt::format("another Quillfern operation is already running; requested={} lock={}",
                                    operation_kind_name(requesting_kind), file_name));
        }
        return lock_failure("failed to acquire the operation lock: ", error_number);
    }
    return handle;
}

std::vector<std::string> all_process_lock_file_names() {
    std::vector<std::string> names;
    std::vector<ProcessLockRequest> requests;
    for (std::size_t kind = 0; kind < WireNames<OperationKind>::names.size(); ++kind) {
        requests.push_back(kind_lock_request(static_cast<OperationKind>(kind)));
        resource_lock_names(operation_claims(static_cast<OperationKind>(kind)), requests);
    }
    for (auto& request : requests) names.push_back(std::move(request.file_name));
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

Status prepare_process_lock_files(const storage_paths::ApplicationStoragePaths& paths) {
    if (const auto ec = host_files::create_private_directories(paths.runtime()); ec)
        return lock_failure("failed to create the operation lock directory: ", ec.value());
    // Every lock file that can be made is made; the first failure is reported.
    std::optional<int> first_failure;
    for (const auto& name : all_process_lock_file_names()) {
        auto opened = open_lock_file(paths.runtime() / name);
        if (!opened && !first_failure) first_failure = opened.error();
    }
    if (first_failure) return lock_failure("failed to open the operation lock: ", *first_failure);
    return {};
}

Result<ProcessLockHandle> acquire_process_lock(std::string_view file_name, OperationKind requesting_kind,
                                               bool exclusive) {
    auto paths = storage_paths::configured();
    if (!paths) return std::unexpected(std::move(paths.error()));
    return acquire_process_lock(paths->get(), file_name, requesting_kind, exclusive);
}

void release_process_lock(ProcessLockHandle& handle) {
    if (!handle.is_open()) return;
    if (!lock_whole_file(handle.fd(), WholeFileLock::Unlock))
        log::warn(lock_files_log_target, "operation_process_lock_release_failed error={}", os_error_text(errno));
}

}  // namespace quillfern::core::shared::operation
