#pragma once
// The permanent-delete engine: every deleting feature removes files and directories for good
// (never to the recycle bin) through it.
//
//   auto target = permanent_delete::open_target(files, path);      // no link followed, identity taken
//   if (!target) return target.error();
//   auto done = permanent_delete::require_file_or_directory(std::move(*target));  // counts what it freed
//
// Rules it keeps:
// 1. A target is opened without following links, by its extended-length form (\\?\C:\...), so a
//    name with a trailing dot or space names that very item and never its trimmed namesake; the
//    opened item's own name must be the selected one. Its physical identity (volume serial
//    number and file index) is captured before anything is changed.
// 2. Nothing is deleted in place: the target is first moved into a private staging directory
//    created beside it (".quillfern-delete-<pid>-<n>\target"), and its identity is compared again
//    after the move; a file must also still have the size and last-write time it was opened with,
//    else it goes back to its path and the deletion is refused as changed
//    (`scanned_file_changed_message`, reason ItemChanged). The item is journaled first, so that
//    what a process that dies before the end leaves there goes back at the next start
//    (staging_journal.hpp). Only when it cannot be staged so (a disk with no room left for the
//    staging directory or for the item's journal line, or a run whose journal could not be
//    opened), a file or an empty directory is removed where it stands, through a handle opened on
//    it for delete access that must still show the identity (and, for a file, the size and
//    last-write time) it was opened with; a tree is then refused, its reason taken from the
//    failure (DiskFull when the disk has no room).
// 3. Deletion happens only inside the staging directory; links and reparse points met on the way
//    are never followed.
// 4. If deletion stops early, the item (or what is left of it) is moved back to its own path and
//    the error says what was deleted and what was restored. A move back never replaces an item
//    that appeared at the original path meanwhile: the item then stays in the staging directory
//    and the error says it could not be restored automatically.
// 5. Once the item is staged it is reached through handles, never by the paths it was staged
//    under: the staging directory is held open from its creation, the item since it was opened. A
//    folder above that is moved or swapped meanwhile therefore never leads a step to another
//    folder's entry: the item is deleted where the staging directory is now, or put back beside it
//    (in its own folder, wherever that is now), and it counts as removed only when it is gone. A
//    staging directory left with the item in it stays in the journal under the path it has now.
//
// Every operation consumes what it is given (a DeletionTarget's handle is closed when the
// operation ends, on success and failure alike) and runs on the caller's thread; only contents
// deletion fans out to worker threads. The CancellationCheck must be safe to call concurrently.
#include "core/filesystem/file_system.hpp"
#include "core/shared/error.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/storage/index/scan_results.hpp"
#include "core/storage/scanned_identity.hpp"
#include "core/storage/tree_deletion.hpp"

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace quillfern::core::storage::permanent_delete {

inline constexpr std::string_view log_target = "quillfern_core::filesystem::permanent_delete";
inline constexpr std::string_view staging_prefix = ".quillfern-delete-";
inline constexpr std::string_view staged_name = "target";
// Where its file index carries no sequence number (a file system that keeps no birth time), a
// staging directory also holds its mark under this name (staging_journal.hpp).
inline constexpr std::string_view staging_mark_name = "mark";
inline constexpr int staging_attempts = 32;

inline constexpr std::string_view name_differs_message = "the item found at the path has another name than the selected item";
inline constexpr std::string_view changed_since_analysis_message = "the item changed since the analysis; analyse again";
inline constexpr std::string_view guarded_folder_message =
    "Quillfern cannot delete a folder that is or holds the user's profile, a system or program folder, or the "
    "application's own data";

struct PermanentDeleteError {
    std::string message;  // shown to the user
    std::uint64_t released_bytes = 0;
    std::uint64_t affected_item_count = 0;
    // The target is no longer exactly as it was: something was removed, it cannot be put back,
    // or its state is uncertain.
    bool partial = false;
    // Something was removed and the remainder was moved back to the target's path.
    bool remainder_restored = false;
    // ResourceBusy, AccessDeniedOrBusy, ItemChanged, DiskFull or ProtectedItem; none for other failures.
    std::optional<shared::CoreErrorReason> reason;
};

template <typename T>
using DeleteResult = std::expected<T, PermanentDeleteError>;

struct PhysicalIdentity {
    std::uint32_t volume_serial_number = 0;
    std::uint64_t file_index = 0;
    friend bool operator==(const PhysicalIdentity&, const PhysicalIdentity&) = default;
};

// An opened target: the path the caller named, its metadata and identity read from a handle
// opened on the entry itself (read-attributes access, sharing read, write and delete), and the
// file system it was opened through, which the operation consuming it works through too (it must
// outlive the target). The handle stays open until that operation ends.
class DeletionTarget {
public:
    DeletionTarget(DeletionTarget&&) noexcept = default;
    DeletionTarget& operator=(DeletionTarget&&) noexcept = default;

    const WindowsPath& path() const { return path_; }
    // The opened entry's own path as the system names it through the handle (the final path name).
    const WindowsPath& final_path() const { return final_path_; }
    const FileInformation& metadata() const { return metadata_; }
    PhysicalIdentity identity() const { return {metadata_.volume_serial, metadata_.file_index}; }
    FileSystem& files() const { return *files_; }
    // The handle the target was opened through; it follows the item wherever it is moved.
    const filesystem::FileHandle& handle() const { return handle_; }
    // The open folder the target was opened through by open_target_in (the caller holds it until
    // the operation consuming the target ends); none for a target opened by its path.
    const filesystem::FileHandle* folder() const { return folder_; }
    // What the scan that offered a folder measured of it: what the folder's journal line says it
    // frees when it goes, so that a run whose process dies is on record with it (a file's line
    // carries what the file itself occupies).
    void set_measured_bytes(std::uint64_t bytes) { measured_bytes_ = bytes; }
    std::uint64_t measured_bytes() const { return measured_bytes_; }

private:
    friend DeleteResult<DeletionTarget> open_target(FileSystem& files, const WindowsPath& path);
    friend DeleteResult<DeletionTarget> open_target_in(FileSystem& files, const filesystem::FileHandle& folder,
                                                       const WindowsPath& folder_path, std::string_view name);
    DeletionTarget(FileSystem& files, WindowsPath path, WindowsPath final_path, FileInformation metadata, filesystem::FileHandle handle)
        : files_(&files), path_(std::move(path)), final_path_(std::move(final_path)), metadata_(metadata), handle_(std::move(handle)) {}

    FileSystem* files_;
    WindowsPath path_;
    WindowsPath final_path_;
    FileInformation metadata_;
    filesystem::FileHandle handle_;
    const filesystem::FileHandle* folder_ = nullptr;
    std::uint64_t measured_bytes_ = 0;
};

// Every mode counts what it removes: the files and what their removal freed on disk
// (released_space.hpp), so a name of a file that keeps another name frees nothing.
enum class DeletionMode : std::uint8_t {
    File,             // the staged file, one removal
    EmptyDirectory,   // the staged directory, which must be empty; reports zeros
    WholeTree,        // the staged tree in one recursive removal, cancellable
    CancellableTree,  // the staged tree depth first, cancellable
    Contents,         // everything inside the staged directory, cancellable, parallel
};

struct DeletionOutcome {
    DeletionProgress progress;
    // WholeTree: the allocation of the files it freed, as the disk analysis counts them on disk
    // (remove_tree); 0 for the other modes.
    std::uint64_t freed_allocation = 0;
};

// ---- opening and the kind guards ---------------------------------------------------------

DeleteResult<DeletionTarget> open_target(FileSystem& files, const WindowsPath& path);
// The entry `name` (one listed name) of a folder the caller holds open and checks through that
// handle, as a walk over many entries of one folder does: opened relative to the handle without
// following a link, so the names on the way to the folder are not looked up again for each entry
// (the caller validated them once, and the folder, wherever it is now, is the one it holds). Its
// path is `folder_path` (the folder as the caller names it) joined with `name`, and the opened
// entry's own name must be `name`. Otherwise as open_target. The caller keeps `folder` open until
// the operation consuming the target ends: the target is staged through it (its staging directory
// made, held and filled relative to it), never by the folder's path.
DeleteResult<DeletionTarget> open_target_in(FileSystem& files, const filesystem::FileHandle& folder, const WindowsPath& folder_path,
                                            std::string_view name);

// A regular file (mode File) or a regular directory (mode WholeTree, which a cancellation stops
// before its next entry: what is left goes back to its path).
DeleteResult<DeletionOutcome> require_file_or_directory(DeletionTarget target, CancellationCheck cancelled = {});
// A regular directory, deleted depth first with cancellation.
DeleteResult<DeletionOutcome> require_directory_for_tree(DeletionTarget target, CancellationCheck cancelled);
// A regular directory whose contents are deleted; the directory stays when anything in it stays.
DeleteResult<DeletionOutcome> require_directory_for_contents(DeletionTarget target, CancellationCheck cancelled);
// A regular directory that must be empty.
DeleteResult<DeletionOutcome> require_directory_for_empty_removal(DeletionTarget target);

// ---- scanned files and analysis entries ----------------------------------------------------

inline constexpr std::string_view scanned_file_changed_message = "the file changed after scanning";

struct ScannedFileDeletion {
    std::string path;
    std::uint64_t expected_bytes = 0;                      // the size the scan recorded
    std::optional<std::uint64_t> expected_modified_at_ms;  // the last-write time the scan recorded
    std::optional<ScannedIdentity> expected_identity;      // the identity and change time the scan recorded
};

struct ScannedFileRemoval {
    WindowsPath canonical_path;
    std::uint64_t logical_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    // What the removal freed on disk (released_space.hpp): 0 when the file lives on under another
    // name (a hard link), since removing one name frees nothing; whether that is an estimate.
    std::uint64_t released_bytes = 0;
    bool released_bytes_estimated = false;
    // When the file lives on under another name: its identity and change time right after this
    // name went (removing a name changes the file's change time), so that a caller who deletes
    // another scanned name of the same file next can tell this change from anyone else's.
    std::optional<ScannedIdentity> surviving;
};

// A file a scan found (large files, duplicates): it must still be a regular file of the recorded
// size, time, identity and change time, and its own path as the system names it through the
// opened handle must be neither protected (descent level) nor in a guarded folder.
DeleteResult<ScannedFileRemoval> delete_scanned_file(const filesystem::FilesystemPort& platform, FileSystem& files,
                                                     const ScannedFileDeletion& request);

struct AnalysisEntryDeletion {
    WindowsPath analysed_directory;
    WindowsPath selected_path;
    std::uint64_t logical_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t file_count = 0;
    bool is_directory = false;
    // The child's name exactly as the analysis listed it; empty: the last name of `selected_path`.
    std::string listed_name;
    // What the listing reported for the child; when present, the item must still be that one.
    std::optional<index::ListedIdentity> listed_identity;
};

struct AnalysisEntryRemoval {
    WindowsPath canonical_path;
    WindowsPath selected_path;
    // The entry as the analysis recorded it.
    std::uint64_t allocated_bytes = 0;
    std::uint64_t file_count = 0;
    std::uint64_t logical_bytes = 0;
    // What the deletion freed on disk (released_space.hpp).
    std::uint64_t released_bytes = 0;
    // What the deletion removed: the files (names) and, of the files it freed, their allocation as
    // the analysis counts it. More than the analysis recorded where the entry held names it could
    // not list (namesakes that differ only in letter case, hidden behind the one shown).
    std::uint64_t removed_file_count = 0;
    std::uint64_t freed_allocation = 0;
    bool released_bytes_estimated = false;  // what some file freed could only be estimated
};

// A direct child of the analysed directory, named exactly as listed (reached as the canonical
// analysed directory joined with the listed name), still the item the listing reported, of the
// kind the scan saw, not protected (analysis level), not a guarded folder, above one or in the
// application's own folders and, for a directory, holding no protected location below it. A
// directory's deletion stops at its next entry once `cancelled` answers true.
DeleteResult<AnalysisEntryRemoval> delete_analysis_entry(const filesystem::FilesystemPort& platform, FileSystem& files,
                                                         const AnalysisEntryDeletion& request, CancellationCheck cancelled = {});

// ---- internals, exposed for their own tests -------------------------------------------------

// Error from an I/O failure: "<context>: <system text>", reason from the system code.
PermanentDeleteError io_failure(std::string_view context, const IoFailure& error);
// The reason an I/O failure carries: ResourceBusy for 32 and 33, AccessDeniedOrBusy for access
// denied, DiskFull for no room, ItemChanged for a folder not empty (145: something was put in it
// while it was deleted), else none.
std::optional<shared::CoreErrorReason> reason_of(const IoFailure& error);

DeleteResult<DeletionOutcome> delete_staged(DeletionTarget target, DeletionMode mode, CancellationCheck cancelled = {});

// The physical identity of what a path names now, refusing links and reparse points.
DeleteResult<PhysicalIdentity> read_staged_identity(FileSystem& files, const WindowsPath& path);

// The target must be a regular file whose size, last-write time (to the millisecond), identity
// and change time are those recorded by the scan; a request without a recorded time or identity
// fails as changed (`scanned_file_changed_message`, reason ItemChanged).
DeleteResult<void> check_scanned_file(const DeletionTarget& target, const ScannedFileDeletion& request);

// True when the path is one of the platform's guarded folders or lies above one, or lies in one of
// the application's own folders: nothing there is deleted (`guarded_folder_message`).
bool is_guarded_path(const filesystem::FilesystemPort& platform, const WindowsPath& path);

// True when the directory itself, or any item below it, is a protected location at `level`
// (also when a folder on the way cannot be listed, since nothing can then be promised).
bool protected_location_at_or_below(const filesystem::FilesystemPort& platform, FileSystem& files, const WindowsPath& directory,
                                    const WindowsPath& scan_root, filesystem::SystemProtectionLevel level);

// The counter the next staging name would use (process-wide, starts at 1).
std::uint64_t peek_staging_counter();

}  // namespace quillfern::core::storage::permanent_delete
