/*
 * Works out how many bytes a deletion gives back, and which of a file's several names is credited
 * with them. The measuring functions first find what the file occupies, then subtract the extents
 * other files reference, keeping the first figure when a later question fails. RemovedNames
 * credits names after their removal, while OfferedNames and SharedOfferedNames make the matching
 * credit beforehand by counting the names met. In the last two, every count hangs on the link
 * count and index that names_of supplies.
 */
#include "core/storage/released_space.hpp"

#include <algorithm>
#include <optional>

namespace quillfern::core::storage::permanent_delete {

namespace attr = filesystem::file_attribute;

namespace {

bool may_occupy_less(std::uint32_t attributes, std::uint64_t size, std::uint64_t allocation_size) {
    return (attributes & (attr::sparse_file | attr::compressed)) != 0 || allocation_size < size;
}

// occupied_bytes, and whether it stands in for a figure that could not be asked.
Releasable measured_occupied(filesystem::FileSystem& files, const filesystem::WindowsPath& path, std::uint32_t attributes,
                             std::uint64_t size, std::uint64_t allocation_size) {
    // The plain case needs no query and leaves out the slack of the last cluster: an ordinary file
    // of 5000 bytes with 8192 allocated gives 5000.
    if (!may_occupy_less(attributes, size, allocation_size)) return {size, false};
    auto occupied = files.compressed_file_size(path);
    // The cap matters when the reported figure is rounded up: 4096 reported for a length of 1000
    // gives 1000.
    return occupied ? Releasable{std::min(*occupied, size), false} : Releasable{size, true};
}

}  // namespace

bool may_occupy_less(const filesystem::FileInformation& information) {
    return may_occupy_less(information.attributes, information.size, information.allocation_size);
}

std::uint64_t occupied_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& path, std::uint32_t attributes,
                             std::uint64_t size, std::uint64_t allocation_size) {
    return measured_occupied(files, path, attributes, size, allocation_size).bytes;
}

std::uint64_t occupied_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                             const filesystem::FileInformation& information) {
    return occupied_bytes(files, path, information.attributes, information.size, information.allocation_size);
}

std::uint64_t listed_occupied_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& directory,
                                    const filesystem::FindData& entry) {
    const std::uint64_t allocation = entry.allocation_size.value_or(entry.size);
    // Same test as may_occupy_less, made before the path is joined, so a plain entry costs neither
    // a path nor a query.
    if ((entry.attributes & (attr::sparse_file | attr::compressed)) == 0 && allocation >= entry.size) return entry.size;
    return occupied_bytes(files, directory.join(filesystem::WindowsPath(entry.name)), entry.attributes, entry.size, allocation);
}

namespace {

// The bytes of the file's extents that another file references too, from the extents the open
// file reports (0 when they cannot be read), and whether any of its extents is stored encoded.
struct SharedExtents {
    std::uint64_t bytes = 0;
    bool encoded = false;
};

SharedExtents shared_bytes(filesystem::FileSystem& files, const filesystem::FileHandle& file, std::uint64_t size) {
    auto extents = files.retrieval_pointers_and_refcount(file);
    if (!extents) return {};
    SharedExtents shared;
    for (const auto& extent : *extents) {
        // An extent starting at or past the length adds nothing, and skipping it keeps the
        // unsigned subtraction below from wrapping.
        if (extent.file_offset >= size) continue;
        // Noted before the reference count is tested, so an encoded extent that nothing shares
        // still makes the figure an estimate.
        shared.encoded = shared.encoded || extent.encoded;
        if (extent.reference_count <= 1) continue;
        // Only the part inside the length counts: with a size of 10000, a shared extent at 8192 of
        // length 4096 adds 1808.
        shared.bytes += std::min(extent.length, size - extent.file_offset);
    }
    return shared;
}

bool counts_block_references(filesystem::FileSystem& files, const filesystem::FileHandle& handle) {
    auto flags = files.volume_flags(handle);
    // Flags that cannot be read count as no support, so callers keep the occupied figure and read
    // no extents.
    return flags && (*flags & filesystem::file_system_flag::supports_block_refcounting) != 0;
}

// `occupied` less what the opened file shares, when the opened file is the one measured; an
// estimate also when a part of it is stored encoded.
Releasable less_shared(filesystem::FileSystem& files, const filesystem::FileHandle& file, std::uint32_t volume_serial,
                       std::uint64_t file_index, std::uint64_t size, Releasable occupied) {
    auto opened = files.file_information(file);
    // The path may lead to another file by now; subtracting that file's shared extents would give
    // a wrong figure for the one measured.
    if (!opened || opened->volume_serial != volume_serial || opened->file_index != file_index || opened->is_directory() ||
        opened->is_reparse_point())
        return occupied;
    const SharedExtents shared = shared_bytes(files, file, size);
    // The inner minimum stops the unsigned result from wrapping: 4096 occupied with 8192 shared
    // gives 0. Doubt from either stage is carried into the result.
    return {occupied.bytes - std::min(occupied.bytes, shared.bytes), occupied.estimated || shared.encoded};
}

}  // namespace

Releasable releasable_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                            const filesystem::FileInformation& information) {
    const Releasable occupied = measured_occupied(files, path, information.attributes, information.size, information.allocation_size);
    // With nothing to subtract from, or no plain file to ask about, the file is not opened at all.
    if (occupied.bytes == 0 || information.is_directory() || information.is_reparse_point()) return occupied;
    auto file = files.create_file(path, filesystem::OpenRequest::entry_itself());
    if (!file || !counts_block_references(files, *file)) return occupied;
    return less_shared(files, *file, information.volume_serial, information.file_index, information.size, occupied);
}

Releasable releasable_bytes(filesystem::FileSystem& files, const filesystem::FileHandle& file, const filesystem::FileInformation& information) {
    // Follows the same steps as measured_occupied, but through the handle: the length stands
    // unless the file may occupy less.
    Releasable occupied{information.size, false};
    if (may_occupy_less(information)) {
        auto measured = files.compressed_file_size_of(file);
        occupied = measured ? Releasable{std::min(*measured, information.size), false} : Releasable{information.size, true};
    }
    if (occupied.bytes == 0 || information.is_directory() || information.is_reparse_point() || !counts_block_references(files, file))
        return occupied;
    return less_shared(files, file, information.volume_serial, information.file_index, information.size, occupied);
}

Releasable listed_releasable_bytes(filesystem::FileSystem& files, const filesystem::FileHandle& listing,
                                   const filesystem::WindowsPath& directory, const filesystem::FindData& entry) {
    const std::uint64_t allocation = entry.allocation_size.value_or(entry.size);
    // The listing tells what most files occupy; only one that may occupy less is asked by path.
    const Releasable occupied = !may_occupy_less(entry.attributes, entry.size, allocation)
                                    ? Releasable{entry.size, false}
                                    : measured_occupied(files, directory.join(filesystem::WindowsPath(entry.name)),
                                                        entry.attributes, entry.size, allocation);
    // Asking the volume through the listing first means that files on a volume without block
    // references are never opened one by one.
    if (occupied.bytes == 0 || !counts_block_references(files, listing)) return occupied;
    auto file = files.create_file_at(listing, entry.name, filesystem::OpenRequest::entry_itself());
    if (!file) return occupied;
    auto opened = files.file_information(*file);
    // An entry listed with index 0 has no index to compare, so only its size is matched.
    if (!opened || opened->size != entry.size || (entry.file_index != 0 && opened->file_index != entry.file_index)) return occupied;
    // The identity passed was read from this same handle, so the tie between entry and file rests
    // on the checks above.
    return less_shared(files, *file, opened->volume_serial, opened->file_index, entry.size, occupied);
}

Releasable freed_by_removal(const filesystem::FileInformation& before_removal, Releasable occupied) {
    // The count was read before the removal, so 2 means that one name is still there.
    if (before_removal.number_of_links > 1) return {};
    return {std::min(occupied.bytes, before_removal.size), occupied.estimated};
}

Releasable RemovedNames::freed(const filesystem::FileInformation& before_removal, Releasable occupied) {
    // Names removed one after another end with a read of 1, which is credited here without
    // consulting the tally.
    if (before_removal.number_of_links <= 1) return freed_by_removal(before_removal, occupied);
    const std::scoped_lock lock(mutex_);
    Tally& tally = files_[{before_removal.volume_serial, before_removal.file_index}];
    tally.removed += 1;
    tally.most_links = std::max(tally.most_links, before_removal.number_of_links);
    // Two threads that both read 2 links: the first brings the tally to 1 of 2 and gets nothing,
    // the second reaches 2 and gets the bytes. Later calls for that file get nothing.
    if (tally.freed || tally.removed < tally.most_links) return {};
    tally.freed = true;
    return {std::min(occupied.bytes, before_removal.size), occupied.estimated};
}

namespace {

struct Names {
    std::uint32_t links = 0;
    std::uint64_t index = 0;
};

// How many names the listed file has and its index, asked where the listing does not tell; none
// when it is gone or unreadable (the deletion will tell).
std::optional<Names> names_of(filesystem::FileSystem& files, const filesystem::WindowsPath& directory, const filesystem::FindData& entry) {
    Names names{entry.number_of_links.value_or(0), entry.file_index};
    // A link count of 0 stands for unknown. The index matters only for a file with several names,
    // where it is the key of the count, so one name with index 0 needs no lookup.
    if (names.links == 0 || (names.links > 1 && names.index == 0)) {
        auto information = filesystem::link_metadata(files, directory.join(filesystem::WindowsPath(entry.name)));
        if (!information) return std::nullopt;
        names = {information->number_of_links, information->file_index};
    }
    return names;
}

std::string name_text(const filesystem::WindowsPath& directory, const filesystem::FindData& entry) {
    return directory.join(filesystem::WindowsPath(entry.name)).text();
}

}  // namespace

std::uint64_t OfferedNames::offered(filesystem::FileSystem& files, const filesystem::WindowsPath& directory,
                                    const filesystem::FindData& entry, std::uint64_t bytes) {
    const auto names = names_of(files, directory, entry);
    // A file whose facts cannot be read is offered in full, like one with a single name.
    if (!names || names->links <= 1) return bytes;
    std::uint32_t& met = met_[names->index];
    met += 1;
    // For three links the calls give 0, 0, then the bytes. Each name must be passed once, since a
    // repeat counts as another name.
    return met == names->links ? bytes : 0;
}

std::uint64_t SharedOfferedNames::offered(std::uint32_t volume_serial, filesystem::FileSystem& files,
                                          const filesystem::WindowsPath& directory, const filesystem::FindData& entry,
                                          std::uint64_t bytes) {
    const auto names = names_of(files, directory, entry);
    if (!names || names->links <= 1) return bytes;
    // Taken only after names_of, so one walk's file queries do not hold up the others.
    const std::scoped_lock lock(mutex_);
    Met& met = files_[{volume_serial, names->index}];
    met.names += 1;
    if (met.names != names->links) return 0;
    // Remembers which name got the bytes, so that offered_again can give them to that name alone.
    met.offered_at = name_text(directory, entry);
    return bytes;
}

std::uint64_t SharedOfferedNames::offered_again(std::uint32_t volume_serial, filesystem::FileSystem& files,
                                                const filesystem::WindowsPath& directory, const filesystem::FindData& entry,
                                                std::uint64_t bytes) {
    const auto names = names_of(files, directory, entry);
    if (!names || names->links <= 1) return bytes;
    const std::scoped_lock lock(mutex_);
    // Uses find rather than the subscript, so a second look neither adds a record nor moves the
    // count.
    auto found = files_.find({volume_serial, names->index});
    return found != files_.end() && found->second.offered_at == name_text(directory, entry) ? bytes : 0;
}

}  // namespace quillfern::core::storage::permanent_delete
