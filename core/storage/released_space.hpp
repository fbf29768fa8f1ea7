#pragma once
// The one measure of what a deletion frees on disk, shared by every deleting path (rule
// execution, whole-root and complete-folder clean-up, project artefacts, the special cleaners,
// duplicates, large files and analysis delete).
//
// A file's data is freed when its last name goes: removing a name of a file that keeps another
// name (a hard link) frees nothing, and a file whose names the operation removes one after another
// frees its space once, with the last one. What it frees then is what it occupies: its length or,
// for a file that occupies less than its length (sparse or compressed), what the compressed-size
// query reports (its length when that query fails), never more than its length. On a volume that
// counts references to its blocks (block clones; on the host, extents shared by a copy made by
// reference or by a snapshot), the clusters another file also references stay taken when the file
// goes: what it frees is what it occupies less those.
#include "core/filesystem/file_system.hpp"

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <unordered_map>
#include <utility>

namespace quillfern::core::storage::permanent_delete {

// What deleting a file frees, and whether that is an estimate: the file's data is stored
// compressed where the file system does not say how much room it takes (btrfs with compression),
// or what it occupies could not be asked, and its length stands in for it.
struct Releasable {
    std::uint64_t bytes = 0;
    bool estimated = false;
    friend bool operator==(const Releasable&, const Releasable&) = default;
};

// What the file occupies on disk, from facts read while the path still names it (attributes,
// length and reported allocation); the compressed-size query is asked only for a file that may
// occupy less than its length.
std::uint64_t occupied_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& path, std::uint32_t attributes,
                             std::uint64_t size, std::uint64_t allocation_size);
std::uint64_t occupied_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                             const filesystem::FileInformation& information);

// What an entry of `directory` occupies, from its listing record, for sizes offered before a
// deletion. An entry listed without its allocation (FindFirstFileEx reports none) is taken at its
// length unless it is marked sparse or compressed; one listed with an allocation below its length
// (0 for a file with no data at all) is measured.
std::uint64_t listed_occupied_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& directory,
                                    const filesystem::FindData& entry);

// Whether the file may occupy less than its length (sparse, compressed, or fewer clusters than
// bytes): only then is what it occupies asked of the volume by path.
bool may_occupy_less(const filesystem::FileInformation& information);

// What deleting the file would free of what it occupies: occupied_bytes less the clusters it
// shares with another file, where its volume counts block references (asked of the file opened at
// `path` itself, never through a link, while it is still the file `information` describes). A
// file whose references cannot be read is taken at what it occupies. The figure is an estimate
// when a part of the file is stored compressed without the room it takes being known, or when
// what a file that may occupy less than its length occupies could not be asked.
Releasable releasable_bytes(filesystem::FileSystem& files, const filesystem::WindowsPath& path,
                               const filesystem::FileInformation& information);
// As releasable_bytes, asked through `file`, the file already open (attributes suffice) and
// described by `information`: what it occupies too, so that no name of it is looked up again.
Releasable releasable_bytes(filesystem::FileSystem& files, const filesystem::FileHandle& file,
                               const filesystem::FileInformation& information);
// As releasable_bytes, for a plain-file entry of the open `listing` of `directory` about to be
// removed through it: the volume is asked through the listing, the file opened below it.
Releasable listed_releasable_bytes(filesystem::FileSystem& files, const filesystem::FileHandle& listing,
                                      const filesystem::WindowsPath& directory, const filesystem::FindData& entry);

// What removing the name freed, given the file's facts as read just before the removal (its link
// count and length) and what it occupied: all of it when that name was its last, else nothing.
Releasable freed_by_removal(const filesystem::FileInformation& before_removal, Releasable occupied);

// The names one deletion removes, possibly on several threads at once. Two names of one file
// removed at once may both have been read with the other still there, so neither looks like the
// last; the removals of such a file are tallied by its identity, and the one that brings them to
// the most names any of them read frees the file, once (every name it had then is gone: a name
// removed before that read would have read more). Thread-safe.
class RemovedNames {
public:
    // As freed_by_removal, for a name this deletion has just removed.
    Releasable freed(const filesystem::FileInformation& before_removal, Releasable occupied);

private:
    struct Tally {
        std::uint32_t removed = 0;
        std::uint32_t most_links = 0;
        bool freed = false;
    };
    std::mutex mutex_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, Tally> files_;
};

// The names a measurement before a deletion meets, for offering what the deletion would free as
// the deletion counts it: a file with several names frees its space once, with its last name, and
// nothing while a name of it lies outside what is measured. Such a file is offered at the last of
// its names met, and not at all unless every one of its names was met. Names are told apart by the
// file's index on the volume one walk lists (a walk never enters another volume). One per walk;
// not thread-safe.
class OfferedNames {
public:
    // What to offer for the listed file `entry` of `directory`, which frees `bytes` once its last
    // name goes. Where the listing does not tell how many names the file has, it is asked.
    std::uint64_t offered(filesystem::FileSystem& files, const filesystem::WindowsPath& directory, const filesystem::FindData& entry,
                          std::uint64_t bytes);

private:
    std::unordered_map<std::uint64_t, std::uint32_t> met_;  // file index -> its names met so far
};

// The names that several walks meet, each over one volume, perhaps at once on several threads:
// those of one clean-up rule over all its roots. A file with a name in each of two roots of the
// rule frees its space when the run takes both, so it is offered once, at the last of its names
// met, and not at all unless the rule's walks meet every one of them. Names are told apart by the
// volume's serial and the file's index on it. Thread-safe.
class SharedOfferedNames {
public:
    // As OfferedNames::offered, for a walk of the volume `volume_serial`.
    std::uint64_t offered(std::uint32_t volume_serial, filesystem::FileSystem& files, const filesystem::WindowsPath& directory,
                          const filesystem::FindData& entry, std::uint64_t bytes);
    // What a second look at a name met before offers: `bytes` for a file with one name, or for the
    // name of a file with several at which it was offered; nothing for its other names.
    std::uint64_t offered_again(std::uint32_t volume_serial, filesystem::FileSystem& files, const filesystem::WindowsPath& directory,
                                const filesystem::FindData& entry, std::uint64_t bytes);

private:
    struct Met {
        std::uint32_t names = 0;
        std::string offered_at;  // the name it was offered at, once every name was met
    };
    std::mutex mutex_;
    std::map<std::pair<std::uint32_t, std::uint64_t>, Met> files_;
};

}  // namespace quillfern::core::storage::permanent_delete
