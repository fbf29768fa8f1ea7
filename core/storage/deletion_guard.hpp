#pragma once
// The one guard every deleting feature shares: the folders no deletion may take, known by their
// file identity (volume serial number and file index) as well as by their path, so that no drive
// letter, link or spelling that leads to one of them lets it be deleted.
//
//   const DeletionGuardScope scope(DeletionGuard::take(files, DeletionGuard::folders_of(platform)));
//   ... every deletion of the operation (permanent_delete.hpp consults the scope's guard) ...
//
// The folders are resolved once, when the deleting operation starts: a deletion then compares the
// identity of the entry it opened, and of the folders above it (each looked up once per operation),
// with what the snapshot holds.
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/filesystem_port.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <mutex>
#include <set>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace quillfern::core::storage {

class DeletionGuard {
public:
    struct Folders {
        // Nothing in them is deleted, nor in any folder below them, links inside them followed:
        // the application's own folders.
        std::vector<filesystem::WindowsPath> kept;
        // Never deleted, neither themselves nor by deleting a folder above them: the profile, the
        // system and program folders, the application-data folders.
        std::vector<filesystem::WindowsPath> guarded;
        // Kept from clean-up rules (which ask for them): the home folder's protected content
        // (credentials, synchronised and version-controlled work).
        std::vector<filesystem::WindowsPath> personal;
    };

    // A guard that knows no folder.
    DeletionGuard() = default;
    DeletionGuard(DeletionGuard&& other) noexcept;
    DeletionGuard& operator=(DeletionGuard&& other) noexcept;

    // Resolves the folders once: where each one exists, its identity and the identities of the
    // folders above its final path are kept; a kept folder's subfolders are taken too.
    static DeletionGuard take(filesystem::FileSystem& files, const Folders& folders);
    // A guard that knows the folders by their paths only (nothing is read from disk).
    static DeletionGuard by_path(const Folders& folders);
    // The platform's guarded folders and the application's own folders (no personal ones).
    static Folders folders_of(const filesystem::FilesystemPort& platform);

    // By spelling: the path is, or lies above, a guarded or kept folder, or lies in a kept one.
    bool guards_path(const filesystem::WindowsPath& path) const;

    // Whether the entry opened at `path` (reached without links; `opened` read from its handle)
    // is a kept folder or lies in one, by its identity and the identities of the folders above
    // it. With `personal`, the personal folders count as kept.
    bool keeps(filesystem::FileSystem& files, const filesystem::WindowsPath& path, const filesystem::FileInformation& opened,
               bool personal = false) const;
    // Whether the folder with this identity is itself a kept folder (or, with `personal`, a
    // personal one); what lies in it is kept. A walk that enters only folders this does not keep
    // asks it of each folder it enters instead of `keeps`.
    bool keeps_folder(std::uint32_t volume_serial, std::uint64_t file_index, bool personal = false) const;
    // Tells the guard what the folder at `path` is: the identity read through a handle the caller
    // holds on it, opened through its parent's handle without following a link. What the folder
    // lies in is then known from itself and what its parent lies in, and `keeps` of an entry in it
    // never opens it by its path. A walk tells it of each folder it enters, before it asks `keeps`
    // of the entries there.
    void learn_folder(filesystem::FileSystem& files, const filesystem::WindowsPath& path, std::uint32_t volume_serial,
                      std::uint64_t file_index) const;
    // Whether removing the folder with this identity as a whole would take a kept, guarded (or,
    // with `personal`, personal) folder: it is one or lies above one.
    bool holds(std::uint32_t volume_serial, std::uint64_t file_index, bool personal = false) const;
    // Whether deleting the opened entry would take a kept or guarded folder or something inside a
    // kept one: it is kept, or holds such a folder.
    bool withholds(filesystem::FileSystem& files, const filesystem::WindowsPath& path, const filesystem::FileInformation& opened) const;

    // The folder at `path` as the machine names it, where it is or lies in a kept or guarded folder
    // reached under another name (a second drive letter, a link, a bind mount): that folder's own
    // name joined with the names below it (E:\System32, E: standing for C:\Windows, is
    // C:\Windows\System32). None where it lies in none of them or is reached by that name.
    // `identity`, when given, is the folder's own, read through a handle the caller holds on it
    // (opened without following a link); the folder is then not opened again by its path.
    std::optional<filesystem::WindowsPath> named_path(
        filesystem::FileSystem& files, const filesystem::WindowsPath& path,
        std::optional<std::pair<std::uint32_t, std::uint64_t>> identity = std::nullopt) const;
    // named_path of the folder `name` at `path` inside a folder whose named_path is `above`, for a
    // walk that holds both answers' folders: `identity` is the folder's own, read through the
    // handle on it. No path is keyed or opened.
    std::optional<filesystem::WindowsPath> named_below(const std::optional<filesystem::WindowsPath>& above,
                                                       const filesystem::WindowsPath& path, std::string_view name,
                                                       std::pair<std::uint32_t, std::uint64_t> identity) const;

private:
    using Identity = std::pair<std::uint32_t, std::uint64_t>;
    enum Membership : std::uint8_t { in_kept = 1, in_personal = 2 };

    // What the folder at `path` lies in (itself included), by the identities of the folders on
    // its way; each folder is looked up once per guard, unless a walk told its identity.
    std::uint8_t folder_membership(filesystem::FileSystem& files, const filesystem::WindowsPath& path) const;
    // What the folder at `path` of this identity (none: unknown) lies in: itself, and what the
    // folder holding it lies in.
    std::uint8_t membership_of(std::optional<Identity> identity, const filesystem::WindowsPath& path, filesystem::FileSystem& files) const;

    std::set<Identity> kept_;
    std::set<Identity> personal_;
    std::set<Identity> holding_;           // kept and guarded folders and the folders above them
    std::set<Identity> personal_holding_;  // personal folders and the folders above them
    std::map<Identity, filesystem::WindowsPath> names_;  // each kept or guarded folder's first name
    std::vector<filesystem::WindowsPath> kept_paths_;
    std::vector<filesystem::WindowsPath> guarded_paths_;

    mutable std::mutex memo_mutex_;
    mutable std::unordered_map<std::string, std::uint8_t> memo_;  // comparison key of a folder -> membership
    mutable std::unordered_map<std::string, std::optional<filesystem::WindowsPath>> named_;  // comparison key -> named_path
};

// The guard of the deleting operation running on this thread while the scope lives (scopes nest;
// the innermost is current). The permanent-delete engine refuses, before it changes anything, a
// target the current guard withholds.
class DeletionGuardScope {
public:
    explicit DeletionGuardScope(DeletionGuard guard);
    ~DeletionGuardScope();
    DeletionGuardScope(const DeletionGuardScope&) = delete;
    DeletionGuardScope& operator=(const DeletionGuardScope&) = delete;

    const DeletionGuard& guard() const { return guard_; }
    // The current scope's guard on this thread; null outside every scope.
    static const DeletionGuard* current();

private:
    DeletionGuard guard_;
    const DeletionGuard* previous_;
};

}  // namespace quillfern::core::storage
