#include "platform/win32/emulated/host_io.hpp"

#include <sys/sysmacros.h>

#include <array>

namespace quillfern::platform::win32::emulated {

namespace {

HostTime host_time(const struct statx_timestamp& t) { return HostTime{t.tv_sec, t.tv_nsec}; }

}  // namespace

std::optional<HostStat> host_stat(int dirfd, std::string_view name, bool follow, int* error) {
    struct statx sx {};
    std::string owned(name);
    int flags = AT_STATX_SYNC_AS_STAT | (follow ? 0 : AT_SYMLINK_NOFOLLOW) | (owned.empty() ? AT_EMPTY_PATH : 0);
    unsigned mask = STATX_BASIC_STATS | STATX_BTIME;
    if (::statx(dirfd, owned.c_str(), flags, mask, &sx) != 0) {
        if (error) *error = errno;
        return std::nullopt;
    }
    HostStat st;
    st.mode = sx.stx_mode;
    st.dev = makedev(sx.stx_dev_major, sx.stx_dev_minor);
    st.ino = sx.stx_ino;
    st.size = sx.stx_size;
    st.blocks = sx.stx_blocks;
    st.nlink = sx.stx_nlink;
    st.uid = sx.stx_uid;
    st.atime = host_time(sx.stx_atime);
    st.mtime = host_time(sx.stx_mtime);
    st.ctime = host_time(sx.stx_ctime);
    if (sx.stx_mask & STATX_BTIME) st.btime = host_time(sx.stx_btime);
#ifdef STATX_ATTR_MOUNT_ROOT
    if (sx.stx_attributes_mask & STATX_ATTR_MOUNT_ROOT) st.mount_root = (sx.stx_attributes & STATX_ATTR_MOUNT_ROOT) != 0;
#endif
    return st;
}

std::optional<std::string> descriptor_path(int fd) {
    std::string link = "/proc/self/fd/" + std::to_string(fd);
    std::array<char, 4096> buffer{};
    ssize_t length = ::readlink(link.c_str(), buffer.data(), buffer.size());
    if (length < 0 || static_cast<std::size_t>(length) >= buffer.size()) return std::nullopt;
    return std::string(buffer.data(), static_cast<std::size_t>(length));
}

std::optional<std::string> read_host_file(const std::filesystem::path& path, int* error) {
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (!fd.valid()) {
        if (error) *error = errno;
        return std::nullopt;
    }
    std::string out;
    std::array<char, 65536> buffer{};
    for (;;) {
        ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            if (error) *error = errno;
            return std::nullopt;
        }
        if (n == 0) break;
        out.append(buffer.data(), static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace quillfern::platform::win32::emulated
