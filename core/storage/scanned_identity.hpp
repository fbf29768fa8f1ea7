#pragma once
// What a scan records of a file beyond its size and last-write time, so that a deletion can tell
// the file it is about to remove (or keep) from one that merely looks like it: which file it is
// (volume serial number and file index) and when its contents or attributes last changed (the
// change time, which nobody can set back the way a last-write time can). A file overwritten in
// place with its last-write time restored has another change time; another file moved into its
// place has another identity.
#include <cstdint>

namespace quillfern::core::filesystem {
struct FileInformation;
}

namespace quillfern::core::storage {

struct ScannedIdentity {
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    std::uint64_t change_time = 0;  // Windows file time

    // The same file, whatever its change time.
    bool same_file(const ScannedIdentity& other) const {
        return volume_serial == other.volume_serial && file_index == other.file_index;
    }
    friend bool operator==(const ScannedIdentity&, const ScannedIdentity&) = default;
};

ScannedIdentity scanned_identity_of(const filesystem::FileInformation& information);

}  // namespace quillfern::core::storage
