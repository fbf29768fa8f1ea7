/*
 * Lists directories in two styles, a name search that hands out one entry per call and a bulk
 * query that packs records into a caller's buffer. Both build on a snapshot in NTFS order, made by
 * listing_of and kept in a Listing with a cursor that survives between calls; a search for a plain
 * name skips the snapshot and looks up that one entry. A search takes its snapshot when it starts,
 * while an opened listing takes it at the first query and again whenever a restart is asked for.
 * Changes made to the directory in between therefore don't show up in entries still to be handed
 * out.
 */
#include "platform/win32/emulated/emulated_directory_query.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/emulated/failure.hpp"
#include "platform/win32/file_id_both_dir_info.hpp"

#include <algorithm>

namespace quillfern::platform::win32::emulated {

namespace fs = core::filesystem;
namespace unicode = core::shared::unicode;
namespace record = file_id_both_dir_info;

namespace {

namespace code = core::shared::win32_error;

// The fields only an open of the entry tells: allocation size and change time.
struct ExtraFacts {
    std::uint64_t allocation_size = 0;
    std::uint64_t change_time = 0;
};

// A listing taken when the search or the first query starts, handed out entry by entry.
class Listing final : public ListingState {
public:
    // Path the listing was started with; it decides whether dot entries are added and is the text
    // given to the fault check of a continued search.
    WindowsPath directory;
    std::vector<FindData> entries;
    std::vector<std::optional<ExtraFacts>> facts;  // beside `entries`, where the listing told them
    // Index of the entry to hand out next, shared by `entries` and `facts`, so the two vectors
    // have to stay in step.
    std::size_t next = 0;
    // Tells a listing not yet read from one that was read and turned out empty; both have no
    // entries.
    bool taken = false;

    // Facts of the entry at `next`, so call it before the cursor moves. A name search never fills
    // `facts`, and the size check then yields none.
    std::optional<ExtraFacts> known_facts() const { return next < facts.size() ? facts[next] : std::nullopt; }
};

bool is_dot_entry(std::string_view name) { return name == "." || name == ".."; }

// NTFS keeps a directory's names ordered by their upper-cased UTF-16 form. An ASCII name's key
// is its bytes with a-z upper-cased, widened (the same units the general path builds).
std::u16string collation_key(std::string_view name) {
    std::u16string key;
    key.reserve(name.size());
    for (unsigned char c : name) {
        // One byte outside ASCII drops the partial key and folds the whole name through the
        // Unicode path, since a multi-byte sequence can't be widened byte by byte.
        if (c >= 0x80) return unicode::to_utf16(unicode::name_case_key(name));
        key.push_back(static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c));
    }
    return key;
}

bool is_ascii_name(std::string_view name) {
    return std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Has to fold exactly as collation_key does for ASCII bytes, or names compared on the fly would
// sort differently from names with a stored key.
char16_t ascii_collation_unit(char c) { return static_cast<char16_t>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c); }

// An entry with its place in NTFS order. Only a name with a byte outside ASCII keeps its key:
// an ASCII name's key units are its own bytes upper-cased, compared on the fly.
struct Keyed {
    std::u16string key;  // empty for an ASCII name
    FindData entry;
    std::optional<ExtraFacts> facts;
    bool ascii = true;

    // Length in UTF-16 units. For an ASCII name that equals its byte count, which is why no key is
    // needed.
    std::size_t units() const { return ascii ? entry.name.size() : key.size(); }
    char16_t unit(std::size_t i) const { return ascii ? ascii_collation_unit(entry.name[i]) : key[i]; }
};

Keyed keyed_entry(FindData entry, std::optional<ExtraFacts> facts) {
    // Worked out before `entry` is moved from; the key below is likewise built from the moved-to
    // copy.
    const bool ascii = is_ascii_name(entry.name);
    Keyed keyed{{}, std::move(entry), facts, ascii};
    if (!ascii) keyed.key = collation_key(keyed.entry.name);
    return keyed;
}

// The order of the keys (their UTF-16 units), the names' bytes between equal keys.
bool collates_before(const Keyed& a, const Keyed& b) {
    // Quick path without any key. Letters fold to upper case, so "filea" sorts before "file_": 'A'
    // is 0x41 and '_' is 0x5F.
    if (a.ascii && b.ascii) {
        const std::string& x = a.entry.name;
        const std::string& y = b.entry.name;
        const std::size_t common = std::min(x.size(), y.size());
        for (std::size_t i = 0; i < common; ++i) {
            if (x[i] == y[i]) continue;
            const char16_t p = ascii_collation_unit(x[i]), q = ascii_collation_unit(y[i]);
            if (p != q) return p < q;
        }
        // Here one name is a prefix of the other, or they differ only in case. The shorter goes
        // first; at equal length raw bytes decide, so "A" comes before "a" and the order stays the
        // same from one listing to the next.
        return x.size() != y.size() ? x.size() < y.size() : x < y;
    }
    // At least one name has a stored key; unit() lets an ASCII name take part without building
    // one.
    const std::size_t common = std::min(a.units(), b.units());
    for (std::size_t i = 0; i < common; ++i) {
        const char16_t x = a.unit(i), y = b.unit(i);
        if (x != y) return x < y;
    }
    if (a.units() != b.units()) return a.units() < b.units();
    return a.entry.name < b.entry.name;
}

// The directory's entries in NTFS order, with "." and ".." first below a volume root. Where the
// file system tells each entry's extra facts with its listing, `facts` (when asked for) gets them,
// one per entry (none for "." and "..").
IoResult<std::vector<FindData>> listing_of(FileSystem& files, const FileHandle& directory, const WindowsPath& path,
                                           std::vector<std::optional<ExtraFacts>>* facts = nullptr) {
    std::vector<Keyed> keyed;
    // The richer listing is used only when the caller wants facts and the file system is the
    // emulated one; otherwise the plain listing leaves each entry's facts empty.
    auto* emulated = facts != nullptr ? dynamic_cast<EmulatedFileSystem*>(&files) : nullptr;
    if (emulated != nullptr) {
        auto listed = emulated->list_directory_information(directory);
        if (!listed) return std::unexpected(listed.error());
        keyed.reserve(listed->size());
        for (auto& [entry, info] : *listed)
            keyed.push_back(keyed_entry(std::move(entry), ExtraFacts{info.allocation_size, info.change_time}));
    } else {
        auto listed = files.list_directory(directory);
        if (!listed) return std::unexpected(listed.error());
        keyed.reserve(listed->size());
        for (auto& entry : *listed) keyed.push_back(keyed_entry(std::move(entry), std::nullopt));
    }
    std::sort(keyed.begin(), keyed.end(), collates_before);
    std::vector<FindData> entries;
    entries.reserve(keyed.size() + 2);
    if (facts != nullptr) facts->clear();
    // A volume root has no parent and so gets no dot entries, which means an empty root gives an
    // empty listing.
    if (auto parent = path.parent()) {
        auto itself = files.file_information(directory);
        if (!itself) return std::unexpected(itself.error());
        entries.push_back(find_data_of(".", *itself));
        // The parent's facts through the folder kept when the directory was opened, else by path.
        IoResult<FileInformation> above = fail(code::invalid_parameter);
        // `above` starts out as a failure so that any other file system, or a failed lookup here,
        // falls through to the query by path.
        if (auto* kept = dynamic_cast<EmulatedFileSystem*>(&files)) above = kept->holder_information(directory);
        if (!above) above = fs::link_metadata(files, *parent);
        // If neither way reaches the parent, ".." borrows the directory's own data rather than
        // making the whole listing fail.
        entries.push_back(find_data_of("..", above ? *above : *itself));
        // Two empty slots for "." and ".." keep `facts` index for index with `entries`.
        if (facts != nullptr) facts->resize(2);
    }
    for (auto& item : keyed) {
        entries.push_back(std::move(item.entry));
        if (facts != nullptr) facts->push_back(item.facts);
    }
    return entries;
}

// Stores the low `bytes` bytes of `value`, least significant first: 0x1234 in two bytes becomes
// 0x34, 0x12. There is no bounds check, so the caller must have made sure the field fits.
void put(std::span<std::byte> out, std::size_t offset, std::uint64_t value, std::size_t bytes) {
    for (std::size_t i = 0; i < bytes; ++i) out[offset + i] = static_cast<std::byte>((value >> (8 * i)) & 0xFF);
}

// `known`: what the listing already told of the entry.
ExtraFacts extra_facts(FileSystem& files, const FileHandle& directory, const FindData& entry,
                       const std::optional<ExtraFacts>& known) {
    // Fallback when nothing better is known: the size rounded up to 4096 and the last write time
    // as change time. A size of 5000 gives 8192, and 0 stays 0.
    ExtraFacts facts{(entry.size + 4095) / 4096 * 4096, entry.last_write_time};
    if (is_dot_entry(entry.name)) return facts;
    if (known) return *known;
    if (auto* emulated = dynamic_cast<EmulatedFileSystem*>(&files)) {  // one look instead of an open
        // A failed look, for instance because the entry has gone since the listing, keeps the
        // fallback values instead of failing the query.
        if (auto info = emulated->entry_information(directory, entry.name)) facts = {info->allocation_size, info->change_time};
        return facts;
    }
    if (auto handle = files.create_file_at(directory, entry.name, OpenRequest::entry_itself())) {
        if (auto info = files.file_information(*handle)) facts = {info->allocation_size, info->change_time};
    }
    return facts;
}

// Writes one record at `offset` with as much of the name as `name_units_written` allows; the
// name length field always holds the whole name's length.
void write_record(std::span<std::byte> out, std::size_t offset, const FindData& entry, const ExtraFacts& facts,
                  const std::u16string& name, std::size_t name_units_written) {
    // Clears the fixed part, so that bytes not set below, such as the short name, don't carry over
    // what the caller's buffer held. `out` must have at least record::file_name bytes from
    // `offset`.
    std::fill(out.begin() + static_cast<std::ptrdiff_t>(offset),
              out.begin() + static_cast<std::ptrdiff_t>(offset + record::file_name), std::byte{0});
    auto at = [&](std::size_t field) { return offset + field; };
    // Zero marks the last record; the query fills in the distance once another record follows.
    put(out, at(record::next_entry_offset), 0, 4);
    put(out, at(record::file_index), 0, 4);
    put(out, at(record::creation_time), entry.creation_time, 8);
    put(out, at(record::last_access_time), entry.last_access_time, 8);
    put(out, at(record::last_write_time), entry.last_write_time, 8);
    put(out, at(record::change_time), facts.change_time, 8);
    put(out, at(record::end_of_file), entry.size, 8);
    put(out, at(record::allocation_size), facts.allocation_size, 8);
    put(out, at(record::file_attributes), entry.attributes, 4);
    // Counted in bytes, not units: "abc" is stored as 6. With a cut-off name this tells the caller
    // how much room the full one takes.
    put(out, at(record::file_name_length), name.size() * 2, 4);
    // Windows reports the reparse tag in this field for a reparse point, which is how callers tell
    // a symbolic link from other kinds.
    put(out, at(record::ea_size), (entry.attributes & fs::file_attribute::reparse_point) ? entry.reparse_tag : 0, 4);
    put(out, at(record::short_name_length), 0, 1);  // no 8.3 names on this volume
    put(out, at(record::file_id), entry.file_index, 8);
    for (std::size_t i = 0; i < name_units_written; ++i) put(out, at(record::file_name) + 2 * i, name[i], 2);
}

// Either right is enough to list a directory.
bool wants_listing_access(std::uint32_t access) {
    return (access & (fs::access_right::read_data | fs::access_right::generic_read)) != 0;
}

}  // namespace

// Compares case-folded UTF-16 units, so '?' stands for one unit and a character outside the basic
// plane takes two. For "a*c" against "abcc", the star first takes nothing, then "b", then "bc"
// once the first "c" proves not to be the end, and the match succeeds.
bool matches_find_pattern(std::string_view pattern, std::string_view name) {
    // As in Windows, "*.*" also matches names without a dot, which the general matching would
    // reject.
    if (pattern == "*" || pattern == "*.*") return true;
    const std::u16string p = collation_key(pattern);
    const std::u16string n = collation_key(name);
    // Glob matching with backtracking to the last star.
    std::size_t pi = 0, ni = 0, star = std::u16string::npos, resume = 0;
    while (ni < n.size()) {
        if (pi < p.size() && (p[pi] == u'?' || p[pi] == n[ni])) {
            ++pi;
            ++ni;
        } else if (pi < p.size() && p[pi] == u'*') {
            star = pi++;
            resume = ni;
        } else if (star != std::u16string::npos) {
            // Retry after a mismatch: the last star takes one more unit and matching resumes right
            // behind it. Earlier stars never need to be revisited.
            pi = star + 1;
            ni = ++resume;
        } else {
            return false;
        }
    }
    while (pi < p.size() && p[pi] == u'*') ++pi;
    // Leftover stars match nothing and were skipped; any other remaining pattern unit means the
    // name was too short.
    return pi == p.size();
}

EmulatedDirectoryQuery::EmulatedDirectoryQuery(std::shared_ptr<FileSystem> files) : files_(std::move(files)) {}

// Gives null when the installed directory query is of another kind, so callers have to check.
std::shared_ptr<EmulatedDirectoryQuery> EmulatedDirectoryQuery::current() {
    return std::dynamic_pointer_cast<EmulatedDirectoryQuery>(directory_query());
}

IoResult<FindFirstResult> EmulatedDirectoryQuery::find_first_file_ex(const WindowsPath& pattern, FindInfoLevel level,
                                                                     std::uint32_t flags) {
    // Unknown flags and levels are refused before the fault check and before the disk is touched.
    constexpr std::uint32_t known_flags =
        find_first_flag::case_sensitive | find_first_flag::large_fetch | find_first_flag::on_disk_entries_only;
    if ((flags & ~known_flags) != 0 || (level != FindInfoLevel::Standard && level != FindInfoLevel::Basic))
        return fail(code::invalid_parameter);
    auto directory = pattern.parent();
    auto name = pattern.file_name();
    if (auto faulted = faults_.check("find_first_file_ex", directory ? directory->text() : pattern.text()))
        return fail(*faulted);
    if (!directory || !name) return fail(code::file_not_found);

    auto listing = std::make_unique<Listing>();
    listing->directory = *directory;
    // Without wildcards a single lookup is enough, and the search then holds exactly one entry.
    if (name->find_first_of("*?") == std::string_view::npos) {
        auto found = files_->find_first_file(pattern);
        if (!found) return std::unexpected(found.error());
        listing->entries.push_back(std::move(*found));
    } else {
        // Win32 opens a directory only with backup semantics. The handle is needed just while the
        // snapshot is taken and closes at the end of this branch.
        OpenRequest request{fs::access_right::read_data, fs::share_mode::all, fs::CreationDisposition::OpenExisting,
                            fs::file_flag::backup_semantics};
        auto handle = files_->create_file(*directory, request);
        if (!handle) return std::unexpected(handle.error());
        auto entries = listing_of(*files_, *handle, *directory);
        if (!entries) return std::unexpected(entries.error());
        const bool case_sensitive = (flags & find_first_flag::case_sensitive) != 0;
        for (auto& entry : *entries) {
            bool hit = case_sensitive && name->find_first_of("*?") == std::string_view::npos
                           ? entry.name == *name
                           : matches_find_pattern(*name, entry.name);
            if (hit) listing->entries.push_back(std::move(entry));
        }
    }
    if (listing->entries.empty()) return fail(code::file_not_found);
    // Copied out before the listing moves into the handle; `next` becomes 1 so the following call
    // continues with the second entry.
    FindData first = listing->entries.front();
    listing->next = 1;
    return FindFirstResult{FindHandle(std::move(listing)), std::move(first)};
}

// Works from the snapshot alone and doesn't go back to the directory.
IoResult<FindData> EmulatedDirectoryQuery::find_next_file(FindHandle& handle) {
    auto* listing = dynamic_cast<Listing*>(handle.state());
    if (!listing) return fail(code::invalid_handle);
    if (auto faulted = faults_.check("find_next_file", listing->directory.text())) return fail(*faulted);
    if (listing->next >= listing->entries.size()) return fail(code::no_more_files);
    return std::move(listing->entries[listing->next++]);  // each entry is handed out once
}

// Opens the directory with the caller's own request and reads nothing yet. Whether the granted
// access permits listing is only checked by the query.
IoResult<DirectoryListingHandle> EmulatedDirectoryQuery::open_directory_listing(const WindowsPath& path,
                                                                                const OpenRequest& request) {
    auto file = files_->create_file(path, request);
    if (!file) return std::unexpected(file.error());
    auto position = std::make_unique<Listing>();
    position->directory = path;
    return DirectoryListingHandle{std::move(*file), std::move(position)};
}

// Fills the buffer with as many whole records as fit and leaves the cursor at the first one that
// didn't, so repeated calls walk the directory until no_more_files.
IoStatus EmulatedDirectoryQuery::file_id_both_directory_info(DirectoryListingHandle& directory,
                                                             DirectoryInfoClass info_class, std::span<std::byte> buffer) {
    auto* listing = dynamic_cast<Listing*>(directory.position.get());
    if (!listing || !directory.file.valid()) return fail(code::invalid_handle);
    if (auto faulted = faults_.check("file_id_both_directory_info", directory.file.opened_path().text()))
        return fail(*faulted);
    if (info_class != DirectoryInfoClass::IdBothDirectoryInfo && info_class != DirectoryInfoClass::IdBothDirectoryRestartInfo)
        return fail(code::invalid_parameter);
    if (!wants_listing_access(directory.file.state()->access)) return fail(code::access_denied);
    if (reinterpret_cast<std::uintptr_t>(buffer.data()) % record::alignment != 0) return fail(code::no_access);
    // The fixed part of one record must fit; the subtraction for a cut-off name below relies on
    // this.
    if (buffer.size() < record::file_name) return fail(code::insufficient_buffer);

    // A restart reads the directory anew instead of rewinding the old snapshot, so it also sees
    // entries created or removed since.
    if (!listing->taken || info_class == DirectoryInfoClass::IdBothDirectoryRestartInfo) {
        auto entries = listing_of(*files_, directory.file, listing->directory, &listing->facts);
        if (!entries) return std::unexpected(entries.error());
        listing->entries = std::move(*entries);
        listing->next = 0;
        listing->taken = true;
    }
    if (listing->next >= listing->entries.size()) return fail(code::no_more_files);

    std::size_t offset = 0;
    // Offset of the last record written. While it is empty, nothing has been returned by this call
    // yet.
    std::optional<std::size_t> previous;
    while (listing->next < listing->entries.size() && offset < buffer.size()) {
        const FindData& entry = listing->entries[listing->next];
        const std::u16string name = unicode::to_utf16(entry.name);
        const std::size_t needed = record::file_name + name.size() * 2;
        if (offset + needed > buffer.size()) {
            // Records already written make the call a success; the entry that didn't fit opens the
            // next call.
            if (previous) break;
            // Not even the first record fits: as much of it as the buffer holds, handed out
            // again by the next call.
            const std::size_t units = (buffer.size() - record::file_name) / 2;
            // With 7 bytes left after the fixed part, 3 name units are written. `next` stays put,
            // so a larger buffer gets the same entry whole.
            write_record(buffer, 0, entry, extra_facts(*files_, directory.file, entry, listing->known_facts()), name, units);
            return fail(code::more_data);
        }
        write_record(buffer, offset, entry, extra_facts(*files_, directory.file, entry, listing->known_facts()), name, name.size());
        // Links the previous record to this one only now that this one is known to fit, so the
        // last record keeps its zero.
        if (previous) put(buffer, *previous + record::next_entry_offset, offset - *previous, 4);
        previous = offset;
        // Moves on only after the record is written, because known_facts reads at `next`.
        ++listing->next;
        // Rounded up so the next record starts aligned. This may step past the end of the buffer,
        // which the loop condition catches.
        offset += record::aligned_record_bytes(name.size() * 2);
    }
    return {};
}

}  // namespace quillfern::platform::win32::emulated
