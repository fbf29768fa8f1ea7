#include "core/storage/permanent_delete.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/storage/deletion_guard.hpp"
#include "core/storage/deletion_operation.hpp"
#include "core/storage/held_folder.hpp"
#include "core/storage/released_space.hpp"
#include "core/storage/staging_journal.hpp"

#include <fmt/format.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>

namespace quillfern::core::storage::permanent_delete {

namespace attr = filesystem::file_attribute;
namespace meta = filesystem::metadata;
using filesystem::OpenRequest;
using filesystem::SystemProtectionLevel;
using shared::CoreErrorReason;
using shared::IoCategory;
using shared::PlatformError;
using shared::PlatformErrorKind;

namespace {

std::atomic<std::uint64_t> staging_counter{1};

PermanentDeleteError with_message(std::string message) {
    PermanentDeleteError error;
    error.message = std::move(message);
    return error;
}

std::unexpected<PermanentDeleteError> refuse(std::string message) { return std::unexpected(with_message(std::move(message))); }

// A refusal of the guards: the item is, holds or lies in a folder no deletion may take.
std::unexpected<PermanentDeleteError> refuse_protected(std::string message) {
    PermanentDeleteError error = with_message(std::move(message));
    error.reason = CoreErrorReason::ProtectedItem;
    return std::unexpected(std::move(error));
}

std::unexpected<PermanentDeleteError> fail_io(std::string_view context, const shared::IoError& error) {
    return std::unexpected(io_failure(context, IoFailure::system(error)));
}

// Opens the entry itself, never what it points to, for reading its attributes only.
OpenRequest attributes_only() {
    return OpenRequest{filesystem::access_right::read_attributes, filesystem::share_mode::all,
                       filesystem::CreationDisposition::OpenExisting,
                       filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point};
}

std::uint64_t current_process_id() { return static_cast<std::uint64_t>(::getpid()); }

PermanentDeleteError counted(std::string message, const DeletionProgress& progress, std::optional<CoreErrorReason> reason) {
    PermanentDeleteError error = with_message(std::move(message));
    error.released_bytes = progress.released_bytes;
    error.affected_item_count = progress.affected_item_count;
    error.partial = true;
    error.reason = reason;
    return error;
}

// Validated path access distinguishes its own refusals (an invalid path: a link on the way, a
// change during validation) from failures of the system calls it made.
bool is_refusal(const PlatformError& error) { return error.kind == PlatformErrorKind::InvalidPath; }

std::string access_failure_message(std::string_view context, const PlatformError& error) {
    if (is_refusal(error) || context.empty()) return error.message;
    return fmt::format("{}{}", context, error.message);
}

// The outcome a staged deletion reports when the item is gone: what it counted removing (an
// empty directory frees nothing).
DeletionOutcome success_outcome(DeletionMode mode, const DeletionProgress& counted_progress, std::uint64_t freed_allocation = 0) {
    if (mode == DeletionMode::EmptyDirectory) return DeletionOutcome{};
    return DeletionOutcome{counted_progress, freed_allocation};
}

// The staging directory held open from its creation: list and read-attributes access, sharing
// everything, the entry itself.
OpenRequest staging_access() {
    return OpenRequest{filesystem::access_right::read_data | filesystem::access_right::read_attributes | filesystem::access_right::delete_access,
                       filesystem::share_mode::all, filesystem::CreationDisposition::OpenExisting,
                       filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point};
}

// Removes the staging directory through its handle (it goes only when empty), wherever it is now:
// a folder put at its old name is never the one removed; its mark, when its entry made one, goes
// first. Succeeds when it is gone.
filesystem::IoStatus remove_staging_directory(FileSystem& files, const filesystem::FileHandle& directory,
                                              staging_journal::Pending* pending) {
    if (pending) pending->unmark();
    auto removed = files.delete_by_handle(directory);
    if (removed || !files.final_path_name(directory)) return {};
    return removed;
}

// A staged item is resolved through handles only: the staging directory held open since it was
// created and the item held open since it was opened. The paths they had when the item moved in
// name something else once a folder above was moved or swapped, so every step after the move asks
// the handles where the staging directory, and the item's own folder beside it, are now.
struct Staging {
    WindowsPath original;   // the target's own path as it was opened
    WindowsPath directory;  // the private staging directory beside it, as created
    WindowsPath staged;     // directory\target, as created
    const filesystem::FileHandle* folder = nullptr;  // the staging directory
    staging_journal::Pending* pending = nullptr;     // its entry in the journal
    const filesystem::FileHandle* item = nullptr;    // the target
    PhysicalIdentity identity;                       // the target's

    // The staging directory's own path now, as the system names it through its handle.
    std::optional<WindowsPath> directory_now(FileSystem& files) const {
        auto named = files.final_path_name(*folder);
        if (!named) return std::nullopt;
        return std::move(*named);
    }
    std::optional<WindowsPath> staged_now(FileSystem& files) const {
        auto directory = directory_now(files);
        if (!directory) return std::nullopt;
        return directory->join(WindowsPath(staged_name));
    }
    // Where the item goes back: beside the staging directory, in the item's own folder wherever
    // that is now, under its own name; never into another folder that took the old folder's path.
    std::optional<WindowsPath> original_now(FileSystem& files) const {
        auto directory = directory_now(files);
        if (!directory) return std::nullopt;
        auto parent = directory->parent();
        auto name = original.file_name();
        if (!parent || !name) return std::nullopt;
        return parent->join(WindowsPath(*name));
    }
    // The entry the staging directory holds under the staged name, opened as the entry itself.
    filesystem::IoResult<filesystem::FileHandle> open_staged(FileSystem& files, std::uint32_t access) const {
        return files.create_file_at(*folder, staged_name,
                                    OpenRequest{access, filesystem::share_mode::all, filesystem::CreationDisposition::OpenExisting,
                                                filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point});
    }
    // The item is gone: the staging directory holds nothing under the staged name, and no name
    // leads to the item any more (its handle counts no link; an item moved away by someone else
    // still has one, whatever its name reads).
    bool item_gone(FileSystem& files) const {
        auto held = open_staged(files, filesystem::access_right::read_attributes);
        if (held || held.error().category() != IoCategory::NotFound) return false;
        auto information = files.file_information(*item);
        return information && information->number_of_links == 0;
    }
};

// Moves what the staging directory holds back beside it under the item's own name, never over an
// item that appeared there: the entry is opened through the staging directory's handle and moved
// through its own.
filesystem::IoStatus restore_staged(FileSystem& files, const Staging& staging) {
    const auto destination = staging.original_now(files);
    if (!destination) return filesystem::win32_failure(shared::win32_error::file_not_found);
    auto handle = staging.open_staged(files, filesystem::access_right::delete_access | filesystem::access_right::read_attributes);
    if (!handle) return std::unexpected(handle.error());
    return files.rename_by_handle(*handle, *destination, false);
}

// Moves the staged item back and reports what the failed deletion did. Always an error.
PermanentDeleteError restore_after_failure(FileSystem& files, const Staging& staging, const std::string& reason_text,
                                           std::optional<CoreErrorReason> reason, const DeletionProgress& progress) {
    // Nothing of the target came in (another entry took its path before the move): it stands
    // under a name of its own outside the staging directory, not deleted.
    if (progress.nothing_removed()) {
        auto held = staging.open_staged(files, filesystem::access_right::read_attributes);
        auto named = files.final_path_name(*staging.item);
        if (!held && held.error().category() == IoCategory::NotFound && named && named->parent() != staging.directory_now(files)) {
            (void)remove_staging_directory(files, *staging.folder, staging.pending);
            PermanentDeleteError error = with_message("the item was not deleted and was restored: " + reason_text);
            error.reason = reason;
            return error;
        }
    }
    auto moved = restore_staged(files, staging);
    if (!moved) {
        log::error(log_target,
                   "permanent_delete_rollback_failed target={} staging={} reason_digest={} rollback_error_digest={}",
                   meta::path_log_label(staging.original), meta::path_log_label(staging.staged),
                   log::error_digest(reason_text), log::error_digest(shared::io_error_text(moved.error())));
        PermanentDeleteError error = counted(
            "the item could not be restored automatically after permanent deletion stopped: " + reason_text, progress, reason);
        return error;
    }
    (void)remove_staging_directory(files, *staging.folder, staging.pending);
    if (progress.nothing_removed()) {
        PermanentDeleteError error = with_message("the item was not deleted and was restored: " + reason_text);
        error.reason = reason;
        return error;
    }
    PermanentDeleteError error =
        counted("the item was partially deleted; remaining contents were restored: " + reason_text, progress, reason);
    error.remainder_restored = true;
    return error;
}

// A file found changed once it was staged is put back; when that worked nothing happened to it,
// and the refusal says only that it changed.
PermanentDeleteError refuse_changed_after_staging(FileSystem& files, const Staging& staging) {
    PermanentDeleteError error = restore_after_failure(files, staging, std::string(scanned_file_changed_message),
                                                       CoreErrorReason::ItemChanged, DeletionProgress{});
    if (!error.partial) error.message = scanned_file_changed_message;
    return error;
}

// Moving a file renews its change time (on NTFS as on the emulated drives), so the size and the
// last-write time tell whether it was written since it was opened.
bool same_contents_as_opened(const FileInformation& staged, const FileInformation& opened) {
    return staged.size == opened.size && staged.last_write_time == opened.last_write_time;
}

// The staged item's facts, and for a file what its removal would free, measured through the same
// handle (`releasable` stays 0 unless asked for).
struct StagedItem {
    FileInformation information;
    Releasable releasable;
};

// The staged item as the staging directory holds it, opened through the directory's handle.
DeleteResult<StagedItem> read_staged_item(FileSystem& files, const Staging& staging, bool measure) {
    auto handle = staging.open_staged(files, filesystem::access_right::read_attributes);
    if (!handle) return fail_io("failed to open the deletion target", handle.error());
    auto info = files.file_information(*handle);
    if (!info) return fail_io("failed to read staged target metadata", info.error());
    if (info->attributes & refused_attribute_mask) return refuse("the staged item became a link or reparse point");
    StagedItem item{*info};
    if (measure) item.releasable = releasable_bytes(files, *handle, *info);
    return item;
}

DeleteResult<PhysicalIdentity> read_staged_identity(FileSystem& files, const Staging& staging) {
    auto item = read_staged_item(files, staging, false);
    if (!item) return std::unexpected(std::move(item.error()));
    return PhysicalIdentity{item->information.volume_serial, item->information.file_index};
}

DeleteResult<FileInformation> read_staged_information(FileSystem& files, const WindowsPath& path) {
    auto handle = files.create_file(path, attributes_only());
    if (!handle) return fail_io("failed to open the deletion target", handle.error());
    auto info = files.file_information(*handle);
    if (!info) return fail_io("failed to read staged target metadata", info.error());
    if (info->attributes & refused_attribute_mask) return refuse("the staged item became a link or reparse point");
    return *info;
}

std::size_t normal_component_count(const WindowsPath& path) {
    std::size_t count = 0;
    for (const auto& component : path.components())
        if (component.kind == filesystem::ComponentKind::Normal) ++count;
    return count;
}

// The protection classification decides by the first three names below a volume root, so an item
// deeper than that is protected exactly when its ancestor at that depth is: only the levels above
// need to be looked at.
constexpr std::size_t significant_names = 3;

bool protected_below(FileSystem& files, const filesystem::FilesystemPort& platform, const WindowsPath& directory,
                     std::size_t depth, const WindowsPath& scan_root, SystemProtectionLevel level) {
    if (depth >= significant_names) return false;
    OpenRequest listing = attributes_only();
    listing.desired_access = filesystem::access_right::read_data;
    auto handle = files.create_file(directory, listing);
    if (!handle) return true;
    auto entries = files.list_directory(*handle);
    if (!entries) return true;
    handle->close();
    for (const auto& entry : *entries) {
        WindowsPath child = directory.join(WindowsPath(entry.name));
        if (platform.is_protected_system_name(child, scan_root, level)) return true;
        bool enterable = is_regular_directory(entry.attributes, entry.reparse_tag) &&
                         (entry.attributes & refused_attribute_mask) == 0;
        if (enterable && protected_below(files, platform, child, depth + 1, scan_root, level)) return true;
    }
    return false;
}

// A file or an empty directory removed where it stands, when it cannot be staged (no room left for
// a staging directory, or for its line in the journal): a handle opened on the entry itself for
// delete access must still be the target (identity, kind, and for a file the size and last-write
// time it was opened with), and the deletion goes through that handle. A single removal either
// happens or not, so nothing is left half done for the journal to put back.
DeleteResult<DeletionOutcome> delete_where_it_stands(DeletionTarget target, DeletionMode mode, std::string_view why) {
    FileSystem& files = target.files();
    log::info(log_target, "permanent_delete_without_staging target={} reason={}", meta::path_log_label(target.path()), why);
    const OpenRequest request{filesystem::access_right::delete_access | filesystem::access_right::read_attributes,
                              filesystem::share_mode::all, filesystem::CreationDisposition::OpenExisting,
                              filesystem::file_flag::backup_semantics | filesystem::file_flag::open_reparse_point};
    auto handle = files.create_file(target.path(), request);
    if (!handle) return fail_io("failed to open the item for permanent deletion", handle.error());
    auto now = files.file_information(*handle);
    if (!now) return fail_io("failed to read deletion target metadata", now.error());
    const bool file = mode == DeletionMode::File;
    if (PhysicalIdentity{now->volume_serial, now->file_index} != target.identity() || (now->attributes & refused_attribute_mask) != 0 ||
        now->is_directory() == file) {
        PermanentDeleteError error = with_message("the item was replaced before permanent deletion");
        error.reason = CoreErrorReason::ItemChanged;
        return std::unexpected(std::move(error));
    }
    if (file && !same_contents_as_opened(*now, target.metadata())) {
        PermanentDeleteError error = with_message(std::string(scanned_file_changed_message));
        error.reason = CoreErrorReason::ItemChanged;
        return std::unexpected(std::move(error));
    }
    const Releasable frees = file ? freed_by_removal(*now, releasable_bytes(files, *handle, *now)) : Releasable{};
    if (auto deleted = delete_opened(files, *handle); !deleted)
        return fail_io("failed to permanently delete the item", deleted.error());
    DeletionProgress progress;
    if (file) progress.count_file(frees);
    return success_outcome(mode, progress);
}

// An item that cannot be staged: a single removal goes where it stands; a tree, which could not
// be put back if it stopped half way, stays as it is and the failure is reported.
DeleteResult<DeletionOutcome> delete_without_staging(DeletionTarget target, DeletionMode mode, std::string_view why,
                                                     std::string_view context, const shared::IoError& error) {
    if (mode == DeletionMode::File || mode == DeletionMode::EmptyDirectory) return delete_where_it_stands(std::move(target), mode, why);
    return fail_io(context, error);
}

constexpr std::string_view unjournaled_context = "failed to record the item in the deletion journal";

}  // namespace

// A staging directory an operation keeps for the next item of the same folder.
struct DeletionOperation::KeptStaging {
    WindowsPath parent;
    WindowsPath directory;
    PhysicalIdentity identity;
    filesystem::FileHandle handle;  // the directory, held open from its creation (staging_access)
    WindowsPath named;              // its own path as the system named it through the handle then
    std::unique_ptr<staging_journal::Pending> pending;  // goes before the handle it follows
};

// The folders an operation holds open for the items it opens by path, the most recent last.
struct DeletionOperation::HeldFolders {
    struct Held {
        WindowsPath path;       // the folder as the items' paths name it
        WindowsPath canonical;  // its own path as the system named it through the handle
        HeldFolder folder;
    };
    static constexpr std::size_t limit = 8;
    std::vector<Held> folders;
};

struct OperationAccess {
    static std::unique_ptr<DeletionOperation::KeptStaging>& kept(DeletionOperation& operation) { return operation.kept_; }
    static DeletionOperation::HeldFolders& held(DeletionOperation& operation) { return *operation.held_; }
    static FileSystem& files(const DeletionOperation& operation) { return operation.files_; }
};

namespace {

thread_local DeletionOperation* current_operation = nullptr;

// The operation of this thread that deletes through `files`, if any.
DeletionOperation* operation_for(const FileSystem& files) {
    return current_operation && &OperationAccess::files(*current_operation) == &files ? current_operation : nullptr;
}

void log_staging_cleanup_failed(const WindowsPath& directory, const shared::IoError& error) {
    log::warn(log_target, "permanent_delete_staging_cleanup_failed staging={} error_digest={}", meta::path_log_label(directory),
              log::error_digest(shared::io_error_text(error)));
}

// Removes a staging directory that holds nothing of ours any more; one that cannot be removed
// stays listed in the journal, as after any staged deletion.
void retire(FileSystem& files, std::unique_ptr<DeletionOperation::KeptStaging> kept) {
    if (!kept) return;
    if (auto removed = remove_staging_directory(files, kept->handle, kept->pending.get()))
        kept->pending->directory_removed();
    else
        log_staging_cleanup_failed(kept->directory, removed.error());
}

// The staging directory the operation kept in `parent`, journaled for the item at `original`, when
// it is still the directory it created there; a kept one of another folder, or one whose journal
// cannot record the item, is removed.
std::unique_ptr<DeletionOperation::KeptStaging> take_kept(FileSystem& files, DeletionOperation& operation,
                                                           const WindowsPath& parent, const WindowsPath& original, std::uint64_t bytes) {
    auto& slot = OperationAccess::kept(operation);
    if (!slot) return nullptr;
    if (!filesystem::same_components(slot->parent, parent)) {
        retire(files, std::move(slot));
        return nullptr;
    }
    std::unique_ptr<DeletionOperation::KeptStaging> kept = std::move(slot);
    // Asked through its handle: a folder that took its path is never taken for it.
    auto named = files.final_path_name(kept->handle);
    if (!named) {
        // Ours is gone: nothing of ours is there to put back.
        kept->pending->directory_removed();
        return nullptr;
    }
    if (*named != kept->named) {
        // It moved with its folder (or the folder was swapped): a new item of the folder's path
        // gets a staging directory of its own there; this one goes wherever it is.
        retire(files, std::move(kept));
        return nullptr;
    }
    if (kept->pending->restage(original, bytes)) {
        retire(files, std::move(kept));
        return nullptr;
    }
    return kept;
}

// The folder `folder` held open by the operation: the one it holds when that is still the same
// real directory at the place it was validated, else opened anew (validated name by name before
// and after the open, as open_target validates a path). None when it cannot be held.
const HeldFolder* held_folder(FileSystem& files, DeletionOperation& operation, const WindowsPath& folder) {
    auto& held = OperationAccess::held(operation).folders;
    auto found = std::ranges::find_if(held, [&](const auto& entry) { return filesystem::same_components(entry.path, folder); });
    if (found != held.end()) {
        if (still_at(files, found->folder, found->canonical)) return &found->folder;
        held.erase(found);
    }
    if (!meta::validate_path_metadata(files, folder)) return nullptr;
    auto opened = hold_folder(files, folder, filesystem::access_right::read_data);
    if (!opened) return nullptr;
    auto canonical = files.final_path_name(opened->handle);
    if (!canonical || !meta::validate_path_metadata(files, folder)) return nullptr;
    if (held.size() >= DeletionOperation::HeldFolders::limit) held.erase(held.begin());
    held.push_back({folder, std::move(*canonical), std::move(*opened)});
    return &held.back().folder;
}

}  // namespace

DeletionOperation::DeletionOperation(FileSystem& files)
    : files_(files), folders_(files), held_(std::make_unique<HeldFolders>()), enclosing_(current_operation) {
    current_operation = this;
}

DeletionOperation::~DeletionOperation() {
    settle();
    current_operation = enclosing_;
}

void DeletionOperation::settle() { retire(files_, std::move(kept_)); }

std::optional<CoreErrorReason> reason_of(const IoFailure& error) {
    if (error.error.windows_code == shared::win32_error::sharing_violation ||
        error.error.windows_code == shared::win32_error::lock_violation)
        return CoreErrorReason::ResourceBusy;
    if (error.category() == IoCategory::PermissionDenied) return CoreErrorReason::AccessDeniedOrBusy;
    if (shared::is_no_room(error.error)) return CoreErrorReason::DiskFull;
    // A folder that still holds something after it was emptied: another program put it there
    // meanwhile. The item is not as it was seen; a new look is needed, not the same request again.
    if (error.error.windows_code == shared::win32_error::dir_not_empty) return CoreErrorReason::ItemChanged;
    return std::nullopt;
}

PermanentDeleteError io_failure(std::string_view context, const IoFailure& error) {
    PermanentDeleteError result = with_message(fmt::format("{}: {}", context, error.text()));
    result.reason = reason_of(error);
    return result;
}

std::uint64_t peek_staging_counter() { return staging_counter.load(); }

DeleteResult<DeletionTarget> open_target(FileSystem& file_system, const WindowsPath& requested) {
    FileSystem* files = &file_system;
    // The extended-length form is taken name for name: "photos." stays "photos.", where the
    // ordinary form would be trimmed to (and delete) "photos".
    auto absolute = filesystem::absolute_path(*files, requested);
    if (!absolute) return fail_io("failed to open the deletion target", absolute.error());
    const WindowsPath path = filesystem::path_identity::verbatim_path(*absolute).value_or(*absolute);
    // In an operation the item is opened through its folder, held open for the items after it;
    // whatever that cannot open is opened by its path, which tells why.
    if (DeletionOperation* operation = operation_for(*files)) {
        const auto folder = path.parent();
        const auto name = path.file_name();
        const HeldFolder* held = folder && name ? held_folder(*files, *operation, *folder) : nullptr;
        if (held) {
            if (auto opened = open_target_in(*files, held->handle, *folder, *name)) {
                opened->folder_ = nullptr;  // the operation may let go of the folder before the target is consumed
                return opened;
            }
        }
    }
    if (auto valid = meta::validate_path_metadata(*files, path); !valid) return refuse(valid.error().message);
    auto handle = files->create_file(path, attributes_only());
    if (!handle) return fail_io("failed to open the deletion target", handle.error());
    auto opened = files->final_path_name(*handle);
    if (!opened) return fail_io("failed to read the deletion target's name", opened.error());
    if (opened->file_name() != path.file_name()) return refuse(std::string(name_differs_message));
    // One call reads the attributes, size and times together with the volume serial number and
    // the file index.
    auto info = files->file_information(*handle);
    if (!info) return fail_io("failed to read deletion target metadata", info.error());
    if (info->attributes & refused_attribute_mask) return refuse("Quillfern cannot permanently delete a link or reparse point");
    if (auto valid = meta::validate_path_metadata(*files, path); !valid) return refuse(valid.error().message);
    return DeletionTarget(file_system, path, std::move(*opened), *info, std::move(*handle));
}

DeleteResult<DeletionTarget> open_target_in(FileSystem& files, const filesystem::FileHandle& folder, const WindowsPath& folder_path,
                                            std::string_view name) {
    const WindowsPath base = filesystem::path_identity::verbatim_path(folder_path).value_or(folder_path);
    const WindowsPath path = base.join(WindowsPath(name));
    auto handle = files.create_file_at(folder, name, attributes_only());
    if (!handle) return fail_io("failed to open the deletion target", handle.error());
    auto opened = files.final_path_name(*handle);
    if (!opened) return fail_io("failed to read the deletion target's name", opened.error());
    if (opened->file_name() != path.file_name()) return refuse(std::string(name_differs_message));
    auto info = files.file_information(*handle);
    if (!info) return fail_io("failed to read deletion target metadata", info.error());
    if (info->attributes & refused_attribute_mask) return refuse("Quillfern cannot permanently delete a link or reparse point");
    DeletionTarget target(files, path, std::move(*opened), *info, std::move(*handle));
    target.folder_ = &folder;
    return target;
}

DeleteResult<PhysicalIdentity> read_staged_identity(FileSystem& files, const WindowsPath& path) {
    auto info = read_staged_information(files, path);
    if (!info) return std::unexpected(std::move(info.error()));
    return PhysicalIdentity{info->volume_serial, info->file_index};
}

DeleteResult<DeletionOutcome> delete_staged(DeletionTarget target, DeletionMode mode, CancellationCheck cancelled) {
    FileSystem& files = target.files();
    const filesystem::OperationScope folders(files);  // the folders on the way validated once for the item

    Staging staging;
    staging.original = target.path();
    if (!staging.original.is_absolute()) {
        if (auto absolute = filesystem::absolute_path(files, staging.original)) staging.original = std::move(*absolute);
    }
    auto parent = staging.original.parent();
    if (!parent) return refuse("the directory has no parent");
    // Whatever name led here: an item that is, holds or lies in a folder no deletion may take stays;
    // without a guard on the thread no folder is known to be safe to take, and nothing is deleted.
    if (const DeletionGuard* guard = DeletionGuardScope::current(); !guard || guard->withholds(files, staging.original, target.metadata()))
        return refuse_protected(std::string(guarded_folder_message));

    // The staging directory this operation kept in the same folder, else a private one reserved
    // beside the target. Either way the item is journaled before it moves in: a process that dies
    // from here on leaves it restorable.
    DeletionOperation* operation = operation_for(files);
    // A target opened through a folder the caller holds is staged relative to that folder's handle:
    // its staging directory is made and held there and the item moved into it by name, without
    // looking up the names above the folder again.
    const filesystem::FileHandle* holder = target.folder();
    const std::string item_name(staging.original.file_name().value_or(""));
    std::unique_ptr<DeletionOperation::KeptStaging> reserved;
    // What the item frees when it goes, for the journal entry of an operation that names itself: a
    // file's room as its only name; a folder, what the scan that offered it measured. A folder
    // removed once it was emptied is none of the operation's items: its entry names nothing.
    const FileInformation& opened = target.metadata();
    const std::uint64_t item_bytes = mode != DeletionMode::File         ? target.measured_bytes()
                                     : opened.number_of_links <= 1 ? occupied_bytes(files, staging.original, opened)
                                                                   : 0;
    std::optional<staging_journal::Unnamed> unnamed;
    if (mode == DeletionMode::EmptyDirectory) unnamed.emplace();
    if (operation) reserved = take_kept(files, *operation, *parent, staging.original, item_bytes);
    if (!reserved) {
        std::optional<WindowsPath> created_directory;
        for (int attempt = 0; attempt < staging_attempts && !created_directory; ++attempt) {
            const std::uint64_t counter = staging_counter.fetch_add(1);
            const std::string name = fmt::format("{}{}-{}", staging_prefix, current_process_id(), counter);
            WindowsPath candidate = parent->join(WindowsPath(name));
            auto created = holder ? files.create_directory_at(*holder, name) : files.create_directory(candidate);
            if (created) created_directory = std::move(candidate);
            else if (shared::is_no_room(created.error()))
                return delete_without_staging(std::move(target), mode, "disk_full",
                                              "failed to create a private deletion staging directory", created.error());
            else if (created.error().category() != IoCategory::AlreadyExists)
                return fail_io("failed to create a private deletion staging directory", created.error());
        }
        if (!created_directory) return refuse("failed to reserve a unique deletion staging directory");
        reserved = std::make_unique<DeletionOperation::KeptStaging>();
        reserved->parent = *parent;
        reserved->directory = std::move(*created_directory);
        // Held open from here on: whatever happens to the folder it stands in, the staging directory
        // and what it holds are reached through this handle.
        auto held = holder ? files.create_file_at(*holder, std::string(*reserved->directory.file_name()), staging_access())
                           : files.create_file(reserved->directory, staging_access());
        auto information = held ? files.file_information(*held) : filesystem::IoResult<FileInformation>(std::unexpected(held.error()));
        auto named = held ? files.final_path_name(*held) : filesystem::IoResult<WindowsPath>(std::unexpected(held.error()));
        if (!information || !named || !is_regular_directory(information->attributes, information->reparse_tag) ||
            (information->attributes & refused_attribute_mask) != 0) {
            if (held) (void)remove_staging_directory(files, *held, nullptr);
            const shared::IoError error = !held ? held.error() : !information ? information.error() : !named ? named.error()
                                                                                          : shared::IoError::from_windows(shared::win32_error::file_not_found);
            return fail_io("failed to create a private deletion staging directory", error);
        }
        reserved->identity = PhysicalIdentity{information->volume_serial, information->file_index};
        reserved->handle = std::move(*held);
        reserved->named = std::move(*named);
        reserved->pending = std::make_unique<staging_journal::Pending>(
            files, reserved->directory, staging.original, staging_journal::Pending::HeldDirectory{&reserved->handle, reserved->named},
            item_bytes);
        // An item the journal does not list could not be put back after a crash: it is not staged.
        if (const auto unrecorded = reserved->pending->unrecorded()) {
            (void)remove_staging_directory(files, reserved->handle, reserved->pending.get());
            return delete_without_staging(std::move(target), mode, "journal_unwritable", unjournaled_context, *unrecorded);
        }
    }
    staging.directory = reserved->directory;
    staging.staged = staging.directory.join(WindowsPath(staged_name));
    staging.folder = &reserved->handle;
    staging.pending = reserved->pending.get();
    staging.item = &target.handle();
    staging.identity = target.identity();

    auto moved_in = holder && !item_name.empty() ? files.move_file_at(*holder, item_name, reserved->handle, staged_name)
                                                 : files.move_file(staging.original, staging.staged, 0);
    if (!moved_in) {
        if (remove_staging_directory(files, reserved->handle, reserved->pending.get())) reserved->pending->directory_removed();
        return fail_io("failed to prepare the item for permanent deletion", moved_in.error());
    }

    auto staged_item = read_staged_item(files, staging, mode == DeletionMode::File);
    auto staged = staged_item ? DeleteResult<FileInformation>(staged_item->information)
                              : DeleteResult<FileInformation>(std::unexpected(std::move(staged_item.error())));
    if (!staged || PhysicalIdentity{staged->volume_serial, staged->file_index} != target.identity())
        return std::unexpected(restore_after_failure(files, staging, "the item was replaced before permanent deletion",
                                                     CoreErrorReason::ItemChanged, DeletionProgress{}));
    // What was checked before the move is checked again: a file written while it was being moved
    // is put back with its new contents instead of being deleted.
    if (mode == DeletionMode::File && !same_contents_as_opened(*staged, target.metadata()))
        return std::unexpected(refuse_changed_after_staging(files, staging));

    DeletionProgress progress;
    std::uint64_t freed_allocation = 0;  // WholeTree
    std::optional<IoFailure> failure;
    // What the staged file frees, measured while it is there; it frees it only as its last name.
    const Releasable file_frees = mode == DeletionMode::File ? freed_by_removal(*staged, staged_item->releasable) : Releasable{};
    // Everything from here on goes through the handles the deletion holds: the staged item is
    // reached by its name relative to the staging directory's handle, and a staged tree is emptied
    // folder by folder through each folder's own handle. A staging directory renamed away, with a
    // link or another folder put at its name, is never followed. The staged path of a tree, as the
    // staging directory's handle names it now, serves only to ask what a file listed in it that
    // may occupy less than its length occupies.
    const auto staged_path = [&] { return staging.staged_now(files).value_or(staging.staged); };
    const filesystem::FileHandle& folder = *staging.folder;
    switch (mode) {
        case DeletionMode::File:
        case DeletionMode::EmptyDirectory:
            if (auto removed = remove_entry(files, folder, staged_name, *staged); !removed) failure = std::move(removed.error());
            else if (mode == DeletionMode::File) progress.count_file(file_frees);
            break;
        case DeletionMode::WholeTree:
            if (auto removed = remove_tree(files, folder, staged_name, staged_path(), progress, freed_allocation, cancelled); !removed)
                failure = std::move(removed.error());
            break;
        case DeletionMode::CancellableTree:
            if (auto removed = delete_directory_tree(files, folder, staged_name, staged_path(), cancelled, progress); !removed)
                failure = std::move(removed.error());
            break;
        case DeletionMode::Contents: {
            auto cleaned = clean_directory_contents(files, folder, staged_name, staged_path(), cancelled, true);
            if (!cleaned) {
                progress = cleaned.error().progress;
                failure = std::move(cleaned.error().error);
                break;
            }
            progress = cleaned->progress;
            if (!cleaned->directory_retained) break;
            // What is left of the directory goes back to its own path, in its folder wherever that is now.
            auto retained = read_staged_identity(files, staging);
            if (!retained || *retained != target.identity())
                return std::unexpected(counted("the retained directory identity changed and could not be restored", progress,
                                               CoreErrorReason::ItemChanged));
            auto moved = restore_staged(files, staging);
            if (!moved) {
                log::error(log_target, "permanent_delete_remainder_restore_failed target={} staging={} error_digest={}",
                           meta::path_log_label(staging.original), meta::path_log_label(staging.staged),
                           log::error_digest(shared::io_error_text(moved.error())));
                return std::unexpected(counted("the retained directory skeleton could not be restored automatically",
                                               progress, reason_of(IoFailure::system(moved.error()))));
            }
            break;
        }
    }

    if (!failure) {
        if (operation) OperationAccess::kept(*operation) = std::move(reserved);  // empty again: for the next item
        else retire(files, std::move(reserved));
        return success_outcome(mode, progress, freed_allocation);
    }

    // The deletion stopped. An item that is gone all the same counts as deleted: asked through the
    // handles, never by a path that may name another folder's entry by now.
    if (staging.item_gone(files)) {
        if (remove_staging_directory(files, reserved->handle, reserved->pending.get())) reserved->pending->directory_removed();
        if (mode == DeletionMode::File) progress.count_file(file_frees);
        return success_outcome(mode, progress, freed_allocation);
    }
    auto identity = read_staged_identity(files, staging);
    if (!identity || *identity != target.identity()) {
        log::error(log_target, "permanent_delete_staging_identity_changed staging={} error_digest={}",
                   meta::path_log_label(staging.staged), log::error_digest(failure->text()));
        return std::unexpected(
            counted("the staged item changed and could not be restored automatically", DeletionProgress{}, CoreErrorReason::ItemChanged));
    }
    // One removal that did not happen: the item is there as it was.
    if (mode == DeletionMode::File || mode == DeletionMode::EmptyDirectory) progress = DeletionProgress{};
    return std::unexpected(restore_after_failure(files, staging, "failed to permanently delete the item: " + failure->text(),
                                                 reason_of(*failure), progress));
}

DeleteResult<DeletionOutcome> require_file_or_directory(DeletionTarget target, CancellationCheck cancelled) {
    const FileInformation& m = target.metadata();
    if (is_regular_file(m.attributes, m.reparse_tag)) return delete_staged(std::move(target), DeletionMode::File);
    if (is_regular_directory(m.attributes, m.reparse_tag))
        return delete_staged(std::move(target), DeletionMode::WholeTree, std::move(cancelled));
    return refuse("only regular files and directories can be permanently deleted");
}

DeleteResult<DeletionOutcome> require_directory_for_tree(DeletionTarget target, CancellationCheck cancelled) {
    const FileInformation& m = target.metadata();
    if (!is_regular_directory(m.attributes, m.reparse_tag))
        return refuse("only a regular directory can be removed as a directory tree");
    return delete_staged(std::move(target), DeletionMode::CancellableTree, std::move(cancelled));
}

DeleteResult<DeletionOutcome> require_directory_for_contents(DeletionTarget target, CancellationCheck cancelled) {
    const FileInformation& m = target.metadata();
    if (!is_regular_directory(m.attributes, m.reparse_tag))
        return refuse("only a regular directory can be cleaned as directory contents");
    return delete_staged(std::move(target), DeletionMode::Contents, std::move(cancelled));
}

DeleteResult<DeletionOutcome> require_directory_for_empty_removal(DeletionTarget target) {
    const FileInformation& m = target.metadata();
    if (!is_regular_directory(m.attributes, m.reparse_tag)) return refuse("only a regular directory can be removed as empty");
    return delete_staged(std::move(target), DeletionMode::EmptyDirectory);
}

DeleteResult<void> check_scanned_file(const DeletionTarget& target, const ScannedFileDeletion& request) {
    const FileInformation& m = target.metadata();
    if ((m.attributes & (refused_attribute_mask | attr::directory)) != 0 || is_link(m.attributes, m.reparse_tag))
        return refuse("only regular files can be permanently deleted");
    // The size and time say whether the file was written; the identity and change time whether it
    // is still the file that was scanned, also after an overwrite that put its time back (and also
    // when another name of it went meanwhile, which moves its change time as well: only a removal
    // the caller made itself, whose surviving identity it expects, is told apart). A time the scan
    // could not give in milliseconds since 1970 (before 1970) is absent on both sides.
    if (m.size != request.expected_bytes || meta::modified_at_ms(m.entry_metadata()) != request.expected_modified_at_ms ||
        !request.expected_identity || !request.expected_identity->still_as_scanned(scanned_identity_of(m))) {
        PermanentDeleteError error = with_message(std::string(scanned_file_changed_message));
        error.reason = CoreErrorReason::ItemChanged;
        return std::unexpected(std::move(error));
    }
    return {};
}

namespace {

// The item as the machine names the folder it lies in, where that folder, or one above it, is a
// folder the current deletion guard knows reached under another name (a second drive letter, a
// link, a bind mount): a system folder is judged by what it is, not by the name that reached it.
std::optional<WindowsPath> named_as(FileSystem& files, const WindowsPath& canonical) {
    const DeletionGuard* guard = DeletionGuardScope::current();
    auto parent = canonical.parent();
    auto name = canonical.file_name();
    if (!guard || !parent || !name) return std::nullopt;
    auto named = guard->named_path(files, *parent);
    if (!named) return std::nullopt;
    return named->join(WindowsPath(std::string(*name)));
}

}  // namespace

DeleteResult<ScannedFileRemoval> delete_scanned_file(const filesystem::FilesystemPort& platform, FileSystem& files,
                                                     const ScannedFileDeletion& request) {
    const WindowsPath path(request.path);
    auto target = open_target(files, path);
    if (!target) return std::unexpected(std::move(target.error()));
    if (auto checked = check_scanned_file(*target, request); !checked) return std::unexpected(std::move(checked.error()));

    // Checked by the opened file's own path as the system names it through its handle: a trailing
    // dot or space never leads the checks to a namesake, and whatever the path leads to by the
    // time it is staged must still be this file (its identity is compared after the move).
    const WindowsPath& canonical = target->final_path();
    const auto named = named_as(files, canonical);
    for (const WindowsPath* name : {&canonical, named ? &*named : nullptr}) {
        if (!name) continue;
        if (platform.is_protected_system_name(*name, platform.system_drive_root(), SystemProtectionLevel::Standard))
            return refuse_protected("Quillfern cannot process a protected system or application file");
        if (is_guarded_path(platform, *name)) return refuse_protected(std::string(guarded_folder_message));
    }

    ScannedFileRemoval removal;
    removal.canonical_path = canonical;
    removal.logical_bytes = target->metadata().size;
    removal.allocated_bytes = platform.allocated_size(removal.canonical_path, target->metadata().entry_metadata());
    // A file with other names outlives this one: a handle of our own on it reads its change time
    // once this name is gone.
    std::optional<filesystem::FileHandle> survivor;
    if (target->metadata().number_of_links > 1) {
        if (auto handle = files.create_file(target->path(), attributes_only())) {
            auto information = files.file_information(*handle);
            if (information && PhysicalIdentity{information->volume_serial, information->file_index} == target->identity())
                survivor = std::move(*handle);
        }
    }
    auto deleted = require_file_or_directory(std::move(*target));
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    removal.released_bytes = deleted->progress.released_bytes;
    removal.released_bytes_estimated = deleted->progress.released_bytes_estimated;
    if (survivor) {
        if (auto information = files.file_information(*survivor); information && information->number_of_links > 0)
            removal.surviving = scanned_identity_of(*information);
    }
    return removal;
}

namespace {

// The opened item is the one the analysis listed: the same item of the same last-write time and,
// for a file, the same size.
bool matches_listing(const FileInformation& opened, const index::ListedIdentity& listed, bool is_directory) {
    if (opened.volume_serial != listed.volume_serial || opened.file_index != listed.file_index) return false;
    // A folder's last-write time moves when an entry is added, removed or renamed in it.
    if (opened.last_write_time != listed.last_write_time) return false;
    return is_directory || opened.size == listed.size;
}

}  // namespace

DeleteResult<AnalysisEntryRemoval> delete_analysis_entry(const filesystem::FilesystemPort& platform, FileSystem& files,
                                                         const AnalysisEntryDeletion& request, CancellationCheck cancelled) {
    constexpr std::string_view not_a_child = "only direct children of the current analysis directory can be processed";
    auto directory = meta::access_validated_path(files, request.analysed_directory);
    if (!directory) return refuse(access_failure_message("failed to access the current analysis directory: ", directory.error()));
    auto selected_parent = request.selected_path.parent();
    if (!selected_parent || !filesystem::path_identity::paths_equal(*selected_parent, request.analysed_directory))
        return refuse(std::string(not_a_child));
    const std::string name =
        !request.listed_name.empty() ? request.listed_name : std::string(request.selected_path.file_name().value_or(""));
    if (name.empty()) return refuse(std::string(not_a_child));
    // The item is reached as the canonical analysed folder and the name exactly as listed.
    const WindowsPath exact = directory->join(WindowsPath(name));
    if (auto valid = meta::validate_path_metadata(files, exact); !valid) return refuse(valid.error().message);
    auto target = open_target(files, exact);
    if (!target) return std::unexpected(std::move(target.error()));
    auto canonical = meta::access_validated_path(files, exact);
    if (!canonical) return refuse(access_failure_message("failed to access the requested item: ", canonical.error()));

    auto parent = canonical->parent();
    if (!parent || !filesystem::path_identity::paths_equal(*parent, *directory)) return refuse(std::string(not_a_child));
    if (target->metadata().is_directory() != request.is_directory) return refuse("the item type changed after scanning");
    if (request.listed_identity && !matches_listing(target->metadata(), *request.listed_identity, request.is_directory)) {
        PermanentDeleteError error = with_message(std::string(changed_since_analysis_message));
        error.reason = CoreErrorReason::ItemChanged;
        return std::unexpected(std::move(error));
    }

    const WindowsPath system_root = platform.system_drive_root();
    const auto named = named_as(files, *canonical);
    if (platform.is_protected_system_name(*canonical, system_root, SystemProtectionLevel::Essential) ||
        (named && (platform.is_protected_system_name(*named, system_root, SystemProtectionLevel::Essential) ||
                   is_guarded_path(platform, *named))))
        return refuse_protected("Quillfern cannot process a protected system or application item");
    // A folder that holds a protected location is protected as a whole: deleting it would delete
    // what the protection keeps.
    if (target->metadata().is_directory() &&
        protected_location_at_or_below(platform, files, *canonical, system_root, SystemProtectionLevel::Essential))
        return refuse_protected("Quillfern cannot process a protected system or application item");
    if (is_guarded_path(platform, *canonical)) return refuse_protected(std::string(guarded_folder_message));

    auto again = meta::access_validated_path(files, exact);
    if (!again) return refuse(access_failure_message({}, again.error()));
    if (*again != *canonical) return refuse("the item changed during safety validation");

    auto deleted = require_file_or_directory(std::move(*target), std::move(cancelled));
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return AnalysisEntryRemoval{std::move(*canonical), request.selected_path, request.allocated_bytes, request.file_count,
                                request.logical_bytes, deleted->progress.released_bytes,
                                deleted->progress.affected_item_count, deleted->freed_allocation,
                                deleted->progress.released_bytes_estimated};
}

bool is_guarded_path(const filesystem::FilesystemPort& platform, const WindowsPath& path) {
    if (const DeletionGuard* guard = DeletionGuardScope::current()) return guard->guards_path(path);
    return DeletionGuard::by_path(DeletionGuard::folders_of(platform)).guards_path(path);
}

bool protected_location_at_or_below(const filesystem::FilesystemPort& platform, FileSystem& files, const WindowsPath& directory,
                                    const WindowsPath& scan_root, SystemProtectionLevel level) {
    if (platform.is_protected_system_name(directory, scan_root, level)) return true;
    return protected_below(files, platform, directory, normal_component_count(directory), scan_root, level);
}

}  // namespace quillfern::core::storage::permanent_delete
