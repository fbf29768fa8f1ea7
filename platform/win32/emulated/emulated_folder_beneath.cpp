// create_file_at of a folder below a held folder, in one step beneath the drive root.
//
// A walk opens every folder relative to its parent's handle. Name by name, that takes a look at
// the parent (still a folder, where it lies below its drive root: its descriptor's path read back),
// a copy of its descriptor, a look at the name, the open and a look at what was opened. Within an
// operation (core::filesystem::OperationScope), when the held folder was reached from its drive
// root with no link or mount point on the way and its listing through this handle resolves the name,
// the folder is opened instead by the kernel from the drive root's descriptor kept for the
// operation, with the held folder's host path and the listed host name, RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV: no link and no mount point on
// the way (the last name included), nothing outside the drive. Below a deep place (host_io.hpp,
// is_deep_host_path), where that walk would go the whole way again, the folder is opened from the
// held folder's descriptor instead, once the held folder's place read back is still the one it was
// reached at. It is taken only when it is a plain folder whose parent is still the held folder
// (device and inode of ".."), on its device, so a held folder that was renamed, moved (out of the
// drive or elsewhere in it) or replaced never leads to another folder's entries: the step then
// falls back to the name-by-name open with every rule of that way.
//
// The folder is opened readable: its descriptor is the stream its first listing reads, and the
// look taken at it now serves that listing, so the listing needs neither another open nor a look.
#include "platform/win32/emulated/emulated_file_internals.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

namespace quillfern::platform::win32::emulated {

using namespace files_detail;

std::optional<FileHandle> EmulatedFileSystem::open_folder_beneath(EmulatedHandle& directory, std::string_view name,
                                                                  const OpenRequest& request, WindowsPath& opened) {
    namespace right = fs::access_right;
    if (!directory.beneath_root || !directory.last_listing || directory.drive == nullptr) return std::nullopt;
    // Opening an existing folder with no right beyond listing it.
    if (request.disposition != fs::CreationDisposition::OpenExisting ||
        (request.desired_access & ~(right::generic_read | right::read_data)) != 0 ||
        (request.flags & fs::file_flag::backup_semantics) == 0)
        return std::nullopt;
    // The name as the held folder's listing resolves it (exactly, else without regard to case).
    const std::string* found = directory.last_listing->resolve(name);
    if (!found) return std::nullopt;
    auto root = folders_.root(*directory.drive);  // none outside an operation
    if (!root) return std::nullopt;
    std::string relative = *directory.beneath_root;
    if (!relative.empty()) relative += '/';
    relative += *found;
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    // A deep way down would be walked again whole, part by part past what one call takes: the
    // folder is opened from the held folder instead, while the held folder still lies where it was
    // reached (its place read back), the name itself no link, and is taken only as the held
    // folder's own plain child on its device (below).
    const bool deep = is_deep_host_path(relative);
    if (deep) {
        auto host = descriptor_path(directory.fd.get(), nullptr, directory.opened_host);
        auto place = host ? relative_to_root(*host, *directory.drive) : std::nullopt;
        if (!place || *place != *directory.beneath_root) return std::nullopt;
    }
    UniqueFd fd = deep ? UniqueFd(::openat(directory.fd.get(), found->c_str(), how.flags)) : open_beneath(root->get(), relative, how);
    if (!fd.valid()) return std::nullopt;
    auto st = host_stat(fd.get(), "", false);
    if (!st || !st->is_dir() || st->mount_root || state_->attributes.reparse_tag(*st)) return std::nullopt;
    auto parent = host_stat(fd.get(), "..", false);
    if (!parent || parent->dev != directory.folder_dev || parent->ino != directory.folder_ino || st->dev != parent->dev)
        return std::nullopt;

    folders_.remember(*directory.drive, relative, *st);
    auto handle = std::make_unique<EmulatedHandle>();
    handle->opened_path = std::move(opened);
    handle->access = request.desired_access;
    handle->drive = directory.drive;
    handle->parent_dev = parent->dev;
    handle->opened_host = directory.drive->root.native();
    if (!handle->opened_host.ends_with('/')) handle->opened_host += '/';
    handle->opened_host += relative;
    handle->beneath_root = std::move(relative);
    handle->folder_dev = st->dev;
    handle->folder_ino = st->ino;
    handle->unread_stream = true;
    handle->opened_stat = *st;
    handle->fd = std::move(fd);
    return FileHandle(std::move(handle));
}

}  // namespace quillfern::platform::win32::emulated
