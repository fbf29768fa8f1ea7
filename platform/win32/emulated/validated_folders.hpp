#pragma once
// Folders whose way down from a drive root was validated during the open operations (a scan, a
// deletion batch: core::filesystem::OperationScope): every folder on the way a plain directory of
// the root's device, no link, no mount point, each name shown as itself by its parent's listing.
// An open below such a folder opens the folder again in one step beneath the root
// (RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_XDEV) and uses it when it is still the
// folder validated (device and inode); the names on the way are not looked up again. A folder
// renamed, moved or replaced by a link fails that step or answers another identity, and is then
// resolved name by name again. Everything is dropped when the last operation ends, so listings
// that change between operations are always seen; each operation holds the deep folders' kept
// places (host_io.hpp, hold_known_places) while it is open.
#include "platform/win32/emulated/drive_map.hpp"
#include "platform/win32/emulated/host_io.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

namespace quillfern::platform::win32::emulated {

class ValidatedFolders {
public:
    static constexpr std::size_t folders_limit = 65'536;

    void begin_operation();
    void end_operation();

    struct Reopened {
        UniqueFd directory;
        HostStat stat;  // taken through `directory`
    };
    // The folder at `relative` ("a/b", host names) below the drive's root, when it was validated
    // during the current operations and the way still leads to it.
    std::optional<Reopened> reopen(const DriveConfig& drive, std::string_view relative);
    // The drive's root folder, opened once for the current operations; none outside them.
    std::shared_ptr<UniqueFd> root(const DriveConfig& drive);
    // Whether the folder at `relative` ("" the drive root) was validated during the current
    // operations (and not found changed since).
    bool validated(const DriveConfig& drive, std::string_view relative);
    // A folder just validated name by name, as `stat` (taken through its descriptor) shows it.
    void remember(const DriveConfig& drive, std::string_view relative, const HostStat& stat);

private:
    struct Identity {
        std::uint64_t dev = 0;
        std::uint64_t ino = 0;
    };
    static std::string key(const DriveConfig& drive, std::string_view relative);

    std::mutex mutex_;
    int operations_ = 0;
    std::unordered_map<std::string, Identity> folders_;
    std::unordered_map<char, std::shared_ptr<UniqueFd>> roots_;  // each drive root, opened once per operation
};

}  // namespace quillfern::platform::win32::emulated
