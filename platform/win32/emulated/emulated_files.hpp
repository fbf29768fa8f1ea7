#pragma once
// The file-system facility of the emulated machine: Windows paths on emulated drives, resolved
// on the host below each drive's root folder with descriptors (openat, O_NOFOLLOW, O_PATH).
//
// Behaviour, as NTFS shows it:
// - a name resolves by exact spelling first, then without regard to case; names that differ only
//   in case, that are not valid UTF-8 or that Windows cannot spell are hidden (name_index.hpp);
// - symbolic links are symbolic-link reparse points and mount points below a drive root are
//   mount-point reparse points (attribute 0x400, name-surrogate tags); FIFOs, sockets and devices
//   are reparse points without a name surrogate. Links and mount points on the way are followed
//   as Windows follows symbolic links and junctions, and so is the last one unless the open asks
//   for the entry itself (FILE_FLAG_OPEN_REPARSE_POINT); a link whose target lies outside every
//   mapped drive fails with 3, so nothing outside the machine is reachable. The other reparse
//   points are never followed (1920);
// - the host's system folders at a drive root (bin, boot, dev, etc, lib*, proc, run, sbin, sys,
//   usr, var) belong to the system: every change below them fails with 5;
// - an entry another user owns (host uid other than the session's) cannot be deleted, renamed,
//   replaced, written, truncated or given attributes (5), as another user's files are protected
//   on Windows; only an elevated session may (SessionAccess). The host's root counts as an
//   ordinary user, so this holds when the process runs as root too;
// - attribute bits the host cannot hold (read-only, hidden, offline, recall ...) are kept per
//   file identity; a read-only file cannot be written or deleted (5);
// - every call can be made to fail through the machine's fault injector; the call names are the
//   method names ("create_file", "list_directory", ...), the subject the path.
#include "core/filesystem/file_system.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/emulated/validated_folders.hpp"
#include "platform/win32/file_creation.hpp"
#include "platform/win32/host_paths.hpp"
#include "platform/win32/reparse_data.hpp"

#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>

namespace quillfern::platform::win32::emulated {

using core::filesystem::FileHandle;
using core::filesystem::FileInformation;
using core::filesystem::FindData;
using core::filesystem::IoResult;
using core::filesystem::IoStatus;
using core::filesystem::OpenRequest;
using core::filesystem::ReparseTarget;
using core::filesystem::WindowsPath;

namespace files_detail {
class EmulatedHandle;
}

// The find-data record of a listed entry, from its file information.
using core::filesystem::find_data_of;

// A listed entry with everything entry_information would tell of it.
struct ListedEntryInformation {
    FindData data;
    FileInformation information;
};

class EmulatedFileSystem final : public core::filesystem::FileSystem,
                                 public HostPaths,
                                 public ReparseData,
                                 public FileCreation {
public:
    explicit EmulatedFileSystem(std::shared_ptr<MachineState> state);
    const std::shared_ptr<MachineState>& state() const { return state_; }

    IoResult<FileHandle> create_file(const WindowsPath& path, const OpenRequest& request) override;
    IoResult<FileHandle> create_file_at(const FileHandle& directory, std::string_view name,
                                        const OpenRequest& request) override;
    // Made 0600 on the host, as create_file_owner_only makes a file (call name "create_file_at").
    IoResult<FileHandle> create_private_file_at(const FileHandle& directory, std::string_view name, const OpenRequest& request) override;
    // Opens the listed file in one step beneath its drive root (emulated_listed_open.cpp).
    IoResult<FileHandle> open_listed_file(const WindowsPath& path, std::uint64_t volume_serial, std::uint64_t file_index,
                                          const OpenRequest& request) override;
    IoResult<FileInformation> file_information(const FileHandle& handle) override;
    // What file_information of the entry opened itself below an open directory would answer,
    // from one look at the entry (a listing that reports more than its names uses it).
    IoResult<FileInformation> entry_information(const FileHandle& directory, std::string_view name);
    // What link_metadata of the folder holding an open directory (its parent path) would answer,
    // taken through the folder's descriptor kept when the directory was opened by a path without
    // a link or mount point at its last step; 1 when none was kept (ask link_metadata).
    IoResult<FileInformation> holder_information(const FileHandle& directory);
    IoResult<WindowsPath> final_path_name(const FileHandle& handle) override;
    IoResult<ReparseTarget> reparse_target(const FileHandle& handle) override;
    // ReparseData: FSCTL_GET_REPARSE_POINT (call name "reparse_data").
    IoResult<std::vector<std::byte>> get_reparse_point(const FileHandle& handle) override;
    IoResult<std::vector<FindData>> list_directory(const FileHandle& directory) override;
    IoResult<std::vector<FindData>> list_directory_batch(const FileHandle& directory, std::size_t max_entries) override;
    // list_directory (the same call for fault injection) with each entry's entry_information,
    // from the one look the listing takes at each entry.
    IoResult<std::vector<ListedEntryInformation>> list_directory_information(const FileHandle& directory);
    // Names that differ from a shown one only in case, that are not valid UTF-8 or that Windows
    // cannot spell.
    IoResult<std::uint64_t> unlisted_entry_count(const FileHandle& directory) override;
    IoResult<std::vector<FileInformation>> unlisted_entry_files(const FileHandle& directory) override;
    IoResult<FindData> find_first_file(const WindowsPath& path) override;
    IoResult<std::size_t> read_file(const FileHandle& handle, std::span<std::byte> buffer) override;
    IoResult<std::size_t> read_file_at(const FileHandle& handle, std::uint64_t offset, std::span<std::byte> buffer) override;
    IoResult<std::size_t> write_file(const FileHandle& handle, std::span<const std::byte> data) override;
    // FileCreation: a file created owner-only is 0600 on the host; one is owner-only when it
    // belongs to this process's user and grants nothing to group or others.
    IoResult<FileHandle> create_file_owner_only(const WindowsPath& path, const OpenRequest& request) override;
    IoStatus flush_file_buffers(const FileHandle& handle) override;
    IoResult<bool> is_owner_only(const FileHandle& handle) override;
    IoResult<std::uint64_t> compressed_file_size(const WindowsPath& path) override;
    // Call name "compressed_file_size", the handle's opened path.
    IoResult<std::uint64_t> compressed_file_size_of(const FileHandle& file) override;
    // Block reference counts from the host file system (emulated_extent_references.cpp): a volume
    // whose host file system shares extents between files supports them; an extent the host
    // marks shared has a count of 2. Call names "volume_flags", "retrieval_pointers_and_refcount".
    IoResult<std::uint32_t> volume_flags(const FileHandle& handle) override;
    IoResult<std::vector<core::filesystem::ExtentReference>> retrieval_pointers_and_refcount(const FileHandle& file) override;
    IoResult<WindowsPath> current_directory() override;
    IoStatus set_current_directory(const WindowsPath& path) override;
    IoStatus create_directory(const WindowsPath& path) override;
    IoStatus remove_directory(const WindowsPath& path) override;
    IoStatus delete_file(const WindowsPath& path) override;
    IoStatus move_file(const WindowsPath& from, const WindowsPath& to, std::uint32_t flags) override;
    IoStatus set_file_attributes(const WindowsPath& path, std::uint32_t attributes) override;
    IoStatus rename_by_handle(const FileHandle& handle, const WindowsPath& target, bool replace_existing) override;
    // Call names "create_directory" and "move_file" (the source), each with the open folder's
    // opened path joined with the name.
    IoStatus create_directory_at(const FileHandle& directory, std::string_view name) override;
    IoStatus move_file_at(const FileHandle& from, std::string_view from_name, const FileHandle& to, std::string_view to_name) override;
    IoStatus delete_by_handle(const FileHandle& handle) override;
    // Faults: "delete_file_at", then "delete_file" (the entry's path) as for DeleteFileW.
    IoResult<FileInformation> delete_file_at(const FileHandle& directory, std::string_view name, const FindData& listed) override;
    void begin_operation() override { folders_.begin_operation(); }
    void end_operation() override { folders_.end_operation(); }

    // Sets any attribute bits (recall placeholders and offline files included) on an entry, the
    // way a cloud-sync engine or an archiving tool would. For tests and demos.
    IoStatus mark_attributes(const WindowsPath& path, std::uint32_t bits, std::uint32_t mask);
    // Makes an existing plain file a reparse point of another kind than a link (an application
    // execution alias): `data` is what follows the 8-byte header of its reparse data. For tests,
    // demos and the document's "reparsePoints" section.
    IoStatus mark_reparse_point(const WindowsPath& path, std::uint32_t tag, std::vector<std::byte> data);
    // The host folder that a Windows folder path names (1920 for any link on the way, or when the
    // folder is itself a link or mount point), as a descriptor.
    IoResult<UniqueFd> open_host_directory(const WindowsPath& path);
    // The Windows form (without "\\?\") of a host path on one of the drives.
    std::optional<WindowsPath> windows_path_of_host(const std::string& host_path,
                                                    std::optional<char> preferred_drive = std::nullopt) const;
    // HostPaths: the host path of a Windows path on one of the drives (call name "host_path").
    IoResult<std::filesystem::path> host_path(const WindowsPath& path) override;

    struct Located;

private:
    IoResult<WindowsPath> absolute(const WindowsPath& path);
    // How a path's links and mount points are taken: as Windows takes them (every one on the way
    // followed, the last one too or not), or links not at all (1920 at the first one met; a
    // mount point on the way is still entered, the last one is not).
    enum class LinkMode { FollowAncestors, FollowAll, Refuse };
    // Links lead through at most this many hops; more fail with 1921.
    static constexpr int max_link_hops = 31;

    IoResult<Located> locate(const WindowsPath& absolute_path, bool allow_missing,
                             LinkMode links = LinkMode::FollowAncestors, int hops = 0);
    // The extended-length path a symbolic link leads to, with `rest` appended; 3 when the target
    // lies outside every mapped drive.
    IoResult<WindowsPath> link_destination(int dirfd, const std::string& name, char drive_letter,
                                           std::span<const std::string> rest) const;
    IoResult<Located> locate_handle(const FileHandle& handle);
    // create_file of an absolute path whose fault rule was already asked (OpenExisting).
    IoResult<FileHandle> create_file_unfaulted(WindowsPath full, const OpenRequest& request);
    // create_file_at of a plain folder below a folder reached plainly from its drive root, in one
    // step beneath the root kept for the operation (emulated_folder_beneath.cpp); none when that
    // step does not apply or does not reach that folder (the caller then resolves it by name).
    std::optional<FileHandle> open_folder_beneath(files_detail::EmulatedHandle& directory, std::string_view name,
                                                  const OpenRequest& request, WindowsPath& opened);
    IoResult<FileHandle> open_located(Located located, WindowsPath opened_path, const OpenRequest& request, bool owner_only = false);
    IoResult<FileHandle> open_at(const FileHandle& directory, std::string_view name, const OpenRequest& request, bool owner_only);
    // The names of an open directory as the listing calls see them (logged when some are hidden).
    // `stat` gets the directory's facts, taken through the handle before its names were read.
    IoResult<std::shared_ptr<const DirectoryNames>> listed_names(const FileHandle& directory, std::string_view operation,
                                                                 HostStat* stat = nullptr);
    // The entry `name` of the open folder `dir` as a path would locate it (absent when missing),
    // the folder judged as it is now: still a folder, below its drive root.
    IoResult<Located> locate_at(files_detail::EmulatedHandle& dir, std::string_view name);
    IoStatus rename_entry(const Located& source, const Located& target, bool replace_existing);
    // Makes the missing folder `located` names (the change journal records it).
    IoStatus make_directory(const Located& located);
    // What the file of these facts occupies, as GetCompressedFileSizeW answers (0 for a folder).
    std::uint64_t occupied_on_disk(const HostStat& st) const;
    // Keeps the name view of both folders current after a rename (`new_name` empty: the target
    // name was already listed).
    void renamed(const Located& source, const Located& target, std::string_view new_name);

    std::shared_ptr<MachineState> state_;
    std::mutex cwd_mutex_;
    WindowsPath cwd_;
    ValidatedFolders folders_;
};

}  // namespace quillfern::platform::win32::emulated
