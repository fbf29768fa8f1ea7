/*
 * Keeps the process's file-system backend and builds helper operations from its basic calls.
 * file_system returns the installed backend; when there is none it asks the registered loader, and
 * failing that installs a fallback whose calls all fail. A loader therefore has to be registered
 * before the first use, or the fallback stays until install_file_system replaces it. The installed
 * pointer is guarded by installed_mutex, and callers receive a shared_ptr, so a backend replaced
 * meanwhile lives on while they hold it.
 */
#include "core/filesystem/file_system.hpp"

#include "core/filesystem/path_identity.hpp"
#include "core/shared/log.hpp"

#include <atomic>
#include <mutex>

namespace quillfern::core::filesystem {

namespace {

constexpr std::uint32_t not_ready = 21;  // ERROR_NOT_READY

// Stands in until a backend is installed: every call fails, and the first one says why.
class UnavailableFileSystem final : public FileSystem {
public:
    IoResult<FileHandle> create_file(const WindowsPath&, const OpenRequest&) override { return fail(); }
    IoResult<FileHandle> create_file_at(const FileHandle&, std::string_view, const OpenRequest&) override { return fail(); }
    IoResult<FileInformation> file_information(const FileHandle&) override { return fail(); }
    IoResult<WindowsPath> final_path_name(const FileHandle&) override { return fail(); }
    IoResult<ReparseTarget> reparse_target(const FileHandle&) override { return fail(); }
    IoResult<std::vector<FindData>> list_directory(const FileHandle&) override { return fail(); }
    IoResult<std::vector<FindData>> list_directory_batch(const FileHandle&, std::size_t) override { return fail(); }
    IoResult<std::uint64_t> unlisted_entry_count(const FileHandle&) override { return fail(); }
    IoResult<std::vector<FileInformation>> unlisted_entry_files(const FileHandle&) override { return fail(); }
    IoResult<FindData> find_first_file(const WindowsPath&) override { return fail(); }
    IoResult<std::size_t> read_file(const FileHandle&, std::span<std::byte>) override { return fail(); }
    IoResult<std::size_t> read_file_at(const FileHandle&, std::uint64_t, std::span<std::byte>) override { return fail(); }
    IoResult<std::size_t> write_file(const FileHandle&, std::span<const std::byte>) override { return fail(); }
    IoResult<std::uint64_t> compressed_file_size(const WindowsPath&) override { return fail(); }
    IoResult<WindowsPath> current_directory() override { return fail(); }
    IoStatus set_current_directory(const WindowsPath&) override { return fail(); }
    IoStatus create_directory(const WindowsPath&) override { return fail(); }
    IoStatus remove_directory(const WindowsPath&) override { return fail(); }
    IoStatus delete_file(const WindowsPath&) override { return fail(); }
    IoStatus move_file(const WindowsPath&, const WindowsPath&, std::uint32_t) override { return fail(); }
    IoStatus set_file_attributes(const WindowsPath&, std::uint32_t) override { return fail(); }
    IoStatus rename_by_handle(const FileHandle&, const WindowsPath&, bool) override { return fail(); }
    IoStatus delete_by_handle(const FileHandle&) override { return fail(); }

private:
    std::unexpected<IoError> fail() {
        // exchange returns the old value, so when several threads fail at once only one sees false
        // and logs.
        if (!reported_.exchange(true))
            log::error("quillfern_core::filesystem", "file_system_unavailable reason=no_backend_installed");
        return win32_failure(not_ready);
    }
    std::atomic<bool> reported_{false};
};

std::mutex installed_mutex;
std::shared_ptr<FileSystem> installed;
std::atomic<FileSystemLoader> loader{nullptr};

}  // namespace

IoStatus FileSystem::create_directory_at(const FileHandle& directory, std::string_view name) {
    auto folder = final_path_name(directory);
    if (!folder) return std::unexpected(folder.error());
    return create_directory(folder->join(WindowsPath(name)));
}

IoStatus FileSystem::move_file_at(const FileHandle& from, std::string_view from_name, const FileHandle& to, std::string_view to_name) {
    auto source = final_path_name(from);
    if (!source) return std::unexpected(source.error());
    auto target = final_path_name(to);
    if (!target) return std::unexpected(target.error());
    // Both folders are resolved before anything moves, so an error up to here leaves the disk
    // unchanged. Flags of 0 leave out replace_existing, so a target name already taken makes the
    // move fail.
    return move_file(source->join(WindowsPath(from_name)), target->join(WindowsPath(to_name)), 0);
}

// Opens the entry once, then checks and deletes it through that same handle. Deleting by path
// after the check could hit another entry that had taken the name in between.
IoResult<FileInformation> FileSystem::delete_file_at(const FileHandle& directory, std::string_view name, const FindData& listed) {
    // Delete access serves delete_by_handle and read_attributes serves the query before it.
    // open_reparse_point opens a link itself and not its target; backup_semantics lets a folder
    // open, so that the directory check below can refuse it.
    const OpenRequest request{access_right::delete_access | access_right::read_attributes, share_mode::all,
                              CreationDisposition::OpenExisting, file_flag::backup_semantics | file_flag::open_reparse_point};
    auto entry = create_file_at(directory, name, request);
    if (!entry) return std::unexpected(entry.error());
    auto information = file_information(*entry);
    if (!information) return std::unexpected(information.error());
    if (information->is_directory()) return win32_failure(5);  // ERROR_ACCESS_DENIED
    // Attributes must match bit for bit: a file listed with 0x20 and since made read-only (0x21)
    // is refused too, although its index is the same.
    if (information->file_index != listed.file_index || information->attributes != listed.attributes)
        return win32_failure(2);  // ERROR_FILE_NOT_FOUND: not the entry listed
    if (auto deleted = delete_by_handle(*entry); !deleted) return std::unexpected(deleted.error());
    // Read before the deletion, so the link count still includes the removed name: a file with a
    // single name reports 1, not 0.
    return information;
}

const WindowsPath& FileHandle::opened_path() const {
    // A default-constructed or closed handle has no state, so a shared empty path gives the
    // reference something lasting to name. For an open handle the path lives in its state, and the
    // reference must not be used after close().
    static const WindowsPath none;
    return state_ ? state_->opened_path : none;
}

std::shared_ptr<FileSystem> file_system() {
    {
        std::lock_guard lock(installed_mutex);
        if (installed) return installed;
    }
    // The loader may install its backend itself, so it runs without the lock.
    std::shared_ptr<FileSystem> loaded;
    if (FileSystemLoader load = loader.load()) loaded = load();
    std::lock_guard lock(installed_mutex);
    // The lock was released while loading, so two threads may both have run the loader, or the
    // loader may have installed a backend itself. Whatever is installed by now wins and the loaded
    // one is dropped. Once the fallback is installed, later calls return it without asking the
    // loader again.
    if (!installed) installed = loaded ? std::move(loaded) : std::make_shared<UnavailableFileSystem>();
    return installed;
}

void set_file_system_loader(FileSystemLoader next) { loader.store(next); }

std::shared_ptr<FileSystem> install_file_system(std::shared_ptr<FileSystem> next) {
    std::lock_guard lock(installed_mutex);
    // After the swap next holds the previous backend, which the caller can keep to restore later.
    // Installing null makes the next file_system call ask the loader again.
    std::swap(installed, next);
    return next;
}

FindData find_data_of(std::string name, const FileInformation& info) {
    FindData data;
    data.name = std::move(name);
    data.attributes = info.attributes;
    data.reparse_tag = info.reparse_tag;
    data.creation_time = info.creation_time;
    data.last_access_time = info.last_access_time;
    data.last_write_time = info.last_write_time;
    data.size = info.size;
    // A plain file (0x20) keeps its allocation, while a junction (0x410) gets 0. That 0 is a known
    // figure, unlike an empty optional, which means the size was not reported.
    const bool has_data = (info.attributes & (file_attribute::directory | file_attribute::reparse_point)) == 0;
    data.allocation_size = has_data ? info.allocation_size : 0;
    data.file_index = info.file_index;
    data.number_of_links = info.number_of_links;
    return data;
}

IoResult<FileInformation> link_metadata(FileSystem& files, const WindowsPath& path) {
    auto handle = files.create_file(path, OpenRequest::entry_itself());
    if (!handle) {
        // Only a sharing violation has a second way, because find_first_file reads the directory
        // record without opening the entry. Other errors go back as they are.
        if (handle.error().windows_code != shared::win32_error::sharing_violation) return std::unexpected(handle.error());
        auto found = files.find_first_file(path);
        if (!found) return std::unexpected(found.error());
        // Fields not copied from the record keep their defaults, such as volume serial 0 and link
        // count 1.
        FileInformation info;
        info.attributes = found->attributes;
        info.reparse_tag = found->reparse_tag;
        info.creation_time = found->creation_time;
        info.last_access_time = found->last_access_time;
        info.last_write_time = found->last_write_time;
        info.size = found->size;
        info.file_index = found->file_index;
        return info;
    }
    return files.file_information(*handle);
}

IoResult<FileInformation> link_metadata_at(FileSystem& files, const FileHandle& directory, std::string_view name,
                                           const WindowsPath& path) {
    auto handle = files.create_file_at(directory, name, OpenRequest::entry_itself());
    if (handle) return files.file_information(*handle);
    if (handle.error().windows_code != shared::win32_error::sharing_violation) return std::unexpected(handle.error());
    // link_metadata tries the open again by path before it turns to the directory record, so an
    // entry released in the meantime still gives its full information.
    return link_metadata(files, path);
}

IoResult<WindowsPath> canonical_path(FileSystem& files, const WindowsPath& path) {
    auto handle = files.create_file(path, OpenRequest::following_links());
    if (!handle) return std::unexpected(handle.error());
    // The name comes from an open handle, so a path that leads nowhere yields the error of the
    // open. The result keeps the form the backend gives, whereas reach_folder converts it for
    // display.
    return files.final_path_name(*handle);
}

std::optional<ReachedFolder> reach_folder(FileSystem& files, const WindowsPath& path) {
    auto handle = files.create_file(path, OpenRequest::following_links());
    if (!handle) return std::nullopt;
    auto information = files.file_information(*handle);
    if (!information || !information->is_directory()) return std::nullopt;
    auto final_path = files.final_path_name(*handle);
    // Identity and final path come from one handle and so describe the same folder. When only the
    // final path cannot be read, the path as given is used, which may still run through a link.
    return ReachedFolder{{information->volume_serial, information->file_index},
                         final_path ? WindowsPath(path_identity::display_path(*final_path)) : path};
}

IoResult<std::vector<FindData>> list_directory(FileSystem& files, const WindowsPath& directory) {
    // Listing needs read access, unlike the metadata helpers above, which open with no rights.
    auto handle = files.create_file(directory, OpenRequest::read_data());
    if (!handle) return std::unexpected(handle.error());
    return files.list_directory(*handle);
}

IoResult<WindowsPath> absolute_path(FileSystem& files, const WindowsPath& path) {
    // An absolute path comes back as it was given, without a query for the current directory, so a
    // failure of that query affects relative paths only.
    if (path.is_absolute()) return path;
    auto cwd = files.current_directory();
    if (!cwd) return std::unexpected(cwd.error());
    return absolute_against(path, *cwd);
}

}  // namespace quillfern::core::filesystem
