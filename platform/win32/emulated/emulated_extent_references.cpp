// The emulated machine's block reference counts: GetVolumeInformationByHandleW's
// FILE_SUPPORTS_BLOCK_REFCOUNTING and FSCTL_GET_RETRIEVAL_POINTERS_AND_REFCOUNT, from the host
// file system. A host file system that shares extents between files (a copy made by reference, a
// snapshot) plays the part of ReFS with block cloning: FIEMAP marks each extent another file also
// references as shared, which stands for a reference count of 2 (the host tells only that some
// other file holds it, not how many). An extent FIEMAP marks encoded (btrfs compression) is
// reported as such: the host tells its length, not the room its compressed data takes.
#include "platform/win32/emulated/emulated_file_internals.hpp"

#include <linux/fiemap.h>
#include <linux/fs.h>
#include <linux/magic.h>
#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/vfs.h>

#include <array>
#include <string>

namespace quillfern::platform::win32::emulated {

using namespace files_detail;
using core::filesystem::ExtentReference;

namespace {

constexpr std::uint32_t fiemap_batch = 128;
#ifndef BCACHEFS_SUPER_MAGIC
constexpr unsigned long bcachefs_magic = 0xca451a4e;
#else
constexpr unsigned long bcachefs_magic = BCACHEFS_SUPER_MAGIC;
#endif
constexpr unsigned long ocfs2_magic = 0x7461636f;

// Whether files of the host file system holding `fd` can share extents.
IoResult<bool> shares_extents(int fd) {
    struct statfs fs {};
    if (::fstatfs(fd, &fs) != 0) return fail_errno(errno);
    const auto type = static_cast<unsigned long>(fs.f_type);
    return type == BTRFS_SUPER_MAGIC || type == XFS_SUPER_MAGIC || type == bcachefs_magic || type == ocfs2_magic;
}

}  // namespace

IoResult<std::uint32_t> EmulatedFileSystem::volume_flags(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "volume_flags", handle.opened_path())) return fail(*code);
    auto sharing = shares_extents(h->fd.get());
    if (!sharing) return std::unexpected(sharing.error());
    return *sharing ? core::filesystem::file_system_flag::supports_block_refcounting : 0u;
}

IoResult<std::vector<ExtentReference>> EmulatedFileSystem::retrieval_pointers_and_refcount(const FileHandle& file) {
    EmulatedHandle* h = handle_state(file);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "retrieval_pointers_and_refcount", file.opened_path())) return fail(*code);
    auto sharing = shares_extents(h->fd.get());
    if (!sharing) return std::unexpected(sharing.error());
    if (!*sharing) return fail(code::invalid_function);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    if (!st->is_regular() || state_->attributes.reparse_tag(*st)) return fail(code::invalid_parameter);

    // FIEMAP needs a descriptor open on the data; a handle without data rights holds a path one.
    UniqueFd reopened;
    int data = h->fd.get();
    if (!h->can_read && !h->can_write) {
        const std::string path = "/proc/self/fd/" + std::to_string(h->fd.get());
        reopened.reset(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
        if (!reopened.valid()) return fail_errno(errno);
        data = reopened.get();
    }

    // struct fiemap followed by room for a batch of its extents.
    alignas(struct fiemap) std::array<std::byte, sizeof(struct fiemap) + fiemap_batch * sizeof(struct fiemap_extent)> request;
    auto* map = reinterpret_cast<struct fiemap*>(request.data());
    std::vector<ExtentReference> references;
    std::uint64_t start = 0;
    for (;;) {
        request.fill(std::byte{0});
        map->fm_start = start;
        map->fm_length = FIEMAP_MAX_OFFSET - start;
        map->fm_extent_count = fiemap_batch;
        if (::ioctl(data, FS_IOC_FIEMAP, map) != 0) return fail_errno(errno);
        const std::uint32_t mapped = map->fm_mapped_extents;
        if (mapped == 0) break;
        bool last = false;
        for (std::uint32_t i = 0; i < mapped; ++i) {
            const struct fiemap_extent& extent = map->fm_extents[i];
            references.push_back({extent.fe_logical, extent.fe_length, (extent.fe_flags & FIEMAP_EXTENT_SHARED) ? 2u : 1u,
                                  (extent.fe_flags & FIEMAP_EXTENT_ENCODED) != 0});
            last = last || (extent.fe_flags & FIEMAP_EXTENT_LAST) != 0;
        }
        const struct fiemap_extent& final_extent = map->fm_extents[mapped - 1];
        if (last || mapped < fiemap_batch) break;
        start = final_extent.fe_logical + final_extent.fe_length;
    }
    return references;
}

}  // namespace quillfern::platform::win32::emulated
