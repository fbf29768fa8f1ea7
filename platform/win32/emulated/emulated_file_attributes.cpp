/*
 * Turns what the host reports about an entry into Windows attributes, reparse tag, times, sizes,
 * identity and final path, and changes the attribute bits kept for it. Queries on a handle look
 * afresh through its descriptor, while calls on a path go through absolute and locate first. The
 * information queries then have facts_of classify the entry and information_of build the record.
 * Attribute changes go into state_->attributes, the store facts_of and occupied_on_disk read back,
 * and are then journaled.
 */
#include "platform/win32/emulated/emulated_file_internals.hpp"

#include "core/filesystem/metadata.hpp"
#include "platform/win32/emulated/identity_registry.hpp"

#include <sys/stat.h>

namespace quillfern::platform::win32::emulated {

using namespace files_detail;
namespace attr = core::filesystem::file_attribute;
namespace tag = core::filesystem::reparse_tag;
namespace usn_reason = win32::usn_reason;

namespace files_detail {

// Classifies by kind, then adds the stored bits. The stat alone cannot tell a mount point, so the
// caller supplies the parent's device: a directory on device 5 under a parent on device 3 gets the
// mount_point tag, but with drive_root set it stays a plain directory.
Facts facts_of(const MachineState& state, const HostStat& st, bool drive_root, std::uint64_t parent_dev,
               bool link_to_directory) {
    Facts f;
    if (st.is_link()) {
        // The stat describes the link itself, so whether it counts as a directory has to come from
        // the caller.
        f.attributes = attr::reparse_point | (link_to_directory ? attr::directory : attr::archive);
        f.reparse_tag = tag::symlink;
    } else if (st.is_dir()) {
        f.attributes = attr::directory;
        if (!drive_root && is_mount(st, parent_dev)) {
            f.attributes |= attr::reparse_point;
            f.reparse_tag = tag::mount_point;
        }
        // The host's own folders (/usr, /etc ...) are the system's, as Windows marks its own.
        if (is_host_system_folder(st.dev, st.ino)) f.attributes |= attr::system;
    } else if (st.is_regular()) {
        f.attributes = attr::archive;
        if (auto reparse = state.attributes.reparse_tag(st)) {  // an application execution alias
            f.attributes |= attr::reparse_point;
            f.reparse_tag = *reparse;
        }
    } else {
        f.attributes = attr::reparse_point | attr::archive;
        // Block devices have no test of their own: lx_blk is what remains after the other kinds.
        f.reparse_tag = S_ISFIFO(st.mode) ? tag::lx_fifo : S_ISSOCK(st.mode) ? tag::af_unix : S_ISCHR(st.mode) ? tag::lx_chr : tag::lx_blk;
    }
    // Stored bits are only added, so they cannot remove the kind worked out above.
    f.attributes |= state.attributes.bits(st);
    return f;
}

// The volume must be the one for st's device, because the serial and the file index are only
// meaningful together. Callers therefore pass volume_of with st.dev, not simply the drive's own
// volume.
FileInformation information_of(const HostStat& st, const Facts& f, const MachineState::Volume& volume) {
    FileInformation info;
    info.attributes = f.attributes;
    info.reparse_tag = f.reparse_tag;
    const auto file_time = [](const HostTime& t) { return fs::metadata::file_time_of_unix_time(t.seconds, t.nanoseconds); };
    // Not every host file system records a birth time; the last write time stands in for it.
    info.creation_time = file_time(st.btime.value_or(st.mtime));
    info.last_access_time = file_time(st.atime);
    info.last_write_time = file_time(st.mtime);
    info.change_time = file_time(st.ctime);
    info.size = st.is_regular() ? st.size : 0;
    // Blocks count 512-byte units whatever the file system's block size: a 10-byte file holding 8
    // blocks has size 10 and allocation size 4096.
    info.allocation_size = st.blocks * 512;
    info.number_of_links = st.nlink;
    info.volume_serial = volume.serial;
    info.file_index = file_reference_of(st, volume.device);
    return info;
}


}  // namespace files_detail

// The empty name makes host_stat look at the descriptor itself, so a rename since the open does
// not matter. What the descriptor cannot tell (drive root, parent device, link target kind) comes
// from the values the handle kept.
IoResult<FileInformation> EmulatedFileSystem::file_information(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "file_information", handle.opened_path())) return fail(*code);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    Facts f = facts_of(*state_, *st, h->drive_root, h->parent_dev, h->link_to_directory);
    return information_of(*st, f, state_->volume_of(*h->drive, st->dev));
}

// Describes one name in an open folder without following a link. The folder's own device, read
// just before, serves as the parent device, so a child on another device shows as a mount point.
IoResult<FileInformation> EmulatedFileSystem::entry_information(const FileHandle& directory, std::string_view name) {
    EmulatedHandle* h = handle_state(directory);
    if (!h) return fail(code::invalid_handle);
    auto here = host_stat(h->fd.get(), "", false);
    if (!here) return fail(code::invalid_handle);
    const std::string entry(name);
    auto st = host_stat(h->fd.get(), entry, false);
    if (!st) return fail(code::file_not_found);
    const bool to_directory = st->is_link() && link_leads_to_directory(h->fd.get(), entry);
    Facts f = facts_of(*state_, *st, false, here->dev, to_directory);
    return information_of(*st, f, state_->volume_of(*h->drive, st->dev));
}

// Answers from the holder descriptor kept at opening, and gives invalid_function whenever that
// cannot be relied on. Passing the folder's own device as its parent's makes the device comparison
// in is_mount always equal, leaving only its mount_root test.
IoResult<FileInformation> EmulatedFileSystem::holder_information(const FileHandle& directory) {
    EmulatedHandle* h = handle_state(directory);
    if (!h) return fail(code::invalid_handle);
    if (!h->holder.valid()) return fail(code::invalid_function);
    // Still below the drive root (not moved out of the drive since).
    std::optional<HostStat> st;
    auto host = descriptor_path(h->holder.get(), &st, opened_folder_host(*h));
    if (!st || !st->is_dir()) return fail(code::invalid_function);
    if (!host || !relative_to_root(*host, *h->drive)) return fail(code::invalid_function);
    // Reached without crossing a mount point, it is one only when it is the root of one itself.
    Facts f = facts_of(*state_, *st, h->holder_is_drive_root, st->dev, false);
    return information_of(*st, f, state_->volume_of(*h->drive, st->dev));
}

// Names the place where the entry is now, which may differ from the path it was opened by. Once
// its link count is 0 there is no such place and the call fails with file_not_found.
IoResult<WindowsPath> EmulatedFileSystem::final_path_name(const FileHandle& handle) {
    EmulatedHandle* h = handle_state(handle);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "final_path_name", handle.opened_path())) return fail(*code);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::file_not_found);
    auto place = held_place(*h, *st, false);
    if (!place) return fail(code::file_not_found);
    const std::string& host = place->host;
    // An entry reached across a mount point is named as Windows names it, through the drive of
    // the volume that holds it when that volume has one (the deepest drive root above it).
    const bool on_drive_volume = st->dev == state_->root_device(*h->drive);
    auto mapped = windows_path_of_host(host, on_drive_volume ? std::optional(h->drive->letter) : std::nullopt);
    if (!mapped) return fail(code::path_not_found);
    return WindowsPath("\\\\?\\" + mapped->text());
}

IoResult<std::uint64_t> EmulatedFileSystem::compressed_file_size(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "compressed_file_size", *full)) return fail(*code);
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    const HostStat& st = *located->stat;
    // These are the cases facts_of gives a reparse tag, so the two must stay in step. A plain
    // directory passes and reports 0 bytes.
    if (st.is_link() || is_special(st) || (!located->is_root() && is_mount(st, located->parent_dev)) ||
        (st.is_regular() && state_->attributes.reparse_tag(st)))
        return fail(code::cant_access_file);
    return occupied_on_disk(st);
}

// Shares the operation name of the path variant, so one injected failure covers both.
IoResult<std::uint64_t> EmulatedFileSystem::compressed_file_size_of(const FileHandle& file) {
    EmulatedHandle* h = handle_state(file);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, "compressed_file_size", file.opened_path())) return fail(*code);
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    if (st->is_link() || is_special(*st) || (!h->drive_root && is_mount(*st, h->parent_dev)) ||
        (st->is_regular() && state_->attributes.reparse_tag(*st)))
        return fail(code::cant_access_file);
    return occupied_on_disk(*st);
}

std::uint64_t EmulatedFileSystem::occupied_on_disk(const HostStat& st) const {
    if (!st.is_regular()) return 0;
    // Only a compressed or sparse file occupies other than its logical size.
    const std::uint64_t allocated = st.blocks * 512;
    // Fewer allocated bytes than the size means holes or compression: 1000000 bytes in 8 blocks
    // gives 4096. An unmarked 10-byte file in 8 blocks gives 10, but marked compressed it gives
    // 4096.
    const bool compressed_or_sparse = (state_->attributes.bits(st) & (attr::compressed | attr::sparse_file)) != 0 || allocated < st.size;
    return compressed_or_sparse ? allocated : st.size;
}

IoStatus EmulatedFileSystem::set_file_attributes(const WindowsPath& path, std::uint32_t attributes) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "set_file_attributes", *full)) return fail(*code);
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    if (!located->may_change(*state_)) return fail(code::access_denied);
    // Requested bits outside attr::settable are dropped without an error.
    state_->attributes.set(*located->stat, attributes & attr::settable, attr::settable);
    located->journal_change(*state_, located->name, *located->stat,
                  usn_reason::basic_info_change);  // change journal
    return {};
}

// Consults neither injected failures nor may_change, and passes the caller's mask unfiltered, so
// it can reach bits such as compressed whatever attr::settable holds. Deciding whether the change
// is allowed is left to the caller.
IoStatus EmulatedFileSystem::mark_attributes(const WindowsPath& path, std::uint32_t bits, std::uint32_t mask) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    state_->attributes.set(*located->stat, bits, mask);
    located->journal_change(*state_, located->name, *located->stat,
                  usn_reason::basic_info_change);  // change journal
    return {};
}

}  // namespace quillfern::platform::win32::emulated
