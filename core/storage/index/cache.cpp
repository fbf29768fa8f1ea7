/*
 * Keeps the results of folder scans in memory, keyed by path, and builds folder analyses and
 * large-file lists from them. lookup decides whether a cached root may still be used, asking the
 * change journal where the case needs it, and forgets the root if not; the reads then copy records
 * out under the lock and build their result after it. publish merges a finished scan unless a
 * removal, a clear or a newer snapshot overtook it. Directories, large files, roots, validations
 * and recency share one lock, and remove_subtree drops a path from each so that they stay in step.
 */
#include "core/storage/index/cache.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "core/storage/index/on_disk_size.hpp"

#include <algorithm>
#include <set>
#include <unordered_set>

namespace quillfern::core::storage::index {

namespace {

using filesystem::FindData;
using filesystem::SystemProtectionLevel;
using shared::saturating_add;
using core::filesystem::FilesystemPort;

constexpr std::string_view cancelled_message = "operation cancelled";


std::unexpected<std::string> failure(std::string_view text) { return std::unexpected(std::string(text)); }

// Moves every record of `from` into `into`, replacing equal keys.
template <typename Map>
void merge_replacing(Map& into, Map&& from) {
    // With nothing to replace, the whole map is taken over at once instead of record by record.
    if (into.empty()) {
        into = std::move(from);
        return;
    }
    for (auto it = from.begin(); it != from.end();) {
        // The iterator moves on before its element is taken out, because extracting invalidates
        // the iterators to that element. Moving the node hands over key and record without copying
        // either.
        auto node = from.extract(it++);
        auto existing = into.find(node.key());
        if (existing != into.end()) {
            existing->second = std::move(node.mapped());
        } else {
            into.insert(std::move(node));
        }
    }
}

template <typename Map>
void erase_at_or_below(Map& map, std::string_view key) {
    std::erase_if(map, [&](const auto& entry) { return key_at_or_below(entry.first, key); });
}

// The keys of the path's ancestors, the path itself first.
std::vector<PathKey> ancestor_keys(std::string_view key) {
    std::vector<PathKey> keys;
    for (const auto& ancestor : WindowsPath(key).ancestors()) keys.push_back(path_key(ancestor));
    return keys;
}

// ---- analysis entries -----------------------------------------------------------------------

// One listed child of the analysed folder with the records the snapshot holds for it.
struct ChildFacts {
    FindData listing;
    PathKey key;
    bool real_folder = false;
    // At most one of the two records is set, chosen by real_folder. They are copies, so they stay
    // valid once the lock on the cache's maps is given up.
    std::optional<DirectoryRecord> directory;
    std::optional<LargeFileRecord> large_file;
};

// The analysed folder's children and the serial number of the volume that holds them.
struct RootChildren {
    std::vector<FindData> children;
    std::uint32_t volume_serial = 0;
};

CacheResult<RootChildren> list_root_children(filesystem::FileSystem& files, const WindowsPath& path) {
    auto failed = [](const shared::IoError& error) {
        return std::unexpected("failed to read the analysis root: " + shared::io_error_text(error));
    };
    // One handle serves both the information and the listing, so the serial number belongs to the
    // folder whose children are listed, even if the path is replaced in between.
    auto handle = files.create_file(path, filesystem::OpenRequest::read_data());
    if (!handle) return failed(handle.error());
    auto information = files.file_information(*handle);
    if (!information) return failed(information.error());
    auto listing = files.list_directory(*handle);
    if (!listing) return failed(listing.error());
    return RootChildren{std::move(*listing), information->volume_serial};
}

// Looks up the child's record by the entry rules: directories for real folders, large files for
// everything else.
template <typename FindDirectory, typename FindLargeFile>
std::vector<ChildFacts> child_facts(std::string_view root_key, std::vector<FindData> children,
                                    FindDirectory&& find_directory, FindLargeFile&& find_large_file) {
    std::vector<ChildFacts> facts;
    facts.reserve(children.size());
    for (auto& child : children) {
        ChildFacts fact;
        fact.key = join_key(root_key, child.name);
        // A junction or a directory link carries the directory attribute but stands for another
        // place, so it is treated like a file here. A folder with a reparse tag that is no name
        // surrogate still counts as a real folder.
        fact.real_folder = (child.attributes & filesystem::file_attribute::directory) != 0 &&
                           !filesystem::is_name_surrogate_reparse_point(child.attributes, child.reparse_tag);
        if (fact.real_folder) {
            if (const DirectoryRecord* record = find_directory(fact.key)) fact.directory = *record;
        } else if (const LargeFileRecord* record = find_large_file(fact.key)) {
            fact.large_file = *record;
        }
        // The listing is moved last, since the key and both lookups above still read the child's
        // name, attributes and tag.
        fact.listing = std::move(child);
        facts.push_back(std::move(fact));
    }
    return facts;
}

AnalysisEntry analysis_entry(const FilesystemPort& files, const ChildFacts& fact, std::uint32_t volume_serial) {
    const WindowsPath path(fact.key);
    const auto metadata = fact.listing.entry_metadata();
    AnalysisEntry entry;
    // The identity comes from the listing and the parent's volume serial number, so no child has
    // to be opened for it.
    entry.identity = ListedIdentity{volume_serial, fact.listing.file_index, fact.listing.size, fact.listing.last_write_time};
    entry.name = shared::unicode::to_utf8_lossy(fact.listing.name);
    entry.path = filesystem::path_identity::display_path(path);
    entry.is_directory = fact.real_folder;
    entry.modified_at_ms = filesystem::metadata::modified_at_ms(metadata);
    if (fact.real_folder) {
        // A folder the snapshot has no record for is still listed, with the sizes and the file
        // count AnalysisEntry starts with.
        if (fact.directory) {
            entry.bytes = fact.directory->allocated_bytes;
            entry.logical_bytes = fact.directory->logical_bytes;
            entry.file_count = fact.directory->file_count;
            if (fact.directory->content_fingerprint) {
                entry.content_fingerprint = filesystem::metadata::digest_hex(*fact.directory->content_fingerprint);
            }
        }
        return entry;
    }
    // A recorded size is preferred, so the entry agrees with the totals of the same scan. Other
    // entries, such as files below the recording threshold, have their size on disk worked out
    // from the listing.
    if (fact.large_file) {
        entry.bytes = fact.large_file->allocated_bytes;
        entry.logical_bytes = fact.large_file->logical_bytes;
    } else {
        entry.bytes = on_disk_bytes(files, path, metadata, fact.listing.allocation_size);
        entry.logical_bytes = metadata.size;
    }
    const bool link = filesystem::is_name_surrogate_reparse_point(metadata.attributes, metadata.reparse_tag);
    // A plain file counts as 1. A junction, a directory link and a file link count as 0, as what
    // they point to is not part of this folder.
    entry.file_count = (metadata.attributes & filesystem::file_attribute::directory) == 0 && !link ? 1 : 0;
    return entry;
}

AnalysisScanResult analysis_result(const FilesystemPort& files, const WindowsPath& root,
                                   const DirectoryRecord& root_record, const std::vector<ChildFacts>& facts,
                                   std::uint32_t volume_serial) {
    AnalysisScanResult result;
    result.root = filesystem::path_identity::display_path(root);
    result.scanned_at_ms = root_record.scanned_at_ms;
    // The total is the one the scan recorded for the root, not a sum over the entries below, so it
    // can differ from that sum when the folder changed since the scan.
    result.total_bytes = root_record.allocated_bytes;
    result.skipped_count = root_record.skipped_count;
    result.entries.reserve(facts.size());
    for (const auto& fact : facts) result.entries.push_back(analysis_entry(files, fact, volume_serial));
    result.entry_count = result.entries.size();
    order_analysis_entries(result.entries);
    return result;
}

// ---- large-file entries ---------------------------------------------------------------------

LargeFileScanResult large_file_result(const FilesystemPort& files, const WindowsPath& root,
                                      const DirectoryRecord& root_record,
                                      const std::vector<std::pair<PathKey, LargeFileRecord>>& records,
                                      std::uint64_t minimum_bytes, bool cache_reused) {
    const PathKey root_key = path_key(root);
    LargeFileScanResult result;
    result.root = filesystem::path_identity::display_path(root);
    result.scanned_at_ms = root_record.scanned_at_ms;
    result.skipped_count = root_record.skipped_count;
    result.minimum_bytes = minimum_bytes;
    result.cache_reused = cache_reused;
    // Two names of one file (hard links) are both listed, but their file counts once in the total.
    std::set<std::pair<std::uint32_t, std::uint64_t>> counted;
    // The application's own files are never offered for deletion.
    const auto application_folders = files.application_folders();
    for (const auto& [key, record] : records) {
        // The key test matters for callers that pass records from a wider area; large_files_below
        // has already applied both tests to those it selected.
        if (!key_at_or_below(key, root_key) || record.allocated_bytes < minimum_bytes) continue;
        const WindowsPath path(key);
        if (files.is_protected_system_name(path, root, SystemProtectionLevel::Standard)) continue;
        if (filesystem::path_identity::path_is_within_any(path, application_folders)) continue;
        LargeFileEntry entry;
        auto name = path.file_name();
        entry.name = name ? shared::unicode::to_utf8_lossy(*name) : std::string();
        entry.path = filesystem::path_identity::display_path(path);
        auto parent = path.parent();
        // A path without a parent is shown under the scanned root.
        entry.parent_path = filesystem::path_identity::display_path(parent ? *parent : root);
        entry.bytes = record.allocated_bytes;
        entry.modified_at_ms = record.modified_at_ms;
        entry.logical_bytes = record.logical_bytes;
        entry.identity = record.identity;
        // Serial number and file index are padded to 8 and 16 hexadecimal digits, so serial 0x1a2b
        // with index 5 becomes 00001a2b-0000000000000005. Two names of one file get the same text.
        if (record.identity) entry.file_id = fmt::format("{:08x}-{:016x}", record.identity->volume_serial, record.identity->file_index);
        if (record.link_count > 1) entry.link_count = record.link_count;
        // The set accepts an identity once, so two names of one 5 GB file add 5 GB and not 10 GB
        // to the total. A record without an identity cannot be matched with another and is added
        // each time.
        if (!record.identity || counted.emplace(record.identity->volume_serial, record.identity->file_index).second)
            result.total_bytes = saturating_add(result.total_bytes, entry.bytes);
        result.entries.push_back(std::move(entry));
    }
    // Ordering comes before the cut, because the order decides which entries stay. The total count
    // and total bytes are taken over the full list, so they can exceed what the returned entries
    // add up to.
    order_large_file_entries(result.entries);
    result.total_count = result.entries.size();
    if (result.entries.size() > large_file_entry_limit) result.entries.resize(large_file_entry_limit);
    result.returned_count = result.entries.size();
    result.truncated = result.returned_count < result.total_count;
    return result;
}

// One name of a file with several went: the file's other names the cache holds have one fewer.
void one_name_fewer(PathMap<LargeFileRecord>& large_files, const LargeFileRecord& removed) {
    // A file with a single name has no others to correct, and without an identity its other names
    // cannot be found.
    if (removed.link_count <= 1 || !removed.identity) return;
    for (auto& [key, record] : large_files) {
        // The caller has already erased the removed name, so this touches the remaining ones: of
        // three names with a count of 3, the two left drop to 2. The count does not go below 1,
        // since a listed name is itself one.
        if (record.identity && record.identity->same_file(*removed.identity))
            record.link_count = std::max<std::uint32_t>(record.link_count - 1, 1);
    }
}

template <typename Map>
std::vector<std::pair<PathKey, LargeFileRecord>> large_files_below(const Map& map, std::string_view root_key,
                                                                   std::uint64_t minimum_bytes) {
    // The records are copied, so that the caller can filter and format them, which may ask the
    // platform about each path, without holding the cache's lock.
    std::vector<std::pair<PathKey, LargeFileRecord>> selected;
    for (const auto& [key, record] : map) {
        if (record.allocated_bytes >= minimum_bytes && key_at_or_below(key, root_key)) selected.emplace_back(key, record);
    }
    return selected;
}

}  // namespace

// ---- locking ------------------------------------------------------------------------------------

template <typename Work>
auto AnalysisIndexCache::locked(Work&& work) const -> decltype(work(std::declval<State&>())) {
    // The guard lives until the work has returned, and the work runs on the state itself. As an
    // unavailable cache is reported through the same return type, the work has to return a
    // CacheResult.
    auto guard = state_.lock();  // a fault inside poisons it: the cache is unavailable from then on
    if (!guard) return failure(cache_unavailable_message);
    return work(**guard);
}

std::optional<PathKey> AnalysisIndexCache::deepest_cached_root(const State& state, std::string_view key) {
    std::optional<PathKey> deepest;
    for (const auto& [root, facts] : state.roots) {
        // Every candidate is a prefix of the key, so the longer one is the deeper one.
        if (key_at_or_below(key, root) && (!deepest || root.size() > deepest->size())) deepest = root;
    }
    return deepest;
}

void AnalysisIndexCache::remove_subtree(State& state, std::string_view key, Released& released) {
    erase_at_or_below(state.directories, key);
    erase_at_or_below(state.large_files, key);
    erase_at_or_below(state.roots, key);
    for (auto it = state.validations.begin(); it != state.validations.end();) {
        if (key_at_or_below(it->first, key)) {
            // The validation is handed to the caller's list instead of being destroyed here. The
            // callers declare that list before they take the lock, so it is destroyed after the
            // lock is given up.
            released.push_back(std::move(it->second.validation));
            it = state.validations.erase(it);
        } else {
            ++it;
        }
    }
    // Recency must lose the same roots as the root map: publish counts the roots in one and picks
    // the one to evict from the other.
    std::erase_if(state.recency, [&](const PathKey& root) { return key_at_or_below(root, key); });
}

void AnalysisIndexCache::forget_linked_roots_above(State& state, std::string_view key, Released& released) {
    // The roots are collected first, because remove_subtree erases from the very map this loop
    // walks.
    std::vector<PathKey> forgotten;
    for (const auto& [root, facts] : state.roots) {
        // In such a root a file of several names is counted once, so the loss or change of one
        // name does not tell by how much the total changes. The root is dropped rather than
        // corrected; a root equal to the key is included.
        if (key_at_or_below(key, root) && facts.counts_linked_files) forgotten.push_back(root);
    }
    for (const auto& root : forgotten) {
        remove_subtree(state, root, released);
        log::info(cache_log_target, "analysis_cache_root_forgotten reason=linked_files");
    }
}

void AnalysisIndexCache::touch(State& state, const PathKey& root) {
    // An unknown root is ignored, so that recency does not name a root the cache no longer has.
    // Otherwise the root moves to the back, the most recently used end, and stands in the list
    // once.
    if (!state.roots.contains(root)) return;
    std::erase(state.recency, root);
    state.recency.push_back(root);
}

CacheResult<void> AnalysisIndexCache::touch_root(const PathKey& root) {
    return locked([&](State& state) -> CacheResult<void> {
        touch(state, root);
        return {};
    });
}

CacheResult<void> AnalysisIndexCache::forget_root(const PathKey& root) {
    Released released;
    return locked([&](State& state) -> CacheResult<void> {
        remove_subtree(state, root, released);
        return {};
    });
}

CacheResult<void> AnalysisIndexCache::remember_validation(const PathKey& root, const FilesystemChangeToken& token,
                                                          const FilesystemChangeValidation& validation) {
    // Declared outside the locked work, so that a replaced validation is destroyed after the lock
    // is given up.
    std::optional<FilesystemChangeValidation> replaced;
    return locked([&](State& state) -> CacheResult<void> {
        if (!state.roots.contains(root)) return {};  // forgotten meanwhile: nothing to remember for
        auto [it, inserted] = state.validations.try_emplace(root, RememberedValidation{token, validation});
        if (!inserted) {
            replaced = std::move(it->second.validation);
            it->second = RememberedValidation{token, validation};
        }
        return {};
    });
}

// ---- lookup -------------------------------------------------------------------------------------

CacheResult<bool> AnalysisIndexCache::lookup(const ScanPlatform& platform, const WindowsPath& path, CacheQueryKind kind,
                                             const CancellationCheck& cancelled) {
    // True means the cached snapshot may be read, false that there is none to use, and
    // cancellation is an error of its own. The root's facts are copied out first, because reading
    // the journal under the lock would hold up every other user of the cache.
    auto is_cancelled = [&] { return cancelled && cancelled(); };
    if (is_cancelled()) return failure(cancelled_message);
    const PathKey key = path_key(path);

    struct Candidate {
        PathKey root;
        SnapshotCoverage coverage;
        std::optional<FilesystemChangeToken> token;
        std::optional<FilesystemChangeValidation> remembered;
        bool is_root;
    };
    auto found = locked([&](State& state) -> CacheResult<std::optional<Candidate>> {
        // A record for the folder is not enough: it also needs a root at or above it, whose
        // coverage and change token say how far the record can be relied on.
        if (!state.directories.contains(key)) return std::nullopt;
        auto root = deepest_cached_root(state, key);
        if (!root) return std::nullopt;
        const RootFacts& facts = state.roots.find(*root)->second;
        Candidate candidate{*root, facts.coverage, facts.token, std::nullopt, *root == key};
        if (facts.token) {
            auto remembered = state.validations.find(*root);
            // An answer remembered for another token describes changes since another point in
            // time, so it says nothing about this snapshot.
            if (remembered != state.validations.end() && remembered->second.token == *facts.token) {
                candidate.remembered = remembered->second.validation;
            }
        }
        return candidate;
    });
    if (!found) return std::unexpected(std::move(found.error()));
    if (!*found) return false;
    const Candidate& candidate = **found;

    auto reuse = [&]() -> CacheResult<bool> {
        if (auto touched = touch_root(candidate.root); !touched) return std::unexpected(std::move(touched.error()));
        return true;
    };
    auto forget = [&]() -> CacheResult<bool> {
        if (auto forgotten = forget_root(candidate.root); !forgotten) return std::unexpected(std::move(forgotten.error()));
        return false;
    };

    // A complete snapshot answers large-file queries, and analyses of folders below its root,
    // without asking the journal; an analysis of the root itself goes on to validation. A snapshot
    // of large files alone has no folder sizes, so an analysis forgets it at once, while a
    // large-file query validates it.
    if (candidate.coverage == SnapshotCoverage::Complete) {
        if (kind == CacheQueryKind::LargeFiles || !candidate.is_root) return reuse();
    } else if (kind == CacheQueryKind::Analysis) {
        return forget();
    }

    // Validate the root against the change journal.
    if (is_cancelled()) return failure(cancelled_message);
    bool clean = false;
    if (!candidate.token) {
        clean = false;
    } else if (candidate.remembered && candidate.remembered->is_reusable()) {
        clean = candidate.remembered->status() == FilesystemChangeStatus::Clean;
    } else {
        // A remembered answer that may not be reused is read again from the stored cursor.
        auto validation = platform.scans.read_changes_since(WindowsPath(candidate.root), *candidate.token, cancelled);
        // Cancellation is tested before the answer is looked at, since a read cut short would
        // otherwise pass for a failed validation and cost a root that may be perfectly current.
        if (is_cancelled()) return failure(cancelled_message);
        if (!validation) {
            // A failed read is not passed on as an error: the root counts as changed and is
            // forgotten, so the caller gets false.
            log::warn(cache_log_target, "analysis_cache_change_validation_failed diagnostic={}", validation.error().message);
        } else if (validation->status() == FilesystemChangeStatus::Clean) {
            clean = true;
            if (auto remembered = remember_validation(candidate.root, *candidate.token, *validation); !remembered) {
                return std::unexpected(std::move(remembered.error()));
            }
        }
    }
    if (clean) return reuse();
    if (is_cancelled()) return failure(cancelled_message);
    return forget();
}

// ---- reads --------------------------------------------------------------------------------------

CacheResult<std::optional<AnalysisScanResult>> AnalysisIndexCache::read_analysis(const FilesystemPort& files,
                                                                                 filesystem::FileSystem& file_system,
                                                                                 const WindowsPath& path) {
    const PathKey key = path_key(path);
    // The record is copied and the lock given up before the folder is listed, so that slow disk
    // access does not block the cache. No record gives an empty value, which is different from an
    // error.
    auto record = locked([&](State& state) -> CacheResult<std::optional<DirectoryRecord>> {
        auto found = state.directories.find(key);
        if (found == state.directories.end()) return std::nullopt;
        return found->second;
    });
    if (!record) return std::unexpected(std::move(record.error()));
    if (!*record) return std::nullopt;

    auto children = list_root_children(file_system, path);
    if (!children) return std::unexpected(std::move(children.error()));

    // The cache may have changed while the folder was listed, so a child can lack a record
    // although the root's copy still counts it. The pointers the two lookups return lead into the
    // maps and are valid just under this lock; child_facts copies what they point to.
    auto facts = locked([&](State& state) -> CacheResult<std::vector<ChildFacts>> {
        return child_facts(
            key, std::move(children->children),
            [&](std::string_view child) -> const DirectoryRecord* {
                auto found = state.directories.find(child);
                return found == state.directories.end() ? nullptr : &found->second;
            },
            [&](std::string_view child) -> const LargeFileRecord* {
                auto found = state.large_files.find(child);
                return found == state.large_files.end() ? nullptr : &found->second;
            });
    });
    if (!facts) return std::unexpected(std::move(facts.error()));
    return analysis_result(files, path, **record, *facts, children->volume_serial);
}

CacheResult<LargeFileScanResult> AnalysisIndexCache::read_large_files(const FilesystemPort& files,
                                                                      const WindowsPath& path, std::uint64_t minimum_bytes) {
    const PathKey key = path_key(path);
    struct Selection {
        DirectoryRecord root;
        std::vector<std::pair<PathKey, LargeFileRecord>> records;
    };
    // The root record and the files are taken under one lock, so both belong to the same state. If
    // the root went after lookup approved it, the caller gets an error and not an empty list.
    auto selection = locked([&](State& state) -> CacheResult<Selection> {
        auto found = state.directories.find(key);
        if (found == state.directories.end()) return failure(large_file_result_gone_message);
        return Selection{found->second, large_files_below(state.large_files, key, minimum_bytes)};
    });
    if (!selection) return std::unexpected(std::move(selection.error()));
    return large_file_result(files, path, selection->root, selection->records, minimum_bytes, true);
}

CacheResult<std::uint64_t> AnalysisIndexCache::current_revision() {
    // apply_removal, apply_partial_removal and clear raise this number, publish does not. A scan
    // that hands publish the value read at its start can thus be refused if something was removed
    // meanwhile.
    return locked([&](State& state) -> CacheResult<std::uint64_t> { return state.revision; });
}

// ---- publish ------------------------------------------------------------------------------------

void AnalysisIndexCache::evict_for_new_root(State& state, Released& released) {
    const std::size_t before = state.roots.size();
    // The key is copied, because remove_subtree erases it from recency and a reference to the
    // front would dangle. The caller makes sure that recency is not empty.
    const PathKey oldest = state.recency.front();
    remove_subtree(state, oldest, released);
    log::info(cache_log_target, "analysis_cache_root_evicted roots_before={} roots_after={} root_limit={}", before,
              state.roots.size(), root_limit);
}

// Gives true when the snapshot was taken in and false when it was overtaken. Both refusals are
// decided before the first change to the state, so a refused snapshot leaves the cache as it was.
CacheResult<bool> AnalysisIndexCache::publish(const WindowsPath& root, const DirectoryRecord& root_record, InMemoryIndex index,
                                              SnapshotCoverage coverage, bool refresh, std::uint64_t generation,
                                              std::uint64_t expected_revision) {
    const PathKey key = path_key(root);
    Released released;  // released after the lock is given up
    return locked([&](State& state) -> CacheResult<bool> {
        // If the scan started at revision 7 and a deletion raised it to 8, the snapshot may still
        // contain the deleted item, and publishing it would bring that item back.
        if (state.revision != expected_revision) {
            log::info(cache_log_target,
                      "analysis_cache_publish_skipped generation={} reason=concurrent_mutation expected_revision={} "
                      "actual_revision={}",
                      generation, expected_revision, state.revision);
            return false;
        }
        bool overlapping = false;
        for (const auto& [cached, facts] : state.roots) {
            if (!key_at_or_below(cached, key) && !key_at_or_below(key, cached)) continue;
            overlapping = true;
            if (facts.generation > generation) {
                log::info(cache_log_target, "analysis_cache_publish_skipped generation={} reason=newer_snapshot", generation);
                return false;
            }
        }

        // A large-file snapshot inside a complete tree knows nothing of the folders' sizes: it
        // refreshes only the large-file records there and leaves the tree's directories alone.
        if (coverage == SnapshotCoverage::LargeFilesOnly) {
            for (const auto& [cached, facts] : state.roots) {
                if (facts.coverage != SnapshotCoverage::Complete || !key_at_or_below(key, cached)) continue;
                // The old records go first, so that files which have since vanished or shrunk
                // below the threshold do not survive the merge. No root is added, so the enclosing
                // root keeps its coverage, generation and token.
                erase_at_or_below(state.large_files, key);
                merge_replacing(state.large_files, std::move(index.large_files()));
                log::info(cache_log_target,
                          "analysis_cache_publish_merged generation={} reason=large_files_inside_complete_root", generation);
                return true;
            }
        }

        if (!refresh && !overlapping) {
            auto remembered = state.validations.find(key);
            if (remembered != state.validations.end() &&
                (!index.change_token() || remembered->second.token != *index.change_token())) {
                released.push_back(std::move(remembered->second.validation));
                state.validations.erase(remembered);
            }
        } else {
            // Folder totals merged by difference would count a file of several names twice or not at all.
            forget_linked_roots_above(state, key, released);
            // This lookup has to follow the call above, which may have erased the record together
            // with a root over it.
            auto old = state.directories.find(key);
            if (old != state.directories.end()) {
                const DirectoryRecord previous = old->second;
                auto ancestors = ancestor_keys(key);
                // The ancestors are corrected by the difference: if a parent holds 100 bytes and
                // this folder went from 30 to 45, the parent becomes 100 - 30 + 45 = 115. Index 0
                // is the folder itself, whose record is replaced below.
                for (std::size_t i = 1; i < ancestors.size(); ++i) {
                    auto ancestor = state.directories.find(ancestors[i]);
                    if (ancestor == state.directories.end()) continue;
                    DirectoryRecord& x = ancestor->second;
                    x.allocated_bytes = saturating_add(shared::saturating_subtract(x.allocated_bytes, previous.allocated_bytes),
                                                       root_record.allocated_bytes);
                    x.logical_bytes = saturating_add(shared::saturating_subtract(x.logical_bytes, previous.logical_bytes),
                                                     root_record.logical_bytes);
                    x.file_count = saturating_add(shared::saturating_subtract(x.file_count, previous.file_count), root_record.file_count);
                    x.skipped_count = saturating_add(shared::saturating_subtract(x.skipped_count, previous.skipped_count),
                                                     root_record.skipped_count);
                    x.scanned_at_ms = root_record.scanned_at_ms;
                }
            }
            // Merging replaces equal keys but removes nothing, so records of files and folders
            // that no longer exist have to be dropped here. This also takes out the key's own
            // root, which therefore does not count against the limit below.
            remove_subtree(state, key, released);
        }

        // The loop goes on until there is room for one more: with a limit of 8 and 8 roots cached,
        // one is evicted and the new root becomes the eighth. Roots below an evicted one go with
        // it.
        while (state.roots.size() >= root_limit) {
            if (state.recency.empty()) return failure("the analysis cache root recency is inconsistent");
            evict_for_new_root(state, released);
        }

        const auto token = index.change_token();
        merge_replacing(state.directories, std::move(index.directories()));
        merge_replacing(state.large_files, std::move(index.large_files()));
        state.roots.insert_or_assign(key, RootFacts{coverage, generation, token, index.counts_linked_files()});
        // The key is erased before it is added, so that recency holds it once, at the most
        // recently used end.
        std::erase(state.recency, key);
        state.recency.push_back(key);
        return true;
    });
}

// ---- removals -----------------------------------------------------------------------------------

void AnalysisIndexCache::apply_removal(const WindowsPath& path, std::uint64_t logical_bytes, std::uint64_t allocated_bytes,
                                       std::uint64_t file_count, bool is_directory) {
    const PathKey key = path_key(path);
    Released released;
    auto guard = state_.lock();  // a fault inside poisons it: the cache is unavailable from then on
    if (!guard) {
        log::warn(cache_log_target, "analysis_cache_update_failed reason=poisoned_lock");
        return;
    }
    State& state = **guard;
    // The revision rises even if the cache holds nothing for the path, because a scan still
    // running may have seen the item and must not publish it.
    state.revision = saturating_add(state.revision, 1);
    forget_linked_roots_above(state, key, released);
    if (is_directory) {
        // The recorded sizes replace the caller's, since the ancestors' totals were built from
        // them. They are read before remove_subtree erases the record.
        if (auto found = state.directories.find(key); found != state.directories.end()) {
            allocated_bytes = found->second.allocated_bytes;
            logical_bytes = found->second.logical_bytes;
        }
        remove_subtree(state, key, released);
    } else if (auto found = state.large_files.find(key); found != state.large_files.end()) {
        allocated_bytes = found->second.allocated_bytes;
        logical_bytes = found->second.logical_bytes;
        // Copied before the erase, which destroys the record that one_name_fewer still needs.
        const LargeFileRecord removed = found->second;
        state.large_files.erase(found);
        one_name_fewer(state.large_files, removed);
    }
    // The list begins with the removed item, which is skipped as it has no directory record any
    // more. Subtraction stops at 0, so differing figures cannot wrap a total round to a huge
    // number.
    for (const auto& ancestor : ancestor_keys(key)) {
        auto found = state.directories.find(ancestor);
        if (found == state.directories.end()) continue;
        DirectoryRecord& record = found->second;
        record.allocated_bytes = shared::saturating_subtract(record.allocated_bytes, allocated_bytes);
        record.logical_bytes = shared::saturating_subtract(record.logical_bytes, logical_bytes);
        record.file_count = shared::saturating_subtract(record.file_count, file_count);
        // The fingerprint described the contents before the removal and would now match folders
        // that are no longer equal.
        record.content_fingerprint.reset();
    }
}

void AnalysisIndexCache::apply_partial_removal(const WindowsPath& path, const RemainingTree& remaining, const TreeTotals& removed) {
    const PathKey key = path_key(path);
    // Both lookup tables are built before the lock is taken, so that converting many paths does
    // not hold up the cache.
    PathMap<TreeTotals> directories_left;
    for (const auto& [directory, totals] : remaining.directories) directories_left.emplace(path_key(directory), totals);
    std::unordered_set<PathKey> files_left;
    for (const auto& file : remaining.files) files_left.insert(path_key(file));

    Released released;  // released after the lock is given up
    auto guard = state_.lock();
    if (!guard) {
        log::warn(cache_log_target, "analysis_cache_update_failed reason=poisoned_lock");
        return;
    }
    State& state = **guard;
    state.revision = saturating_add(state.revision, 1);
    forget_linked_roots_above(state, key, released);
    // The caller's figures serve when the cache has no record of the item. Otherwise the loss
    // follows from the record: 100 bytes before and 30 measured left make 70 gone. This must come
    // before the loop below, which overwrites or erases that record.
    TreeTotals gone = removed;
    if (auto found = state.directories.find(key); found != state.directories.end()) {
        const DirectoryRecord& before = found->second;
        gone = TreeTotals{shared::saturating_subtract(before.allocated_bytes, remaining.totals.allocated_bytes),
                          shared::saturating_subtract(before.logical_bytes, remaining.totals.logical_bytes),
                          shared::saturating_subtract(before.file_count, remaining.totals.file_count)};
    } else if (auto file = state.large_files.find(key); file != state.large_files.end()) {
        // A large file is taken off its ancestors with its full recorded size and as one file.
        gone = TreeTotals{file->second.allocated_bytes, file->second.logical_bytes, 1};
    }
    for (auto it = state.directories.begin(); it != state.directories.end();) {
        if (!key_at_or_below(it->first, key)) {
            ++it;
            continue;
        }
        // A folder not among the remaining ones was deleted and loses its record. One that remains
        // takes over the measured totals and keeps its other facts, apart from the fingerprint.
        auto left = directories_left.find(it->first);
        if (left == directories_left.end()) {
            it = state.directories.erase(it);
            continue;
        }
        DirectoryRecord& record = it->second;
        record.allocated_bytes = left->second.allocated_bytes;
        record.logical_bytes = left->second.logical_bytes;
        record.file_count = left->second.file_count;
        record.content_fingerprint.reset();
        ++it;
    }
    // Records of files that are still there stay untouched.
    std::erase_if(state.large_files, [&](const auto& entry) {
        return key_at_or_below(entry.first, key) && !files_left.contains(entry.first);
    });
    for (const auto& ancestor : ancestor_keys(key)) {
        if (ancestor == key) continue;  // the item itself holds what was measured left
        auto found = state.directories.find(ancestor);
        if (found == state.directories.end()) continue;
        DirectoryRecord& record = found->second;
        record.allocated_bytes = shared::saturating_subtract(record.allocated_bytes, gone.allocated_bytes);
        record.logical_bytes = shared::saturating_subtract(record.logical_bytes, gone.logical_bytes);
        record.file_count = shared::saturating_subtract(record.file_count, gone.file_count);
        record.content_fingerprint.reset();
    }
}

CacheResult<void> AnalysisIndexCache::clear() {
    // The contents are swapped into these locals, which outlive the lock, so that freeing large
    // maps does not block other users. Raising the revision makes publish refuse scans begun
    // before the clear.
    PathMap<DirectoryRecord> directories;
    PathMap<LargeFileRecord> large_files;
    PathMap<RootFacts> roots;
    PathMap<RememberedValidation> validations;
    std::vector<PathKey> recency;
    return locked([&](State& state) -> CacheResult<void> {
        directories.swap(state.directories);
        large_files.swap(state.large_files);
        roots.swap(state.roots);
        validations.swap(state.validations);
        recency.swap(state.recency);
        state.revision = saturating_add(state.revision, 1);
        return {};
    });
}

// ---- views --------------------------------------------------------------------------------------

std::vector<AnalysisIndexCache::RootView> AnalysisIndexCache::roots() const {
    std::vector<RootView> views;
    auto guard = state_.lock();
    if (!guard) return views;
    const State& state = **guard;
    // The views follow recency, the least recently used root first. An unavailable cache gives an
    // empty list, the same as a cache without roots.
    for (const auto& root : state.recency) {
        auto facts = state.roots.find(root);
        if (facts == state.roots.end()) continue;
        views.push_back(RootView{root, facts->second.coverage, facts->second.generation, facts->second.token.has_value(),
                                 state.validations.contains(root)});
    }
    return views;
}

std::optional<DirectoryRecord> AnalysisIndexCache::directory(const WindowsPath& path) const {
    // The record is returned as a copy. An empty value means either that the path is not cached or
    // that the cache is unavailable.
    auto guard = state_.lock();
    if (!guard) return std::nullopt;
    const State& state = **guard;
    auto found = state.directories.find(path_key(path));
    if (found == state.directories.end()) return std::nullopt;
    return found->second;
}

std::optional<LargeFileRecord> AnalysisIndexCache::large_file(const WindowsPath& path) const {
    auto guard = state_.lock();
    if (!guard) return std::nullopt;
    const State& state = **guard;
    auto found = state.large_files.find(path_key(path));
    if (found == state.large_files.end()) return std::nullopt;
    return found->second;
}

std::size_t AnalysisIndexCache::directory_count() const {
    auto guard = state_.lock();
    if (!guard) return 0;
    const State& state = **guard;
    return state.directories.size();
}

AnalysisIndexCache& process_cache() {
    // The cache is created on the first call, and the language makes that safe when several
    // threads call at once.
    static AnalysisIndexCache cache;
    return cache;
}

// ---- builders on a fresh snapshot -------------------------------------------------------------

CacheResult<AnalysisScanResult> analysis_of_snapshot(const FilesystemPort& files, filesystem::FileSystem& file_system,
                                                     const WindowsPath& root, const DirectoryRecord& root_record,
                                                     const InMemoryIndex& index) {
    // No cache lock is involved, since the records come from the caller's own index. As publish
    // moves the maps out of the index it is given, this needs an index that still has them.
    auto children = list_root_children(file_system, root);
    if (!children) return std::unexpected(std::move(children.error()));
    auto facts = child_facts(
        path_key(root), std::move(children->children), [&](std::string_view child) { return index.find_directory(child); },
        [&](std::string_view child) { return index.find_large_file(child); });
    return analysis_result(files, root, root_record, facts, children->volume_serial);
}

LargeFileScanResult large_files_of_snapshot(const FilesystemPort& files, const WindowsPath& root,
                                            const DirectoryRecord& root_record, const InMemoryIndex& index,
                                            std::uint64_t minimum_bytes) {
    // The same selection and formatting as for a cached list, but marked as not reused from the
    // cache.
    return large_file_result(files, root, root_record, large_files_below(index.large_files(), path_key(root), minimum_bytes),
                             minimum_bytes, false);
}

}  // namespace quillfern::core::storage::index
