#pragma once
// The file-system facility of the Windows-facility seam.
//
// The core reaches files only through this interface, shaped like the Win32 calls it stands for
// (CreateFileW, GetFileInformationByHandleEx, GetFinalPathNameByHandleW, FindFirstFileExW,
// MoveFileExW, ...) and failing with the same Windows error codes (2 not found, 3 path not found,
// 5 access denied, 32 sharing violation, 183 already exists, 4390 not a reparse point, ...).
// Paths are WindowsPath values; the backend (platform/win32/emulated on this machine) maps them
// onto the host. One implementation serves the process: `file_system()`.
#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/windows_path.hpp"
#include "core/shared/error.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quillfern::core::filesystem {

using shared::IoError;
template <typename T>
using IoResult = std::expected<T, IoError>;
using IoStatus = std::expected<void, IoError>;

inline std::unexpected<IoError> win32_failure(std::uint32_t code) { return std::unexpected(IoError::from_windows(code)); }

namespace access_right {
inline constexpr std::uint32_t none = 0;
inline constexpr std::uint32_t read_data = 0x1;
inline constexpr std::uint32_t write_data = 0x2;
inline constexpr std::uint32_t append_data = 0x4;
inline constexpr std::uint32_t read_attributes = 0x80;
inline constexpr std::uint32_t write_attributes = 0x100;
inline constexpr std::uint32_t delete_access = 0x10000;
inline constexpr std::uint32_t generic_write = 0x40000000;
inline constexpr std::uint32_t generic_read = 0x80000000;
// Rights that let the holder change the item.
inline constexpr std::uint32_t changing = write_data | append_data | write_attributes | delete_access | generic_write;
}  // namespace access_right

namespace share_mode {
inline constexpr std::uint32_t read = 0x1;
inline constexpr std::uint32_t write = 0x2;
inline constexpr std::uint32_t delete_access = 0x4;
inline constexpr std::uint32_t all = read | write | delete_access;
}  // namespace share_mode

enum class CreationDisposition : std::uint32_t {
    CreateNew = 1,
    CreateAlways = 2,
    OpenExisting = 3,
    OpenAlways = 4,
    TruncateExisting = 5,
};

namespace file_flag {
inline constexpr std::uint32_t open_reparse_point = 0x00200000;  // FILE_FLAG_OPEN_REPARSE_POINT
inline constexpr std::uint32_t backup_semantics = 0x02000000;    // FILE_FLAG_BACKUP_SEMANTICS
}  // namespace file_flag

namespace move_flag {
inline constexpr std::uint32_t replace_existing = 0x1;  // MOVEFILE_REPLACE_EXISTING
}

// One extent of a file as FSCTL_GET_RETRIEVAL_POINTERS_AND_REFCOUNT reports it, in bytes (the
// call reports clusters: a VCN range and its LCN): where it lies in the file and how many files
// reference its clusters. A count above 1 marks clusters the file shares with another (a block
// clone, a copy the file system made by reference, a snapshot): removing the file frees none of
// them while the other keeps them.
struct ExtentReference {
    std::uint64_t file_offset = 0;
    std::uint64_t length = 0;
    std::uint64_t reference_count = 1;
    // The extent's data is stored encoded (compressed) on a volume that reports neither its clusters
    // nor what it occupies: it takes less room than its length, by an amount nobody can tell.
    bool encoded = false;

    bool operator==(const ExtentReference&) const = default;
};

namespace file_system_flag {
inline constexpr std::uint32_t supports_block_refcounting = 0x08000000;  // FILE_SUPPORTS_BLOCK_REFCOUNTING
}

// The arguments of CreateFileW that matter here.
struct OpenRequest {
    std::uint32_t desired_access = access_right::none;
    std::uint32_t share_mode = share_mode::all;
    CreationDisposition disposition = CreationDisposition::OpenExisting;
    std::uint32_t flags = file_flag::backup_semantics;

    // The entry itself, never following a link (FILE_FLAG_OPEN_REPARSE_POINT), no rights.
    static OpenRequest entry_itself() {
        return {access_right::none, share_mode::all, CreationDisposition::OpenExisting,
                file_flag::backup_semantics | file_flag::open_reparse_point};
    }
    // What the entry leads to (links followed where the backend follows them), no rights.
    static OpenRequest following_links() { return {}; }
    static OpenRequest read_data() { return {access_right::generic_read, share_mode::all, CreationDisposition::OpenExisting, file_flag::backup_semantics}; }
};

// GetFileInformationByHandleEx: basic, standard, attribute-tag and id information together.
struct FileInformation {
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;
    std::uint64_t creation_time = 0;  // Windows file times
    std::uint64_t last_access_time = 0;
    std::uint64_t last_write_time = 0;
    std::uint64_t change_time = 0;
    std::uint64_t size = 0;  // end of file; 0 for directories and reparse points
    std::uint64_t allocation_size = 0;
    std::uint32_t number_of_links = 1;
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;

    bool is_directory() const { return (attributes & file_attribute::directory) != 0; }
    bool is_reparse_point() const { return (attributes & file_attribute::reparse_point) != 0; }
    EntryMetadata entry_metadata() const { return {attributes, reparse_tag, size, last_write_time}; }
};

// One directory entry as FindFirstFileExW / FindNextFileW report it ("." and ".." never appear).
struct FindData {
    std::string name;
    std::uint32_t attributes = 0;
    std::uint32_t reparse_tag = 0;  // dwReserved0 of WIN32_FIND_DATAW
    std::uint64_t creation_time = 0;
    std::uint64_t last_access_time = 0;
    std::uint64_t last_write_time = 0;
    std::uint64_t size = 0;
    // Bytes allocated on disk, as the listing records of NtQueryDirectoryFile report them
    // (AllocationSize); 0 for directories and reparse points. None where the listing does not
    // report it (FindFirstFileExW): 0 is a figure read, a file that occupies nothing.
    std::optional<std::uint64_t> allocation_size;
    std::uint64_t file_index = 0;
    // How many names the file has, where the listing tells it (FindFirstFileExW does not).
    std::optional<std::uint32_t> number_of_links;

    EntryMetadata entry_metadata() const { return {attributes, reparse_tag, size, last_write_time}; }
};

// The reparse data of a symbolic link or junction (FSCTL_GET_REPARSE_POINT).
struct ReparseTarget {
    std::uint32_t tag = 0;
    WindowsPath substitute_name;
    WindowsPath print_name;
    bool relative = false;
};

// What a backend keeps for an open handle.
class HandleState {
public:
    virtual ~HandleState() = default;
    WindowsPath opened_path;  // as passed to the open call (for a relative open: parent path + name)
    std::uint32_t access = 0;
};

// An open file or directory; closed when destroyed.
class FileHandle {
public:
    FileHandle() = default;
    explicit FileHandle(std::unique_ptr<HandleState> state) : state_(std::move(state)) {}
    FileHandle(FileHandle&&) noexcept = default;
    FileHandle& operator=(FileHandle&&) noexcept = default;

    bool valid() const { return state_ != nullptr; }
    explicit operator bool() const { return valid(); }
    HandleState* state() const { return state_.get(); }
    const WindowsPath& opened_path() const;
    void close() { state_.reset(); }

private:
    std::unique_ptr<HandleState> state_;
};

class FileSystem {
public:
    virtual ~FileSystem() = default;

    // CreateFileW. Links are never followed past the seam: opening a link or mount point without
    // file_flag::open_reparse_point fails (1920). Directories need file_flag::backup_semantics.
    virtual IoResult<FileHandle> create_file(const WindowsPath& path, const OpenRequest& request) = 0;
    // NtCreateFile relative to an open directory; `name` is one component.
    virtual IoResult<FileHandle> create_file_at(const FileHandle& directory, std::string_view name,
                                                const OpenRequest& request) = 0;
    virtual IoResult<FileInformation> file_information(const FileHandle& handle) = 0;
    // GetFinalPathNameByHandleW (normalised, DOS volume name): \\?\C:\... in the case stored on disk.
    virtual IoResult<WindowsPath> final_path_name(const FileHandle& handle) = 0;
    // FSCTL_GET_REPARSE_POINT for a handle opened with open_reparse_point; 4390 when not a link.
    virtual IoResult<ReparseTarget> reparse_target(const FileHandle& handle) = 0;
    // Every entry of an open directory (NtQueryDirectoryFile), in no particular order.
    virtual IoResult<std::vector<FindData>> list_directory(const FileHandle& directory) = 0;
    // NtQueryDirectoryFile continued on the same handle: the next entries (at most
    // `max_entries`) after those this handle returned before; empty once every entry was returned.
    virtual IoResult<std::vector<FindData>> list_directory_batch(const FileHandle& directory, std::size_t max_entries) = 0;
    // Entries of the open directory that a listing leaves out because they have no name Windows
    // can show (a backend over another file system may hold such names); 0 on Windows. After a
    // listing through the same handle, the count belongs to that listing.
    virtual IoResult<std::uint64_t> unlisted_entry_count(const FileHandle& directory) = 0;
    // What those entries hold, read through the open directory: the information of each of them
    // that is a file and of every file at any depth in each of them that is a folder (links and
    // mount points neither followed nor entered), for measuring what stays on disk under names no
    // listing shows. None on Windows. After a listing through the same handle, the entries are
    // that listing's.
    virtual IoResult<std::vector<FileInformation>> unlisted_entry_files(const FileHandle& directory) = 0;
    // FindFirstFileExW on one exact path (no wildcards): the entry's own directory record.
    virtual IoResult<FindData> find_first_file(const WindowsPath& path) = 0;
    virtual IoResult<std::size_t> read_file(const FileHandle& handle, std::span<std::byte> buffer) = 0;
    // ReadFile with an OVERLAPPED offset on a synchronous handle: at most buffer.size() bytes from
    // `offset`, fewer only at the end of the file; the handle's own position is not used.
    virtual IoResult<std::size_t> read_file_at(const FileHandle& handle, std::uint64_t offset, std::span<std::byte> buffer) = 0;
    virtual IoResult<std::size_t> write_file(const FileHandle& handle, std::span<const std::byte> data) = 0;
    // GetCompressedFileSizeW: the bytes the file occupies on disk.
    virtual IoResult<std::uint64_t> compressed_file_size(const WindowsPath& path) = 0;
    // The same of an open file, asked through its handle (GetFileInformationByHandleEx with
    // FileCompressionInfo, its CompressedFileSize; FileStandardInfo's allocation where the volume
    // compresses nothing). The default knows none (1, ERROR_INVALID_FUNCTION).
    virtual IoResult<std::uint64_t> compressed_file_size_of(const FileHandle& file) {
        (void)file;
        return win32_failure(1);
    }
    // GetVolumeInformationByHandleW's file system flags (file_system_flag) of the volume that
    // holds the open file or directory. The default knows none (0).
    virtual IoResult<std::uint32_t> volume_flags(const FileHandle& handle) {
        (void)handle;
        return 0u;
    }
    // DeviceIoControl with FSCTL_GET_RETRIEVAL_POINTERS_AND_REFCOUNT on an open file: its
    // allocated extents in file order with each one's reference count (holes are left out). 1
    // (ERROR_INVALID_FUNCTION) on a volume that keeps no reference counts (one without
    // file_system_flag::supports_block_refcounting), which the default answers.
    virtual IoResult<std::vector<ExtentReference>> retrieval_pointers_and_refcount(const FileHandle& file) {
        (void)file;
        return win32_failure(1);
    }
    // GetCurrentDirectoryW / SetCurrentDirectoryW: the process's current directory in Windows form.
    virtual IoResult<WindowsPath> current_directory() = 0;
    virtual IoStatus set_current_directory(const WindowsPath& path) = 0;

    virtual IoStatus create_directory(const WindowsPath& path) = 0;  // CreateDirectoryW
    virtual IoStatus remove_directory(const WindowsPath& path) = 0;  // RemoveDirectoryW
    virtual IoStatus delete_file(const WindowsPath& path) = 0;       // DeleteFileW
    virtual IoStatus move_file(const WindowsPath& from, const WindowsPath& to, std::uint32_t flags) = 0;  // MoveFileExW
    virtual IoStatus set_file_attributes(const WindowsPath& path, std::uint32_t attributes) = 0;  // SetFileAttributesW
    // SetFileInformationByHandle with FileRenameInfo; the handle needs delete access.
    virtual IoStatus rename_by_handle(const FileHandle& handle, const WindowsPath& target, bool replace_existing) = 0;
    // SetFileInformationByHandle with FileDispositionInfoEx (POSIX semantics); needs delete access.
    virtual IoStatus delete_by_handle(const FileHandle& handle) = 0;
    // CreateDirectoryW of the entry `name` of an open directory, named relative to its handle
    // (NtCreateFile with the directory as its root): the names above it are not looked up again.
    // The default names the directory by its final path.
    virtual IoStatus create_directory_at(const FileHandle& directory, std::string_view name);
    // MoveFileExW without replacing, of the entry `from_name` of the open directory `from` to the
    // name `to_name` in the open directory `to`, each named relative to its handle (the entry
    // opened below `from`, renamed with FileRenameInfo rooted at `to`). The default names them by
    // their final paths.
    virtual IoStatus move_file_at(const FileHandle& from, std::string_view from_name, const FileHandle& to, std::string_view to_name);
    // DeleteFileW relative to an open directory (NtOpenFile of `name`, one component, with the
    // directory as its root and DELETE access, never following a link; then the disposition set):
    // removes the entry only while it is still the one listed, with the file index and the
    // attributes `listed` gives, and not a directory. Answers the entry's information as it was
    // removed; 2 when the name now holds another entry, 5 when it may not be deleted. The default
    // makes exactly those calls.
    virtual IoResult<FileInformation> delete_file_at(const FileHandle& directory, std::string_view name, const FindData& listed);
    // NtCreateFile of the new entry `name` of an open directory, named relative to its handle, with
    // a protected DACL that grants this user alone (`request` creates: CreateNew); 80 when the name
    // is taken. The default makes none (1, ERROR_INVALID_FUNCTION).
    virtual IoResult<FileHandle> create_private_file_at(const FileHandle& directory, std::string_view name, const OpenRequest& request) {
        (void)directory;
        (void)name;
        (void)request;
        return win32_failure(1);
    }

    // Opens again a file a listing showed (OpenFileById, with the listed path naming the way to
    // it): as create_file(path, request) for a request of no more than read data on an existing
    // file. A backend may go straight to the file while the path still leads to the file with this
    // volume serial and file index, without a link or mount point on the way; the default opens
    // the path. Either way the caller checks the opened file as after create_file (its facts and
    // identity, and its final path where that matters).
    virtual IoResult<FileHandle> open_listed_file(const WindowsPath& path, std::uint64_t volume_serial, std::uint64_t file_index,
                                                  const OpenRequest& request) {
        (void)volume_serial;
        (void)file_index;
        return create_file(path, request);
    }

    // An operation that opens many entries below the same folders (a scan, a deletion batch)
    // begins and ends; while one is open a backend may keep what it validated of the folders on
    // the way, and drops it when the last one ends (OperationScope in operation_scope.hpp).
    virtual void begin_operation() {}
    virtual void end_operation() {}
};

// The process's file system: the installed backend, else the one the registered loader supplies
// (the platform layer registers its machine, platform/win32/machine.hpp); without either every
// call fails with 21 (ERROR_NOT_READY).
std::shared_ptr<FileSystem> file_system();
// Installs `next` (null: none) and returns the previous one.
std::shared_ptr<FileSystem> install_file_system(std::shared_ptr<FileSystem> next);
// The loader asked for a backend when none is installed; it may install one itself.
using FileSystemLoader = std::shared_ptr<FileSystem> (*)();
void set_file_system_loader(FileSystemLoader loader);

// ---- helpers over the facility ------------------------------------------------------------

// The directory record of the entry `name` as its information describes it (what a listing of its
// folder shows; allocation only for an entry with data).
FindData find_data_of(std::string name, const FileInformation& info);

// The entry's own metadata without following a link: the entry is opened with
// open_reparse_point and backup semantics; when another process holds it without sharing (32)
// its directory record is read instead.
IoResult<FileInformation> link_metadata(FileSystem& files, const WindowsPath& path);
// The same for the entry `name` (one component) of an open directory, opened relative to its
// handle: a walk reads what it holds without looking up the names above again. `path` names the
// entry for the directory record read when another process holds it without sharing.
IoResult<FileInformation> link_metadata_at(FileSystem& files, const FileHandle& directory, std::string_view name,
                                           const WindowsPath& path);
// The final path of what the path leads to (opened with no rights, backup semantics).
IoResult<WindowsPath> canonical_path(FileSystem& files, const WindowsPath& path);
// The folder a path leads to (links followed): its identity (volume serial, file index) and where
// it really is, in display form. None where no folder is.
struct ReachedFolder {
    std::pair<std::uint32_t, std::uint64_t> identity;
    WindowsPath final_path;
};
std::optional<ReachedFolder> reach_folder(FileSystem& files, const WindowsPath& path);
// Opens a directory and lists it.
IoResult<std::vector<FindData>> list_directory(FileSystem& files, const WindowsPath& directory);
// The absolute form of a path against the current directory.
IoResult<WindowsPath> absolute_path(FileSystem& files, const WindowsPath& path);

}  // namespace quillfern::core::filesystem
