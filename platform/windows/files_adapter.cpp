/*
 * Connects the file-system port to the functions of the Windows layer. Most calls pass straight
 * through; the volume queries also turn a plain-text failure into a PlatformError. The folder
 * guards do more work: the system's named places and the application's own folders are gathered
 * here, each in up to two spellings. The application's folders come from the stored callback and
 * are fetched anew on each request, so no list is kept that could go stale.
 */
#include "platform/windows/files_adapter.hpp"

#include "platform/win32/machine.hpp"
#include "platform/windows/directories.hpp"
#include "platform/windows/file_layout_ranges.hpp"
#include "platform/windows/native_io.hpp"
#include "platform/windows/path_identity.hpp"
#include "platform/windows/volumes.hpp"

namespace quillfern::platform::windows {

using core::filesystem::AllocatedRangeState;
using core::filesystem::EntryMetadata;
using core::filesystem::FileHandle;
using core::filesystem::KnownFolders;
using core::filesystem::LocalVolume;
using core::filesystem::SystemProtectionLevel;
using core::filesystem::WindowsPath;
using core::shared::PlatformError;
using core::shared::PlatformErrorKind;
using core::shared::PlatformResult;

namespace {

// A failure the Windows function reported as plain text.
PlatformError files_failure(std::string message) { return PlatformError::make(PlatformErrorKind::OperationFailed, std::move(message)); }

// Each absolute folder as written and, where it exists, as the system resolves it (through
// links), so that neither spelling escapes a comparison.
std::vector<WindowsPath> with_canonical_forms(std::vector<WindowsPath> named) {
    // The result can hold up to twice as many paths as came in, and a folder whose two spellings
    // agree appears twice. Callers may rely on membership, not on the count or on unique entries.
    std::vector<WindowsPath> folders;
    auto files = win32::files();
    for (auto& path : named) {
        // A relative path is dropped, since what it names would depend on the current directory.
        if (!path.is_absolute()) continue;
        // Resolving comes before the move below, which empties `path`. A failure here is not
        // reported: a folder that can't be resolved, for instance because it does not exist yet,
        // stays in the list as written.
        if (auto canonical = core::filesystem::canonical_path(*files, path)) folders.push_back(std::move(*canonical));
        folders.push_back(std::move(path));
    }
    return folders;
}

}  // namespace

WindowsFilesAdapter::WindowsPath WindowsFilesAdapter::system_drive_root() const { return directories::system_drive_root(); }

PlatformResult<LocalVolume> WindowsFilesAdapter::system_volume() const {
    auto volume = volumes::describe_volume(directories::system_drive_root());
    if (!volume) return std::unexpected(files_failure(std::move(volume.error())));
    return std::move(*volume);
}

PlatformResult<std::vector<LocalVolume>> WindowsFilesAdapter::list_local_volumes() const {
    auto listed = volumes::list_local_volumes();
    if (!listed) return std::unexpected(files_failure(std::move(listed.error())));
    return std::move(*listed);
}

PlatformResult<KnownFolders> WindowsFilesAdapter::known_folders() const { return directories::known_folders(); }

PlatformResult<WindowsFilesAdapter::WindowsPath> WindowsFilesAdapter::resolve_directory_entry(const WindowsPath& path) const {
    return path_identity::resolve_directory_entry(path);
}

std::uint64_t WindowsFilesAdapter::allocated_size(const WindowsPath& path, const EntryMetadata& metadata) const {
    return native_io::compressed_file_size(path, metadata);
}

bool WindowsFilesAdapter::is_protected_system_name(const WindowsPath& path, const WindowsPath& scan_root,
                                                   SystemProtectionLevel level) const {
    return directories::is_protected_system_name(path, scan_root, level);
}

PlatformResult<AllocatedRangeState> WindowsFilesAdapter::query_allocated_ranges(const FileHandle& file, std::int64_t length) const {
    return file_layout::query_allocated_ranges(file, length);
}

PlatformResult<void> WindowsFilesAdapter::validate_cleanup_root(const WindowsPath& root) const {
    return directories::validate_cleanup_root(root);
}

PlatformResult<void> WindowsFilesAdapter::validate_whole_root_target(const WindowsPath& root) const {
    return directories::validate_whole_root_target(root);
}

std::vector<WindowsFilesAdapter::WindowsPath> WindowsFilesAdapter::guarded_folders() const {
    // The places of the system, the profile and its application data, as the keeper names them.
    namespace place = core::filesystem::place;
    // A mask of kinds: one shared bit is enough to select a place, so a place marked both as a
    // profile and as some other kind is kept, while one with none of these four bits is left out.
    constexpr std::uint16_t guarded = place::system_folder | place::program_data | place::profile | place::application_data;
    std::vector<WindowsPath> named;
    for (auto& [path, kind] : directories::named_places())
        if ((kind & guarded) != 0) named.push_back(std::move(path));
    auto folders = with_canonical_forms(std::move(named));
    // These already went through with_canonical_forms in application_folders(), so they are
    // appended after that step instead of being resolved a second time.
    auto own = application_folders();
    folders.insert(folders.end(), std::make_move_iterator(own.begin()), std::make_move_iterator(own.end()));
    return folders;
}

// Runs the application's callback and resolves its folders again on each call, so the answer
// follows folders that have moved, at the cost of file-system queries per path checked.
core::filesystem::PlaceAnswer WindowsFilesAdapter::protected_place(const WindowsPath& path) const {
    return directories::protected_place(path, application_folders());
}

std::vector<WindowsFilesAdapter::WindowsPath> WindowsFilesAdapter::application_folders() const {
    // A default-constructed adapter has no callback, and calling an empty std::function throws;
    // such an adapter reports no folders of its own.
    if (!application_folders_) return {};
    return with_canonical_forms(application_folders_());
}

}  // namespace quillfern::platform::windows
