#pragma once
// What a scan records of a file beyond its size and last-write time, so that a deletion can tell
// the file it is about to remove (or keep) from one that merely looks like it: which file it is
// (volume serial number and file index) and when its contents or attributes last changed (the
// change time, which nobody can set back the way a last-write time can). A file overwritten in
// place with its last-write time restored has another change time; another file moved into its
// place has another identity.
//
// Adding or removing a name of the file (a hard link) moves its change time too. That alone does
// not say the file is as scanned: a name can go and the file be overwritten in place with its time
// put back in one go, and only the change time would tell. So a moved change time counts as a
// change whatever moved it; a caller that removes a name itself takes the identity that removal
// left (ScannedFileRemoval::surviving) as the one to expect of the file's other names.
#include <cstdint>

namespace quillfern::core::filesystem {
struct FileInformation;
}

namespace quillfern::core::storage {

struct ScannedIdentity {
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    std::uint64_t change_time = 0;  // Windows file time
    std::uint32_t number_of_links = 1;  // the file's names when read

    // The same file, whatever its change time.
    bool same_file(const ScannedIdentity& other) const {
        return volume_serial == other.volume_serial && file_index == other.file_index;
    }
    // `now`, read from the file at a path, is still the file this scan recorded, unchanged as far
    // as its change time can tell (whatever its number of names is now).
    bool still_as_scanned(const ScannedIdentity& now) const { return same_file(now) && change_time == now.change_time; }
    friend bool operator==(const ScannedIdentity&, const ScannedIdentity&) = default;
};

ScannedIdentity scanned_identity_of(const filesystem::FileInformation& information);

}  // namespace quillfern::core::storage
