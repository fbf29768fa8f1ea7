#include "core/storage/duplicates/directory_aggregation.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/exact_path.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/saturating.hpp"
#include "core/storage/duplicates/candidates.hpp"
#include "core/storage/held_folder.hpp"
#include "core/storage/released_space.hpp"

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <limits>
#include <map>
#include <optional>
#include <tuple>

namespace quillfern::core::storage::duplicates::directory_aggregation {

namespace {

using filesystem::FileInformation;
using filesystem::WindowsPath;
using shared::saturating_add;

void append_u64_le(std::string& out, std::uint64_t value) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((value >> (8 * i)) & 0xFF));
}

std::uint64_t read_u64_le(const std::uint8_t* bytes) {
    std::uint64_t value = 0;
    for (int i = 7; i >= 0; --i) value = (value << 8) | bytes[i];
    return value;
}

// A text naming the path's components exactly (kind and text of each), so that two paths with
// equal components give equal keys; the keys of a path's leading components are prefixes of it.
void append_component_key(std::string& key, const filesystem::PathComponent& component) {
    key.push_back(static_cast<char>('0' + static_cast<int>(component.kind)));
    key.append(component.text);
    key.push_back('\0');
}

std::string component_key(const WindowsPath& path) {
    std::string key;
    for (const auto& component : path.components()) append_component_key(key, component);
    return key;
}

// Keys of the path's leading components: the first component alone, then the first two, ... up
// to the whole path.
std::vector<std::string> leading_keys(const WindowsPath& path) {
    std::vector<std::string> keys;
    std::string key;
    for (const auto& component : path.components()) {
        append_component_key(key, component);
        keys.push_back(key);
    }
    return keys;
}

// ---- the tree walk shared by the scan and the check before deletion ----------------------

struct FileEntryValues {
    std::string hash;
    std::uint64_t bytes = 0;
    std::uint64_t allocated_bytes = 0;
};
// The values of a file, not eligible (none), or a failure text.
using FileEntryOutcome = std::expected<std::optional<FileEntryValues>, std::string>;

// A file of the tree: its path, its metadata, and the file itself opened for reading when the
// walk reads what its files hold.
struct TreeFile {
    const WindowsPath& path;
    const FileInformation& information;
    const filesystem::FileHandle* opened = nullptr;
};

struct TreeWalk {
    filesystem::FileSystem& files;  // the tree is listed and read through it
    // The check before a deletion: each entry is opened for reading, and a listing, metadata read
    // or open the disk refuses is a failure with the I/O text. Otherwise only each entry's metadata
    // is read, and a refusal makes the directory not eligible.
    bool reads_files = false;
    std::function<FileEntryOutcome(const TreeFile&)> file_entry;
    std::stop_token cancel;
};

DescribeOutcome refused(const TreeWalk& walk, const shared::IoError& error) {
    if (walk.reads_files) return std::unexpected(shared::io_error_text(error));
    return NotEligible{};
}

// An entry of the tree as the walk finds it: its metadata and, when the walk reads its files, the
// entry opened for reading, so that a file is opened once for both.
struct FoundEntry {
    FileInformation information;
    std::optional<filesystem::FileHandle> opened;
};

// The entry `name` of the open folder, opened through it as the entry itself: a link put at its
// name meanwhile is opened (and refused) as the link, never followed. Opened for reading as a
// folder is held, so that one that is a folder is held as opened.
filesystem::IoResult<FoundEntry> find_entry(const TreeWalk& walk, const filesystem::FileHandle& folder, std::string_view name,
                                            const WindowsPath& path) {
    if (!walk.reads_files) {
        auto information = filesystem::link_metadata_at(walk.files, folder, name, filesystem::exact_path(path));
        if (!information) return std::unexpected(information.error());
        return FoundEntry{*information, std::nullopt};
    }
    auto opened = walk.files.create_file_at(folder, name, storage::held_folder_request(filesystem::access_right::generic_read));
    if (!opened) return std::unexpected(opened.error());
    auto information = walk.files.file_information(*opened);
    if (!information) return std::unexpected(information.error());
    return FoundEntry{*information, std::move(*opened)};
}

// The directory at `directory`, open as `handle`: a walk opens the top of the tree by its path
// (describe_top) and every folder below through the folder holding it (as the entry itself, never
// a link), so the names above are never looked up again however deep it lies.
DescribeOutcome describe_tree(const TreeWalk& walk, const WindowsPath& directory, std::uint64_t depth,
                              filesystem::IoResult<filesystem::FileHandle> handle) {
    if (depth > depth_limit) return NotEligible{};
    if (walk.cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
    filesystem::FileSystem& files = walk.files;
    if (!handle) return refused(walk, handle.error());
    auto listing = files.list_directory(*handle);
    if (!listing) return refused(walk, listing.error());
    // A name the listing hides (one of names that differ only in letter case, or one Windows
    // cannot spell) is neither read nor compared, yet it would go with the folder: such a folder
    // is no copy of another that can be vouched for.
    auto hidden = files.unlisted_entry_count(*handle);
    if (!hidden) return refused(walk, hidden.error());
    if (*hidden > 0) return NotEligible{};

    std::vector<std::string> entries;
    entries.reserve(listing->size());
    std::uint64_t total_bytes = 0;
    std::uint64_t allocated_bytes = 0;
    std::uint64_t file_count = 0;
    for (const auto& item : *listing) {
        const WindowsPath path = directory.join(WindowsPath(item.name));
        auto found = find_entry(walk, *handle, item.name, path);
        if (!found) return refused(walk, found.error());
        const FileInformation& information = found->information;
        if ((information.attributes & filesystem::file_attribute::refused_on_validated_paths) != 0) return NotEligible{};
        if (information.is_directory()) {
            auto held = found->opened ? storage::hold_opened_folder(std::move(*found->opened), information)
                                      : storage::hold_folder_at(files, *handle, item.name, filesystem::access_right::generic_read);
            if (!held) return refused(walk, held.error());
            auto child = describe_tree(walk, path, depth + 1, std::move(held->handle));
            if (!child) return child;
            const auto* description = std::get_if<DirectoryDescription>(&*child);
            if (description == nullptr) return NotEligible{};
            entries.push_back(encode_directory_entry(*description));
            total_bytes = saturating_add(total_bytes, description->total_bytes);
            allocated_bytes = saturating_add(allocated_bytes, description->allocated_bytes);
            file_count = saturating_add(file_count, description->file_count);
            continue;
        }
        auto file = walk.file_entry(TreeFile{path, information, found->opened ? &*found->opened : nullptr});
        if (!file) return std::unexpected(std::move(file.error()));
        if (!*file) return NotEligible{};
        entries.push_back(encode_file_entry((*file)->bytes, (*file)->hash));
        total_bytes = saturating_add(total_bytes, (*file)->bytes);
        allocated_bytes = saturating_add(allocated_bytes, (*file)->allocated_bytes);
        file_count = saturating_add(file_count, 1);
    }
    if (file_count == 0) return NotEligible{};
    return finish_directory_description(std::move(entries), total_bytes, allocated_bytes, file_count);
}

// The tree whose top is the directory at `directory`, listed and read name for name: a trailing
// dot or space never leads to a namesake.
DescribeOutcome describe_top(const TreeWalk& walk, const WindowsPath& directory, std::uint64_t depth) {
    return describe_tree(walk, directory, depth, walk.files.create_file(filesystem::exact_path(directory), filesystem::OpenRequest::read_data()));
}

// ---- fingerprints ------------------------------------------------------------------------

struct DirectoryFingerprint {
    std::uint64_t total_bytes = 0;
    std::uint64_t file_count = 0;
    std::array<std::uint64_t, 2> digest_sum{};
    std::array<std::uint64_t, 2> digest_xor{};

    auto operator<=>(const DirectoryFingerprint&) const = default;

    void add(std::uint64_t bytes, const std::array<std::uint64_t, 2>& lanes) {
        total_bytes = saturating_add(total_bytes, bytes);
        file_count = saturating_add(file_count, 1);
        for (std::size_t i = 0; i < 2; ++i) {
            digest_sum[i] += lanes[i];  // wraps
            digest_xor[i] ^= lanes[i];
        }
    }
};

// The first 16 bytes of the BLAKE3 digest of the hash text, as two little-endian lanes.
std::array<std::uint64_t, 2> fingerprint_lanes(std::string_view hash_text) {
    const shared::Digest digest = shared::blake3(hash_text);
    return {read_u64_le(digest.data()), read_u64_le(digest.data() + 8)};
}

// The deepest root holding the path (the later one on a tie).
const WindowsPath* scan_root_of(const std::vector<WindowsPath>& roots, const WindowsPath& path) {
    const WindowsPath* found = nullptr;
    std::size_t found_components = 0;
    for (const auto& root : roots) {
        if (!candidates::lies_at_or_below(path, root)) continue;
        const std::size_t components = root.components().size();
        if (found == nullptr || components >= found_components) {
            found = &root;
            found_components = components;
        }
    }
    return found;
}

// A folder above a copy: the folder at the start of a copy's path (`length` bytes of its text),
// the folder holding it (none: the scan root), and what the copies at most `depth_limit` levels
// below it add up to.
struct FingerprintedDirectory {
    const WindowsPath* below = nullptr;
    std::size_t length = 0;
    std::optional<std::size_t> parent;
    DirectoryFingerprint fingerprint;
    // Holds a copy's folder more than `depth_limit` levels down: never eligible, never described.
    bool too_deep = false;

    bool candidate() const { return fingerprint.file_count != 0 && !too_deep; }
};

struct KeyHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view key) const { return std::hash<std::string_view>{}(key); }
};

// The folders above the copies, up to their scan root. Each folder is keyed once, when the first
// copy below it is met: a copy's folder is looked up by its key (a prefix of the copy's own), and
// a folder not met yet links to its parent, found the same way; the copies' sums then go up the
// links, so no path is parsed or keyed again per folder above a copy.
std::vector<FingerprintedDirectory> fingerprint_directories(const DuplicateFileIndex& index, const std::vector<WindowsPath>& roots) {
    std::vector<FingerprintedDirectory> directories;
    std::unordered_map<std::string, std::size_t, KeyHash, std::equal_to<>> keyed;
    std::string key;
    std::vector<std::size_t> key_ends;
    index.for_each([&](const WindowsPath& path, const IndexedFile& file) {
        const WindowsPath* root = scan_root_of(roots, path);
        if (root == nullptr) return;
        const auto parts = path.components();
        const std::size_t root_parts = root->components().size();
        key.clear();
        key_ends.clear();
        for (const auto& part : parts) {
            append_component_key(key, part);
            key_ends.push_back(key.size());
        }
        // The copy's folder, and the folders above it not met yet, each linked to the one above.
        std::optional<std::size_t> folder;
        std::optional<std::size_t> last_new;
        for (std::size_t count = parts.size() - 1; count > root_parts; --count) {
            const std::string_view folder_key(key.data(), key_ends[count - 1]);
            std::size_t at = 0;
            bool met = false;
            if (auto found = keyed.find(folder_key); found != keyed.end()) {
                at = found->second;
                met = true;
            } else {
                at = directories.size();
                directories.push_back(FingerprintedDirectory{&path, parts[count - 1].end, std::nullopt, {}, false});
                keyed.emplace(std::string(folder_key), at);
            }
            if (last_new) directories[*last_new].parent = at;
            if (!folder) folder = at;
            if (met) break;
            last_new = at;
        }
        const auto lanes = fingerprint_lanes(file.hash);
        std::optional<std::size_t> ancestor = folder;
        for (std::uint64_t visited = 0; ancestor && visited <= depth_limit + 1; ++visited) {
            FingerprintedDirectory& directory = directories[*ancestor];
            if (visited == depth_limit + 1) directory.too_deep = true;
            else if (visited < depth_limit) directory.fingerprint.add(file.bytes, lanes);
            ancestor = directory.parent;
        }
    });
    return directories;
}

// Directories of equal fingerprint, two or more each, each bucket in path order.
std::vector<std::vector<WindowsPath>> buckets_of(const std::vector<FingerprintedDirectory>& directories) {
    std::map<DirectoryFingerprint, std::vector<WindowsPath>> by_fingerprint;
    for (const auto& directory : directories) {
        if (!directory.candidate()) continue;
        by_fingerprint[directory.fingerprint].emplace_back(std::string_view(directory.below->text()).substr(0, directory.length));
    }
    std::vector<std::vector<WindowsPath>> buckets;
    for (auto& [fingerprint, paths] : by_fingerprint) {
        if (paths.size() < 2) continue;
        std::sort(paths.begin(), paths.end(),
                  [](const WindowsPath& a, const WindowsPath& b) { return candidates::path_order(a, b) < 0; });
        buckets.push_back(std::move(paths));
    }
    return buckets;
}

// ---- candidates and groups ---------------------------------------------------------------

using DescriptionKey = std::tuple<shared::Digest, std::uint64_t, std::uint64_t>;

std::expected<std::vector<DirectoryCandidate>, std::string> describe_buckets(filesystem::FileSystem& files,
                                                                             const std::vector<std::vector<WindowsPath>>& buckets,
                                                                             const DuplicateFileIndex& index,
                                                                             std::stop_token cancel) {
    std::vector<DirectoryCandidate> candidates;
    std::map<DescriptionKey, std::size_t> by_description;
    for (const auto& bucket : buckets) {
        if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
        for (const auto& directory : bucket) {
            auto described = describe_directory(files, directory, index, cancel, 0);
            if (!described) return std::unexpected(std::move(described.error()));
            const auto* description = std::get_if<DirectoryDescription>(&*described);
            if (description == nullptr) continue;
            const DescriptionKey key{description->digest, description->total_bytes, description->file_count};
            auto [slot, inserted] = by_description.try_emplace(key, candidates.size());
            if (inserted) candidates.push_back(DirectoryCandidate{*description, {}});
            candidates[slot->second].members.push_back(DirectoryMember{directory, description->allocated_bytes});
        }
    }
    return candidates;
}

// Directories accepted into groups, for containment tests in both directions.
class AcceptedDirectories {
public:
    void add(const WindowsPath& path) {
        auto keys = leading_keys(path);
        if (keys.empty()) return;
        accepted_.try_emplace(keys.back(), path);
        covering_.insert(keys.begin(), keys.end());
    }
    // The accepted directory the path equals or lies inside (accepted directories never overlap);
    // none when there is none.
    const WindowsPath* covering(const WindowsPath& path) const {
        if (accepted_.empty()) return nullptr;
        std::string key;
        for (const auto& component : path.components()) {
            append_component_key(key, component);
            if (auto found = accepted_.find(key); found != accepted_.end()) return &found->second;
        }
        return nullptr;
    }
    bool covers(const WindowsPath& path) const { return covering(path) != nullptr; }
    // The path equals, lies inside or contains an accepted directory.
    bool overlaps(const WindowsPath& path) const { return covers(path) || covering_.contains(component_key(path)); }
    bool empty() const { return accepted_.empty(); }

private:
    std::unordered_map<std::string, WindowsPath> accepted_;
    std::unordered_set<std::string> covering_;  // every accepted directory and each of its ancestors
};

DuplicateFileGroup directory_group(const core::filesystem::FilesystemPort& files, filesystem::FileSystem& file_system,
                                   const DirectoryCandidate& candidate, const std::vector<DirectoryMember>& members) {
    DuplicateFileGroup group;
    group.hash = std::string(hash_prefix) + shared::hex_lower(candidate.description.digest);
    group.id = group.hash.substr(0, 26);
    group.kind = DuplicateGroupKind::Directory;
    group.bytes_per_file = candidate.description.total_bytes;
    group.file_count_per_entry = candidate.description.file_count;
    group.entries = build_directory_entries(files, file_system, members, candidate.description.total_bytes);
    group.reclaimable_bytes = reclaimable_bytes_of(group.entries);
    return group;
}

// The copies a directory group covers leave the file group. A copy outside every directory group
// that would be left alone keeps its group, with a reference copy that shows what it duplicates:
// the first covered copy (in entry order) of each member folder that holds one, so that whichever
// member its directory group keeps, the copy inside that member is the one that stays.
void trim_covered_copies(DuplicateFileGroup& group, const AcceptedDirectories& accepted) {
    std::vector<DuplicateFileEntry> references;
    std::unordered_set<std::string> folders_with_reference;
    std::vector<DuplicateFileEntry> kept;
    kept.reserve(group.entries.size());
    for (auto& entry : group.entries) {
        const WindowsPath* folder = accepted.covering(WindowsPath(entry.path));
        if (folder == nullptr) {
            kept.push_back(std::move(entry));
            continue;
        }
        if (!folders_with_reference.insert(component_key(*folder)).second) continue;
        entry.reference = true;
        entry.reference_folder = folder->to_utf8_lossy();
        references.push_back(std::move(entry));
    }
    if (kept.size() == 1 && !references.empty()) {
        kept.insert(kept.end(), std::make_move_iterator(references.begin()), std::make_move_iterator(references.end()));
        std::stable_sort(kept.begin(), kept.end(), [](const DuplicateFileEntry& a, const DuplicateFileEntry& b) {
            return candidates::path_order(WindowsPath(a.path), WindowsPath(b.path)) < 0;
        });
    }
    group.entries = std::move(kept);
}

std::vector<WindowsPath> member_paths(const DirectoryCandidate& candidate) {
    std::vector<WindowsPath> paths;
    paths.reserve(candidate.members.size());
    for (const auto& member : candidate.members) paths.push_back(member.path);
    return paths;
}

}  // namespace

// ---- the duplicate file index --------------------------------------------------------------

DuplicateFileIndex DuplicateFileIndex::of_groups(const std::vector<DuplicateFileGroup>& groups,
                                                 const std::unordered_set<std::string>& fully_sparse_hashes) {
    DuplicateFileIndex index;
    for (const auto& group : groups) {
        if (!fully_sparse_hashes.empty() && fully_sparse_hashes.contains(group.hash)) continue;
        for (const auto& entry : group.entries) {
            index.insert(WindowsPath(entry.path), IndexedFile{group.hash, entry.bytes, entry.allocated_bytes});
        }
    }
    return index;
}

void DuplicateFileIndex::insert(WindowsPath path, IndexedFile file) {
    std::string key = component_key(path);
    files_.insert_or_assign(std::move(key), std::pair{std::move(path), std::move(file)});
}

const IndexedFile* DuplicateFileIndex::find(const WindowsPath& path) const {
    auto found = files_.find(component_key(path));
    return found == files_.end() ? nullptr : &found->second.second;
}

// ---- encoding and digest -------------------------------------------------------------------

std::string encode_file_entry(std::uint64_t size, std::string_view hash_text) {
    std::string entry;
    entry.reserve(9 + hash_text.size());
    entry.push_back('f');
    append_u64_le(entry, size);
    entry.append(hash_text);
    return entry;
}

std::string encode_directory_entry(const DirectoryDescription& child) {
    std::string entry;
    entry.reserve(49);
    entry.push_back('d');
    append_u64_le(entry, child.total_bytes);
    append_u64_le(entry, child.file_count);
    entry.append(reinterpret_cast<const char*>(child.digest.data()), child.digest.size());
    return entry;
}

DirectoryDescription finish_directory_description(std::vector<std::string> entries, std::uint64_t total_bytes,
                                                  std::uint64_t allocated_bytes, std::uint64_t file_count) {
    // std::string compares as unsigned bytes, a prefix first.
    std::sort(entries.begin(), entries.end());
    shared::Blake3Hasher hasher;
    hasher.update(digest_domain);
    for (const auto& entry : entries) hasher.update_label(entry);
    return DirectoryDescription{hasher.finalize(), total_bytes, allocated_bytes, file_count};
}

// ---- scan-time description -----------------------------------------------------------------

DescribeOutcome describe_directory(filesystem::FileSystem& files, const WindowsPath& directory, const DuplicateFileIndex& index,
                                   std::stop_token cancel, std::uint64_t depth) {
    const TreeWalk walk{
        files,
        false,
        [&](const TreeFile& entry) -> FileEntryOutcome {
            const IndexedFile* file = index.find(entry.path);
            if (file == nullptr || file->bytes != entry.information.size) return std::nullopt;
            return FileEntryValues{file->hash, entry.information.size, file->allocated_bytes};
        },
        cancel};
    return describe_top(walk, directory, depth);
}

// ---- candidate order -----------------------------------------------------------------------

std::uint64_t shallowest_member_depth(const std::vector<WindowsPath>& members) {
    std::uint64_t shallowest = std::numeric_limits<std::uint64_t>::max();
    for (const auto& member : members) shallowest = std::min<std::uint64_t>(shallowest, member.components().size());
    return shallowest;
}

int compare_directory_candidates(const DirectoryCandidate& a, const DirectoryCandidate& b) {
    if (a.description.total_bytes != b.description.total_bytes) return a.description.total_bytes > b.description.total_bytes ? -1 : 1;
    if (a.description.file_count != b.description.file_count) return a.description.file_count > b.description.file_count ? -1 : 1;
    const std::uint64_t left = shallowest_member_depth(member_paths(a));
    const std::uint64_t right = shallowest_member_depth(member_paths(b));
    if (left != right) return left < right ? -1 : 1;
    if (a.members.empty() || b.members.empty()) {
        if (a.members.empty() == b.members.empty()) return 0;
        return a.members.empty() ? 1 : -1;
    }
    return candidates::path_order(a.members.front().path, b.members.front().path);
}

// ---- group records -------------------------------------------------------------------------

// The members' times are read through the file-system seam; the platform is not needed here.
std::vector<DuplicateFileEntry> build_directory_entries(const core::filesystem::FilesystemPort& /*files*/,
                                                        filesystem::FileSystem& file_system,
                                                        const std::vector<DirectoryMember>& members, std::uint64_t total_bytes) {
    std::vector<DuplicateFileEntry> entries;
    entries.reserve(members.size());
    for (const auto& member : members) {
        DuplicateFileEntry entry;
        set_entry_path(entry, member.path);
        entry.bytes = total_bytes;
        entry.allocated_bytes = member.allocated_bytes;
        if (auto information = filesystem::link_metadata(file_system, filesystem::exact_path(member.path))) {
            entry.modified_at_ms = candidates::filetime_to_unix_ms(information->last_write_time);
        }
        entries.push_back(std::move(entry));
    }
    return entries;
}

// ---- the roll-up ---------------------------------------------------------------------------

std::expected<DirectoryAggregationResult, std::string> aggregate_directory_groups(
    const core::filesystem::FilesystemPort& files, filesystem::FileSystem& file_system, const std::vector<WindowsPath>& roots,
    std::vector<DuplicateFileGroup> file_groups, const std::unordered_set<std::string>& fully_sparse_hashes,
    std::stop_token cancel) {
    DirectoryAggregationResult result;
    const DuplicateFileIndex index = DuplicateFileIndex::of_groups(file_groups, fully_sparse_hashes);
    const auto fingerprinted = fingerprint_directories(index, roots);
    result.candidate_directory_count = static_cast<std::uint64_t>(
        std::ranges::count_if(fingerprinted, [](const FingerprintedDirectory& directory) { return directory.candidate(); }));

    auto described = describe_buckets(file_system, buckets_of(fingerprinted), index, cancel);
    if (!described) return std::unexpected(std::move(described.error()));
    std::vector<DirectoryCandidate>& candidates = *described;
    std::stable_sort(candidates.begin(), candidates.end(), [](const DirectoryCandidate& a, const DirectoryCandidate& b) {
        return compare_directory_candidates(a, b) < 0;
    });

    AcceptedDirectories accepted;
    std::vector<DuplicateFileGroup> directory_groups;
    for (auto& candidate : candidates) {
        std::vector<DirectoryMember> members = candidate.members;
        std::stable_sort(members.begin(), members.end(), [](const DirectoryMember& a, const DirectoryMember& b) {
            return candidates::path_order(a.path, b.path) < 0;
        });
        members.erase(std::unique(members.begin(), members.end(),
                                  [](const DirectoryMember& a, const DirectoryMember& b) {
                                      return candidates::path_order(a.path, b.path) == 0;
                                  }),
                      members.end());
        std::erase_if(members, [&](const DirectoryMember& member) { return accepted.overlaps(member.path); });
        if (members.size() < 2) continue;
        for (std::size_t i = 0; i < members.size(); ++i) {
            result.aggregated_file_entry_count = saturating_add(result.aggregated_file_entry_count, candidate.description.file_count);
        }
        for (const auto& member : members) accepted.add(member.path);
        directory_groups.push_back(directory_group(files, file_system, candidate, members));
    }

    if (!accepted.empty()) {
        std::erase_if(file_groups, [&](DuplicateFileGroup& group) {
            trim_covered_copies(group, accepted);
            return group.entries.size() < 2;
        });
    }
    for (auto& group : file_groups) group.reclaimable_bytes = reclaimable_bytes_of(group.entries);

    result.directory_group_count = directory_groups.size();
    result.groups = std::move(file_groups);
    result.groups.insert(result.groups.end(), std::make_move_iterator(directory_groups.begin()),
                         std::make_move_iterator(directory_groups.end()));
    sort_groups(result.groups);
    return result;
}

// ---- the check before deletion -------------------------------------------------------------

namespace {

std::expected<std::string, std::string> hash_opened_file(filesystem::FileSystem& file_system, const filesystem::FileHandle& handle,
                                                         ReadBuffer& buffer, std::stop_token cancel) {
    shared::Blake3Hasher hasher;
    for (;;) {
        if (cancel.stop_requested()) return std::unexpected(std::string(cancelled_message));
        auto read = file_system.read_file(handle, buffer.bytes());
        if (!read) return std::unexpected(shared::io_error_text(read.error()));
        if (*read == 0) break;
        hasher.update(std::span<const std::uint8_t>(reinterpret_cast<const std::uint8_t*>(buffer.bytes().data()), *read));
    }
    return shared::hex_lower(hasher.finalize());
}

// What the open file occupies on disk, as the scan measured it (the compressed-size query, the
// length where that fails), asked of the volume only for a file that may occupy less than its
// length.
std::uint64_t allocated_bytes_of(filesystem::FileSystem& file_system, const filesystem::FileHandle& file,
                                 const FileInformation& information) {
    if (!permanent_delete::may_occupy_less(information)) return information.size;
    auto measured = file_system.compressed_file_size_of(file);
    return measured ? *measured : information.size;
}

}  // namespace

std::expected<std::string, std::string> hash_file_contents(filesystem::FileSystem& file_system, const WindowsPath& path,
                                                           ReadBuffer& buffer, std::stop_token cancel) {
    auto handle = file_system.create_file(filesystem::exact_path(path), filesystem::OpenRequest::read_data());
    if (!handle) return std::unexpected(shared::io_error_text(handle.error()));
    return hash_opened_file(file_system, *handle, buffer, cancel);
}

DescribeOutcome describe_directory_for_deletion(filesystem::FileSystem& file_system, const WindowsPath& directory,
                                                std::stop_token cancel, std::uint64_t depth) {
    // One read buffer for every file of the tree: the buffer is as large as the allocator's
    // threshold for mapping memory, so one per file would be mapped, zeroed and unmapped each time.
    ReadBuffer buffer;
    const TreeWalk walk{
        file_system,
        true,
        [&](const TreeFile& entry) -> FileEntryOutcome {
            // Read through the handle the walk opened it with, through the folder holding it.
            auto hash = hash_opened_file(file_system, *entry.opened, buffer, cancel);
            if (!hash) return std::unexpected(std::move(hash.error()));
            return FileEntryValues{std::move(*hash), entry.information.size, allocated_bytes_of(file_system, *entry.opened, entry.information)};
        },
        cancel};
    return describe_top(walk, directory, depth);
}

std::expected<DirectoryVerification, std::string> verify_directory_before_delete(
    filesystem::FileSystem& file_system, const WindowsPath& directory,
    std::string_view expected_hash,
    std::uint64_t expected_bytes, std::uint64_t expected_file_count, std::stop_token cancel) {
    auto described = describe_directory_for_deletion(file_system, directory, cancel, 0);
    if (!described) return std::unexpected(std::move(described.error()));
    const auto* description = std::get_if<DirectoryDescription>(&*described);
    if (description == nullptr) return std::unexpected(std::string(unsupported_item_message));
    const std::string hash = std::string(hash_prefix) + shared::hex_lower(description->digest);
    if (hash != expected_hash || description->total_bytes != expected_bytes || description->file_count != expected_file_count) {
        return std::unexpected(std::string(contents_changed_message));
    }
    return DirectoryVerification{expected_bytes, description->allocated_bytes};
}

}  // namespace quillfern::core::storage::duplicates::directory_aggregation
