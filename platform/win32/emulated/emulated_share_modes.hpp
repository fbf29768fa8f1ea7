#pragma once
// CreateFileW's share modes for regular files of the emulated drives, held between processes.
//
// Every open of a regular file that asks for read data, write (or append) data or delete access
// registers itself on the host file with open-file-description locks far past any real data
// (byte ranges are advisory and never touch the content): a read lock on one byte per right it
// holds and on one byte per right it does not share. Another open tests those bytes: a right it
// wants that someone does not share, or a right someone holds that it does not share, is a
// sharing violation (32). The locks belong to a descriptor of the handle's own, so they hold
// across processes of the machine (a helper started elevated is a real child process) and
// vanish when the handle closes, also when its process dies. Checks and registrations of one
// file are serialised within a process by a lock of its own and between processes by an exclusive
// flock on the same descriptor, which is never waited for without bound: a flock that no open of the emulated machine holds (a host program's
// `flock <file> ...`, or the flock this process keeps on its single-instance lock) stands for a
// program that has the file open sharing nothing, and the open fails at once with 32. Code that
// reaches the files behind the seam's back (the host itself) is not held back, as on Windows a
// raw disk write is not. Host code that locks a whole file with a record lock (the application's
// operation and history locks) does not count as a share mode; while an emulated open of such a
// file holds its bytes, that host lock contends as it would with any reader's lock.
#include "core/shared/unique_fd.hpp"

#include <cstdint>
#include <expected>
#include <optional>

namespace quillfern::platform::win32::emulated::share_modes {

// The share_mode bits (read, write, delete) a desired access takes part with.
std::uint32_t rights_of(std::uint32_t desired_access);

// Registers an open of the regular file behind `file` (any descriptor of it, O_PATH included)
// holding `rights` and sharing `share`. The returned descriptor carries the registration (an
// invalid one when `rights` is empty, or when this user cannot read the file: such an open takes
// no part). Fails with the Windows code: 32 on a conflict, also with a host program's flock.
std::expected<core::shared::UniqueFd, std::uint32_t> register_open(int file, std::uint32_t rights, std::uint32_t share);

// The identity of a regular file on the host: its device and inode number.
struct FileKey {
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
};

// As register_open, for an open whose own descriptor `readable` (a regular file, open for
// reading, a description of its own) can carry the registration: no second descriptor is
// opened, and the registration ends when `readable` closes. `file` is the file's identity, as the
// caller read it from the entry it opened.
std::expected<void, std::uint32_t> register_open_on(int readable, FileKey file, std::uint32_t rights, std::uint32_t share);

// DeleteFileW and MoveFileExW open the item with delete access, sharing everything: 32 when an
// open of the regular file behind `file` does not share delete, none otherwise.
std::optional<std::uint32_t> check_delete(int file);

}  // namespace quillfern::platform::win32::emulated::share_modes
