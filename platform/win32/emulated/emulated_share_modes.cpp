#include "platform/win32/emulated/emulated_share_modes.hpp"

#include "core/filesystem/file_system.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <time.h>

#include <array>
#include <functional>
#include <mutex>
#include <cerrno>
#include <string>

namespace quillfern::platform::win32::emulated::share_modes {

using core::shared::UniqueFd;
namespace right = core::filesystem::access_right;
namespace share = core::filesystem::share_mode;

namespace {

constexpr std::uint32_t sharing_violation = 32;
constexpr std::uint32_t access_denied = 5;

// The lock bytes: one "holds the right" and one "does not share the right" per share bit, at the
// top of the positive file offsets, where no file of a drive reaches.
constexpr off_t slot_base = off_t{1} << 62;
constexpr std::array<std::uint32_t, 3> bits{share::read, share::write, share::delete_access};

constexpr off_t slot_end = slot_base + 16;

off_t holds_slot(std::size_t index) { return slot_base + static_cast<off_t>(index); }
off_t denies_slot(std::size_t index) { return slot_base + 8 + static_cast<off_t>(index); }

// Whether another open of the file holds our lock on the byte at `offset`. A lock of another kind
// over it (host code locking the whole file, as the application's lock files do) is no share mode.
std::expected<bool, int> taken_by_other(int fd, off_t offset) {
    struct flock probe{};
    probe.l_type = F_WRLCK;
    probe.l_whence = SEEK_SET;
    probe.l_start = offset;
    probe.l_len = 1;
    if (::fcntl(fd, F_OFD_GETLK, &probe) != 0) return std::unexpected(errno);
    // Ranges of one open merge (neighbouring bytes of one open read as one lock), all within ours.
    return probe.l_type != F_UNLCK && probe.l_start >= slot_base && probe.l_len > 0 && probe.l_start + probe.l_len <= slot_end;
}

int hold(int fd, off_t offset, short type = F_RDLCK) {
    struct flock lock{};
    lock.l_type = type;
    lock.l_whence = SEEK_SET;
    lock.l_start = offset;
    lock.l_len = 1;
    return ::fcntl(fd, F_OFD_SETLK, &lock);
}

// A descriptor of its own, open for reading, on the regular file behind `file`, with the file's
// identity; invalid when the item is no regular file or this user may not read it.
struct LockDescriptor {
    UniqueFd fd;
    FileKey key;
};

LockDescriptor lock_descriptor(int file) {
    struct stat st{};
    if (::fstat(file, &st) != 0 || !S_ISREG(st.st_mode)) return {};
    const std::string reopen = "/proc/self/fd/" + std::to_string(file);
    return {UniqueFd(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY)),
            FileKey{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino)}};
}

// The byte an open marks while it waits for or holds the gate of its file (below), so that one open
// can tell another open judging the same file from a host program holding a flock of it.
constexpr off_t judging_slot = slot_base + 12;

// A brief wait for another open that is judging the same file (it holds the gate for a few
// system calls): the first pauses are short, the whole wait stays far below a second.
constexpr int gate_attempts = 200;

void pause_briefly(int attempt) {
    const timespec pause{0, attempt < 20 ? 20'000L : 2'000'000L};
    ::nanosleep(&pause, nullptr);
}

// The opens of one file that this process judges go one after the other: only opens of other
// processes contend for the file's flock, so a thread of this process never waits for the flock
// behind its neighbours (where it could lose every round to them). One lock of a fixed set stands
// for each file, by its identity; two files that share one just take turns.
std::mutex& judging_turn(FileKey file) {
    static std::array<std::mutex, 64> turns;
    return turns[std::hash<std::uint64_t>{}(file.inode * 31 + file.device) % turns.size()];
}

// The exclusive flock of a lock descriptor, held while one open is judged and registered. It is
// never waited for without bound: an open of another process of the emulated machine holds it
// only while it judges, and marks that on `judging_slot`; a flock held by anything else (a host
// program that locked the file, `flock <file> ...`, or a lock this process took on another open
// of the file) stands for a program that has the file open and shares nothing: the open fails at
// once with a sharing violation, as a conflicting CreateFileW does.
class Gate {
public:
    Gate(int fd, FileKey file) : turn_(judging_turn(file)), fd_(fd) {
        (void)hold(fd_, judging_slot);
        int foreign_rounds = 0;
        for (int attempt = 0; attempt < gate_attempts; ++attempt) {
            if (::flock(fd_, LOCK_EX | LOCK_NB) == 0) {
                held_ = true;
                return;
            }
            if (errno == EINTR) continue;
            if (errno != EWOULDBLOCK) {
                error_ = access_denied;
                return;
            }
            // Another open releases the flock before its mark: a holder seen without a mark twice
            // in a row is no open of the emulated machine.
            auto judging = taken_by_other(fd_, judging_slot);
            if (!judging) {
                error_ = access_denied;
                return;
            }
            foreign_rounds = *judging ? 0 : foreign_rounds + 1;
            if (foreign_rounds == 2) break;
            pause_briefly(attempt);
        }
        error_ = sharing_violation;
    }
    ~Gate() {
        if (held_) ::flock(fd_, LOCK_UN);
        (void)hold(fd_, judging_slot, F_UNLCK);
    }
    Gate(const Gate&) = delete;
    Gate& operator=(const Gate&) = delete;

    // Why the open may not go on: 32 while something else holds the file's flock.
    std::optional<std::uint32_t> refused() const { return error_; }

private:
    std::scoped_lock<std::mutex> turn_;
    int fd_;
    bool held_ = false;
    std::optional<std::uint32_t> error_;
};

std::optional<std::uint32_t> conflict(int fd, std::uint32_t rights, std::uint32_t shared) {
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (rights & bits[i]) {
            auto denied = taken_by_other(fd, denies_slot(i));
            if (!denied) return access_denied;
            if (*denied) return sharing_violation;
        }
        if (!(shared & bits[i])) {
            auto held = taken_by_other(fd, holds_slot(i));
            if (!held) return access_denied;
            if (*held) return sharing_violation;
        }
    }
    return std::nullopt;
}

}  // namespace

std::uint32_t rights_of(std::uint32_t desired_access) {
    std::uint32_t rights = 0;
    if (desired_access & (right::generic_read | right::read_data)) rights |= share::read;
    if (desired_access & (right::generic_write | right::write_data | right::append_data)) rights |= share::write;
    if (desired_access & right::delete_access) rights |= share::delete_access;
    return rights;
}

std::expected<UniqueFd, std::uint32_t> register_open(int file, std::uint32_t rights, std::uint32_t shared) {
    if (rights == 0) return UniqueFd();
    auto lock = lock_descriptor(file);
    if (!lock.fd.valid()) return UniqueFd();
    if (auto registered = register_open_on(lock.fd.get(), lock.key, rights, shared); !registered)
        return std::unexpected(registered.error());
    return std::move(lock.fd);
}

std::expected<void, std::uint32_t> register_open_on(int readable, FileKey file, std::uint32_t rights, std::uint32_t shared) {
    if (rights == 0) return {};
    Gate gate(readable, file);
    if (auto refused = gate.refused()) return std::unexpected(*refused);
    if (auto code = conflict(readable, rights, shared)) return std::unexpected(*code);
    // A byte that cannot be locked lies under host code's lock of the whole file: this open then
    // leaves that mark out (such files are no message files).
    for (std::size_t i = 0; i < bits.size(); ++i) {
        if (rights & bits[i]) (void)hold(readable, holds_slot(i));
        if (!(shared & bits[i])) (void)hold(readable, denies_slot(i));
    }
    return {};
}

std::optional<std::uint32_t> check_delete(int file) {
    auto lock = lock_descriptor(file);
    if (!lock.fd.valid()) return std::nullopt;
    Gate gate(lock.fd.get(), lock.key);
    if (auto refused = gate.refused()) return refused;
    return conflict(lock.fd.get(), share::delete_access, share::all);
}

}  // namespace quillfern::platform::win32::emulated::share_modes
