// open_listed_file: a file a listing showed, opened again in one step beneath its drive root.
//
// Within an operation (core::filesystem::OperationScope), when the folder holding the file was
// validated name by name during it (validated_folders.hpp), the listed path is resolved by the
// kernel from the drive root's descriptor kept for the operation, with RESOLVE_BENEATH |
// RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV and the names exactly as given: no link and no mount point
// on the way (the last name included), nothing outside the drive. What it reaches is taken only
// when it is a plain regular file with the listed identity (device and inode as the volume serial
// and file index). Anything else (outside an operation, a folder not validated yet, a name that
// resolves only without regard to case, a link or mount point on the way, another file now at the
// path, a reparse point of the machine's own) is opened by the path as create_file opens it,
// with every rule of that way.
#include "platform/win32/emulated/emulated_file_internals.hpp"
#include "platform/win32/emulated/emulated_share_modes.hpp"
#include "platform/win32/emulated/identity_registry.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

namespace quillfern::platform::win32::emulated {

using namespace files_detail;

namespace {

// The rights this way opens with: reading data at most.
constexpr std::uint32_t reading_rights = fs::access_right::generic_read | fs::access_right::read_data;

}  // namespace

IoResult<FileHandle> EmulatedFileSystem::open_listed_file(const WindowsPath& path, std::uint64_t volume_serial,
                                                          std::uint64_t file_index, const OpenRequest& request) {
    if ((request.desired_access & ~reading_rights) != 0 || request.disposition != fs::CreationDisposition::OpenExisting)
        return create_file(path, request);
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    auto target = parse_target(*full);
    const DriveConfig* drive = target ? state_->drive(target->letter) : nullptr;
    if (!drive || target->names.empty()) return create_file(path, request);
    if (auto code = faulted(*state_, "create_file", *full)) return fail(*code);
    std::string relative;  // the folder holding the file, then the file, below the drive root
    std::size_t folder_length = 0;
    for (const auto& name : target->names) {
        if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
            return create_file_unfaulted(std::move(*full), request);
        folder_length = relative.size();
        if (!relative.empty()) relative += '/';
        relative += name;
    }
    std::shared_ptr<UniqueFd> root;  // kept for the operation
    if (folders_.validated(*drive, std::string_view(relative).substr(0, folder_length))) root = folders_.root(*drive);
    if (!root) return create_file_unfaulted(std::move(*full), request);
    open_how how{};
    how.flags = O_PATH | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV;
    // Where the host would not report the file's path, its folder is kept to find it by.
    UniqueFd folder;
    UniqueFd entry;
    if (drive->root.native().size() + 1 + relative.size() > longest_call_path) {
        open_how folders = how;
        folders.flags = O_PATH | O_DIRECTORY | O_CLOEXEC;
        folder = open_beneath(root->get(), std::string_view(relative).substr(0, folder_length), folders);
        if (folder.valid()) entry = open_beneath(folder.get(), target->names.back(), how);
    } else {
        entry = open_beneath(root->get(), relative, how);
    }
    if (!entry.valid()) return create_file_unfaulted(std::move(*full), request);
    auto st = host_stat(entry.get(), "", false);
    if (!st || !st->is_regular() || state_->attributes.reparse_tag(*st) || state_->volume_serial(*drive) != volume_serial ||
        file_reference_of(*st, state_->root_device(*drive)) != file_index) {
        entry.reset();
        return create_file_unfaulted(std::move(*full), request);
    }

    auto handle = std::make_unique<EmulatedHandle>();
    handle->opened_path = std::move(*full);
    handle->access = request.desired_access;
    handle->drive = drive;
    handle->parent_dev = st->dev;  // no mount point crossed: the folder holding it is on its device
    handle->opened_host = drive->root.native();
    if (!handle->opened_host.ends_with('/')) handle->opened_host += '/';
    handle->opened_host += relative;
    if (request.desired_access != 0) {
        const std::string reopen = "/proc/self/fd/" + std::to_string(entry.get());
        UniqueFd data(::open(reopen.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY));
        if (!data.valid()) return fail_errno(errno);
        // The data descriptor is a description of this handle's own: it carries the share mode.
        if (auto shared = share_modes::register_open_on(data.get(), {st->dev, st->ino}, share_modes::rights_of(request.desired_access), request.share_mode);
            !shared)
            return fail(shared.error());
        entry = std::move(data);
        handle->can_read = true;
    }
    handle->fd = std::move(entry);
    if (folder.valid()) {
        handle->kept_name = target->names.back();
        handle->kept_folder = std::move(folder);
    }
    return FileHandle(std::move(handle));
}

IoResult<FileHandle> EmulatedFileSystem::create_file_unfaulted(WindowsPath full, const OpenRequest& request) {
    auto located = locate(full, false, (request.flags & fs::file_flag::open_reparse_point) == 0 ? LinkMode::FollowAll
                                                                                               : LinkMode::FollowAncestors);
    if (!located) return std::unexpected(located.error());
    return open_located(std::move(*located), std::move(full), request);
}

}  // namespace quillfern::platform::win32::emulated
