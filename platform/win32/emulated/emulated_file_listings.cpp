#include "platform/win32/emulated/emulated_file_internals.hpp"

#include "core/filesystem/metadata.hpp"
#include "core/shared/log.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>
#include <utility>
#include <span>

namespace quillfern::platform::win32::emulated {

using namespace files_detail;
namespace attr = core::filesystem::file_attribute;
namespace tag = core::filesystem::reparse_tag;

namespace {

constexpr std::string_view listings_log_target = "quillfern_platform::win32::emulated::files";

}  // namespace

namespace {

// What entry_information says of each of the names of a listing, from one look at each (those
// removed meanwhile left out); `use(name, information)` takes them in order.
template <typename Use>
void look_at_entries(const MachineState& state, const EmulatedHandle& h, std::uint64_t dev, std::span<const std::string> names,
                     Use use) {
    const MachineState::Volume drive_volume = state.volume_of(*h.drive, state.root_device(*h.drive));
    for (const auto& name : names) {
        auto child = host_stat(h.fd.get(), name, false);
        if (!child) continue;  // removed since the listing
        bool to_directory = child->is_link() && link_leads_to_directory(h.fd.get(), name);
        Facts f = facts_of(state, *child, false, dev, to_directory);
        use(name, information_of(*child, f, child->dev == drive_volume.device ? drive_volume : state.volume_of(*h.drive, child->dev)));
    }
}

// The find-data records of the names of a listing.
std::vector<FindData> records_of(const MachineState& state, const EmulatedHandle& h, std::uint64_t dev,
                                 std::span<const std::string> names) {
    std::vector<FindData> entries;
    entries.reserve(names.size());
    look_at_entries(state, h, dev, names,
                    [&](const std::string& name, const FileInformation& info) { entries.push_back(find_data_of(name, info)); });
    return entries;
}

// Every file at or below the host entry `name` of the folder open at `folder` (on device
// `folder_dev`), into `files`: the entry itself when it is a file, and what a folder holds at any
// depth, under every name it holds (none of them is reachable through a listing). Links, special
// files and mount points are neither followed nor entered. An errno when a folder cannot be read.
int collect_files(MachineState& state, const DriveConfig& drive, int folder, const std::string& name, std::uint64_t folder_dev,
                  std::vector<FileInformation>& files) {
    int error = 0;
    auto st = host_stat(folder, name, false, &error);
    if (!st) return error == ENOENT ? 0 : error;  // removed meanwhile
    if (st->is_regular()) {
        files.push_back(information_of(*st, facts_of(state, *st, false, folder_dev, false), state.volume_of(drive, st->dev)));
        return 0;
    }
    if (!st->is_dir() || is_mount(*st, folder_dev)) return 0;
    UniqueFd below(::openat(folder, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!below.valid()) return errno;
    // The facts of the folder opened, taken through it, before its names are read.
    auto opened = host_stat(below.get(), "", false, &error);
    if (!opened) return error;
    if (is_mount(*opened, folder_dev)) return 0;
    auto names = state.names.names(below.get(), *opened, true);
    if (!names) return names.error();
    std::vector<std::string> every = (*names)->unlisted();
    every.insert(every.end(), (*names)->visible.begin(), (*names)->visible.end());
    for (const auto& child : every) {
        if (int failed = collect_files(state, drive, below.get(), child, opened->dev, files)) return failed;
    }
    return 0;
}

}  // namespace

IoResult<std::shared_ptr<const DirectoryNames>> EmulatedFileSystem::listed_names(const FileHandle& directory,
                                                                                std::string_view operation, HostStat* stat) {
    EmulatedHandle* h = handle_state(directory);
    if (!h) return fail(code::invalid_handle);
    if (auto code = faulted(*state_, operation, directory.opened_path())) return fail(*code);
    // A folder opened readable beneath its drive root: its first listing reads its own descriptor,
    // with the facts taken through it when it was opened (taken before its names are read).
    const bool own_stream = std::exchange(h->unread_stream, false);
    std::optional<HostStat> st = std::exchange(h->opened_stat, std::nullopt);
    if (!st) st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    if (!st->is_dir() || (!h->drive_root && is_mount(*st, h->parent_dev))) return fail(code::directory);
    auto names = state_->names.names(h->fd.get(), *st, own_stream);
    if (!names) return fail_errno(names.error());
    if (stat != nullptr) *stat = *st;
    const DirectoryNames& listing = **names;
    if (listing.skipped() > 0) {
        core::log::info(listings_log_target,
                        "emulated_directory_names_skipped directory={} case_collisions={} invalid_utf8={} unrepresentable={}",
                        fs::metadata::path_log_label(directory.opened_path()), listing.case_collisions,
                        listing.invalid_utf8, listing.unrepresentable);
    }
    return std::move(*names);
}

IoResult<std::vector<FindData>> EmulatedFileSystem::list_directory(const FileHandle& directory) {
    HostStat st;
    auto names = listed_names(directory, "list_directory", &st);
    if (!names) return std::unexpected(names.error());
    EmulatedHandle* h = handle_state(directory);
    h->last_listing = *names;
    return records_of(*state_, *h, st.dev, (*names)->visible);
}

IoResult<std::vector<ListedEntryInformation>> EmulatedFileSystem::list_directory_information(const FileHandle& directory) {
    HostStat st;
    auto names = listed_names(directory, "list_directory", &st);
    if (!names) return std::unexpected(names.error());
    EmulatedHandle* h = handle_state(directory);
    h->last_listing = *names;
    std::vector<ListedEntryInformation> entries;
    entries.reserve((*names)->visible.size());
    look_at_entries(*state_, *h, st.dev, (*names)->visible, [&](const std::string& name, const FileInformation& info) {
        entries.push_back(ListedEntryInformation{find_data_of(name, info), info});
    });
    return entries;
}

IoResult<std::vector<FindData>> EmulatedFileSystem::list_directory_batch(const FileHandle& directory, std::size_t max_entries) {
    EmulatedHandle* h = handle_state(directory);
    if (!h) return fail(code::invalid_handle);
    if (!h->listing) {
        // The first call takes the listing the handle then walks through, as the system's
        // enumeration keeps its place in the directory.
        auto names = listed_names(directory, "list_directory_batch");
        if (!names) return std::unexpected(names.error());
        h->listing = std::move(*names);
        h->last_listing = h->listing;
        h->listed = 0;
    } else if (auto code = faulted(*state_, "list_directory_batch", directory.opened_path())) {
        return fail(*code);
    }
    auto st = host_stat(h->fd.get(), "", false);
    if (!st) return fail(code::invalid_handle);
    std::span<const std::string> rest = std::span(h->listing->visible).subspan(h->listed);
    rest = rest.first(std::min(rest.size(), std::max<std::size_t>(max_entries, 1)));
    h->listed += rest.size();
    return records_of(*state_, *h, st->dev, rest);
}

IoResult<std::uint64_t> EmulatedFileSystem::unlisted_entry_count(const FileHandle& directory) {
    EmulatedHandle* h = handle_state(directory);
    if (h != nullptr && h->last_listing) {
        // The names the handle's last listing read: the count belongs to that listing.
        if (auto code = faulted(*state_, "unlisted_entry_count", directory.opened_path())) return fail(*code);
        return static_cast<std::uint64_t>(h->last_listing->skipped());
    }
    auto names = listed_names(directory, "unlisted_entry_count");
    if (!names) return std::unexpected(names.error());
    return static_cast<std::uint64_t>((*names)->skipped());
}

IoResult<std::vector<FileInformation>> EmulatedFileSystem::unlisted_entry_files(const FileHandle& directory) {
    EmulatedHandle* h = handle_state(directory);
    if (!h) return fail(code::invalid_handle);
    std::shared_ptr<const DirectoryNames> names = h->last_listing;
    HostStat st;
    if (names) {
        // The names the handle's last listing read: the entries belong to that listing.
        if (auto code = faulted(*state_, "unlisted_entry_files", directory.opened_path())) return fail(*code);
        auto now = host_stat(h->fd.get(), "", false);
        if (!now) return fail(code::invalid_handle);
        st = *now;
    } else {
        auto listed = listed_names(directory, "unlisted_entry_files", &st);
        if (!listed) return std::unexpected(listed.error());
        names = std::move(*listed);
    }
    std::vector<FileInformation> files;
    for (const auto& name : names->unlisted()) {
        if (int failed = collect_files(*state_, *h->drive, h->fd.get(), name, st.dev, files)) return fail_errno(failed);
    }
    return files;
}

IoResult<FindData> EmulatedFileSystem::find_first_file(const WindowsPath& path) {
    auto full = absolute(path);
    if (!full) return std::unexpected(full.error());
    if (auto code = faulted(*state_, "find_first_file", *full)) return fail(*code);
    auto located = locate(*full, false);
    if (!located) return std::unexpected(located.error());
    if (located->is_root()) return fail(code::file_not_found);
    const HostStat& st = *located->stat;
    bool to_directory = st.is_link() && link_leads_to_directory(located->directory.get(), located->name);
    Facts f = facts_of(*state_, st, false, located->parent_dev, to_directory);
    return find_data_of(located->name, information_of(st, f, state_->volume_of(*located->drive, st.dev)));
}

}  // namespace quillfern::platform::win32::emulated
