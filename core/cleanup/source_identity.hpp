#pragma once
// Which entry a clean-up source is: its volume serial number, file index and creation time,
// whether it is a folder, and for a project artefact the number of files it held. A source that
// has another identity than when it was scanned is another entry (replaced, moved in, swapped for
// a link), whatever its path says. The creation time is part of it because a file index alone can
// come back: a file system may give a new folder the number of one just removed.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <optional>

namespace quillfern::core::cleanup {

struct SourceIdentity {
    std::uint32_t volume_serial = 0;
    std::uint64_t file_index = 0;
    std::uint64_t creation_time = 0;          // Windows file time
    bool directory = false;                   // a plain folder (not a link, junction or placeholder)
    std::optional<std::uint64_t> file_count;  // project artefacts only
    friend bool operator==(const SourceIdentity&, const SourceIdentity&) = default;
};

// The identity of the entry itself, a final link not followed; none when it cannot be read.
std::optional<SourceIdentity> identity_of(filesystem::FileSystem& files, const filesystem::WindowsPath& path);
SourceIdentity identity_of(const filesystem::FileInformation& information);

// The same entry: volume, file index, creation time and kind agree (the file count is compared by
// its owner).
bool same_entry(const SourceIdentity& scanned, const SourceIdentity& now);

}  // namespace quillfern::core::cleanup
