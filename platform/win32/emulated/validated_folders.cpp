/*
 * Keeps, while at least one operation is open, the device and inode of validated folders and one
 * open descriptor for each drive root. Callers record a folder with remember and later get it back
 * through reopen, which compares what it opens with the recorded identity. One mutex guards the
 * counter and both maps, and lookups outside an operation find nothing.
 */
#include "platform/win32/emulated/validated_folders.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <unistd.h>

namespace quillfern::platform::win32::emulated {

void ValidatedFolders::begin_operation() {
    std::lock_guard lock(mutex_);
    ++operations_;
    hold_known_places();
}

void ValidatedFolders::end_operation() {
    std::lock_guard lock(mutex_);
    // An end without a matching begin is ignored, so the counter stays at 0 or above and no places
    // are released that were not held.
    if (operations_ == 0) return;
    release_known_places();
    if (--operations_ == 0) {
        folders_.clear();
        roots_.clear();
    }
}

std::string ValidatedFolders::key(const DriveConfig& drive, std::string_view relative) {
    std::string text(1, drive.letter);
    text += ':';
    text += relative;
    return text;
}

std::shared_ptr<UniqueFd> ValidatedFolders::root(const DriveConfig& drive) {
    std::lock_guard lock(mutex_);
    if (operations_ == 0) return nullptr;
    auto& slot = roots_[drive.letter];
    if (!slot) {
        auto opened = std::make_shared<UniqueFd>(::open(drive.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
        // The slot stays empty after a failed open, so the next call tries again.
        if (!opened->valid()) return nullptr;
        slot = std::move(opened);
    }
    return slot;
}

bool ValidatedFolders::validated(const DriveConfig& drive, std::string_view relative) {
    std::lock_guard lock(mutex_);
    if (operations_ == 0) return false;
    // The root itself counts as validated without an entry.
    return relative.empty() || folders_.contains(key(drive, relative));
}

std::optional<ValidatedFolders::Reopened> ValidatedFolders::reopen(const DriveConfig& drive, std::string_view relative) {
    std::shared_ptr<UniqueFd> root;
    Identity expected;
    {
        std::lock_guard lock(mutex_);
        if (operations_ == 0) return std::nullopt;
        auto found = folders_.find(key(drive, relative));
        if (found == folders_.end()) return std::nullopt;
        expected = found->second;
        auto& slot = roots_[drive.letter];
        if (!slot) {
            auto opened = std::make_shared<UniqueFd>(::open(drive.root.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
            if (!opened->valid()) return std::nullopt;
            slot = std::move(opened);
        }
        // The shared copy keeps the root descriptor open after the lock is released, even if the
        // last operation ends and clears the map meanwhile.
        root = slot;
    }
    open_how how{};
    how.flags = O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS | RESOLVE_NO_XDEV | RESOLVE_BENEATH;
    UniqueFd fd = open_beneath(root->get(), relative, how);
    std::optional<HostStat> st;
    if (fd.valid()) st = host_stat(fd.get(), "", false);
    if (!st || !st->is_dir() || st->mount_root || st->dev != expected.dev || st->ino != expected.ino) {
        std::lock_guard lock(mutex_);
        folders_.erase(key(drive, relative));  // changed: validate it name by name again
        return std::nullopt;
    }
    return Reopened{std::move(fd), *st};
}

void ValidatedFolders::remember(const DriveConfig& drive, std::string_view relative, const HostStat& stat) {
    std::lock_guard lock(mutex_);
    if (operations_ == 0) return;
    // At the limit the whole map is dropped; this costs only new validation, as an absent folder
    // is resolved name by name.
    if (folders_.size() >= folders_limit) folders_.clear();
    folders_[key(drive, relative)] = Identity{stat.dev, stat.ino};
}

}  // namespace quillfern::platform::win32::emulated
