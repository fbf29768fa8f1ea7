#pragma once
// How a host directory looks through the seam: names compare without regard to case (NTFS
// rules); where the host holds names that differ only in case, the first in byte order is shown
// and the others are hidden; names that are not valid UTF-8, or that Windows cannot spell, are
// hidden too, so no two visible names collide. Every lookup goes through the same view and
// resolves a name as NTFS does: to the entry of exactly that name where there is one (shown or
// hidden), else to the one shown under its case.
//
// Listings are kept per directory while its change times stay the same, and are updated in place
// after the backend's own changes (each change costs the same however large the directory), so
// walking or emptying a large directory reads it once. The listings kept hold at most
// `cached_names_limit` names in all; the oldest go first, so memory stays bounded however large
// the tree a walk goes through.
// A listing taken while the directory's times are recent (they tick coarsely) is not trusted to
// prove that a name is absent: a miss then reads the directory again. After the backend's own
// changes to a large directory (`amortised_names` names or more), a miss first asks for the name
// itself and reads the directory again only when the name is there or when the changes made
// since the last read reach a quarter of its names, so that emptying the directory reads it a
// bounded number of times over.
#include "platform/win32/emulated/host_io.hpp"

#include <cstddef>
#include <cstdint>
#include <expected>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace quillfern::platform::win32::emulated {

// The valid names of a directory by their case key: the one shown, and its namesakes hidden
// behind it. Kept up to date in place after the backend's own changes: a name removed lets the
// next of its namesakes show.
struct NameTable {
    std::unordered_map<std::string, std::string> by_key;  // name case key -> host name shown
    // name case key -> the host names hidden behind the one shown, in byte order
    std::unordered_map<std::string, std::vector<std::string>> hidden;
    std::size_t hidden_count = 0;

    // The host name `windows_name` resolves to: itself where an entry of exactly that name
    // exists, else the one shown under its case key; null when there is none.
    const std::string* resolve(std::string_view windows_name) const;
    // A valid name added: shown, or hidden behind a namesake before it in byte order (which it
    // replaces when it comes first).
    void add(std::string name);
    // A name removed; the first of its hidden namesakes shows in its place.
    void remove(std::string_view name);
    std::size_t size() const { return by_key.size() + hidden_count; }
};

struct DirectoryNames : NameTable {
    std::vector<std::string> visible;                      // host names shown, in byte order
    std::size_t case_collisions = 0;                       // names hidden behind another
    std::size_t invalid_utf8 = 0;                          // names that are not valid UTF-8
    std::size_t unrepresentable = 0;                       // names Windows cannot spell ("a:b", "x\y")
    std::vector<std::string> unspellable;                  // the host names of those two kinds

    std::size_t skipped() const { return case_collisions + invalid_utf8 + unrepresentable; }
    // The host names no listing shows: the namesakes hidden behind a shown name, and the unspellable.
    std::vector<std::string> unlisted() const;
};

// A name Windows accepts as one path component: text, not "." or "..", none of < > : " / \ | ? *
// or control characters, at most 255 UTF-16 units.
bool is_valid_windows_name(std::string_view name);

class NameIndex {
public:
    static constexpr std::size_t cached_names_limit = 131'072;
    static constexpr std::size_t amortised_names = 256;

    // The names of the directory open at `dirfd` (any descriptor of it, O_PATH included), read now.
    std::expected<std::shared_ptr<const DirectoryNames>, int> names(int dirfd);
    // The same, for a caller that has taken the directory's facts through that descriptor before
    // (and not since it changed). `own_stream`: `dirfd` is open for reading and not read yet, and
    // the names are read from it directly instead of from a descriptor of their own.
    std::expected<std::shared_ptr<const DirectoryNames>, int> names(int dirfd, const HostStat& directory,
                                                                    bool own_stream = false);
    // The host name that `windows_name` resolves to in that directory (NameTable::resolve), if
    // any. `fresh` reads the directory again (for a caller whose hit has just vanished).
    std::expected<std::optional<std::string>, int> lookup(int dirfd, std::string_view windows_name, bool fresh = false);
    // The same, for a caller that has just taken the directory's facts through that descriptor.
    std::expected<std::optional<std::string>, int> lookup(int dirfd, const HostStat& directory, std::string_view windows_name);
    // Whether the kept listing of the directory whose facts are `directory` (taken by the caller
    // just now) shows `host_name` as itself; false when no current listing is kept (ask `lookup`).
    bool shows_as_itself(const HostStat& directory, std::string_view host_name);
    // After the backend itself removed and/or added a name in that directory.
    void changed(int dirfd, std::string_view removed, std::string_view added);

    // How many names the index has read from directories so far.
    std::uint64_t names_read() const;

private:
    struct Cached {
        HostTime mtime;
        HostTime ctime;
        bool settled = false;  // the times were old enough when read to prove absence
        NameTable names;       // as read, then changed in place
        std::size_t changes = 0;                              // own changes since it was read
        std::list<std::string>::iterator age;                 // its place in `ages_`
    };
    std::expected<std::shared_ptr<const DirectoryNames>, int> read_and_store(int dirfd, const std::string& key);
    // `directory`: the directory's facts, taken before its names are read.
    std::expected<std::shared_ptr<const DirectoryNames>, int> read_and_store(int dirfd, const HostStat& directory,
                                                                              const std::string& key, bool own_stream = false);
    std::expected<std::optional<std::string>, int> lookup(int dirfd, const HostStat& directory, const std::string& key,
                                                          std::string_view windows_name, bool fresh);
    // Keeps a listing (replacing the directory's earlier one), then drops the oldest until the
    // names kept fit the limit. Callers hold the mutex.
    void store(const std::string& key, Cached cached);
    void forget(std::unordered_map<std::string, Cached>::iterator entry);
    void trim();

    mutable std::mutex mutex_;
    std::unordered_map<std::string, Cached> cache_;  // by device and inode
    std::list<std::string> ages_;                    // keys, oldest first
    std::size_t cached_names_ = 0;
    std::uint64_t names_read_ = 0;
};

}  // namespace quillfern::platform::win32::emulated
