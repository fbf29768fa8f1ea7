/*
 * Finds the host entry that a Windows name means, ignoring case, and keeps directory listings in a
 * bounded cache so that most of the work of reading folders is saved. A listing is read whole,
 * sorted and split into shown, hidden and unspellable names; a copy of its name table is stored
 * under the directory's device and inode with the directory's times. A lookup uses the copy only
 * while both times still match, and otherwise reads again. `changed` carries edits into the copy.
 * The cache, its age list and its name count change together under `mutex_`, while directories are
 * read outside it.
 */
#include "platform/win32/emulated/name_index.hpp"

#include "core/filesystem/name_rules.hpp"
#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/host_io.hpp"

#include <dirent.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>

namespace quillfern::platform::win32::emulated {

namespace unicode = core::shared::unicode;

namespace {

// A listing is only reused while the directory's times are older than this: file-system
// timestamps tick coarsely, so a change within the same tick could otherwise go unseen.
constexpr std::int64_t settled_seconds = 2;

// The names of the directory open at `dirfd`, read with getdents64 on a descriptor of its own
// (the directory stream of the C library would add a status and two flag calls per folder).
// `own_stream`: `dirfd` itself is open for reading at its start and is read directly.
std::expected<std::vector<std::string>, int> read_names(int dirfd, bool own_stream) {
    UniqueFd opened;
    if (!own_stream) {
        // Opening "." gives a new open file description with a position of its own, so the read
        // starts at the beginning and leaves the caller's descriptor where it was.
        opened.reset(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened.valid()) return std::unexpected(errno);
    }
    const int stream = own_stream ? dirfd : opened.get();
    // Records are read in place through `dirent64` pointers, so the buffer needs that type's
    // alignment.
    alignas(dirent64) char buffer[32 * 1024];
    std::vector<std::string> names;
    for (;;) {
        const long read = ::syscall(SYS_getdents64, stream, buffer, sizeof buffer);
        if (read < 0) {
            if (errno == EINTR) continue;
            // Names already gathered are dropped with the error: a partial listing would make
            // existing names look absent.
            return std::unexpected(errno);
        }
        if (read == 0) return names;
        for (long offset = 0; offset < read;) {
            const auto* entry = reinterpret_cast<const dirent64*>(buffer + offset);
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") names.emplace_back(name);
            offset += entry->d_reclen;
        }
    }
}

// Sorting first makes the choice among names with one case key independent of the order the host
// lists them in. From "readme", "README" and "Readme", "README" is shown and "Readme", "readme" go
// to `hidden` in that order, which gives two collisions. `resolve`, `add` and `remove` search
// those lists by halves and need them sorted.
std::shared_ptr<const DirectoryNames> build(std::vector<std::string> host_names) {
    auto result = std::make_shared<DirectoryNames>();
    std::sort(host_names.begin(), host_names.end());
    for (auto& name : host_names) {
        // Tested before the Windows rules, which refuse such names too, so that each name is
        // counted under one cause.
        if (!unicode::is_valid_utf8(name)) {
            ++result->invalid_utf8;
            result->unspellable.push_back(std::move(name));
            continue;
        }
        if (!is_valid_windows_name(name)) {
            ++result->unrepresentable;
            result->unspellable.push_back(std::move(name));
            continue;
        }
        auto key = unicode::name_case_key(name);
        // Key and name are copied here, not moved, because both are still needed below.
        auto [it, inserted] = result->by_key.try_emplace(key, name);
        if (!inserted) {
            // In byte order, after the one shown.
            result->hidden[std::move(key)].push_back(std::move(name));
            ++result->hidden_count;
            ++result->case_collisions;
            continue;
        }
        result->visible.push_back(std::move(name));
    }
    return result;
}

HostTime now() {
    const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
    // Rounding down, not toward zero, keeps the nanoseconds non-negative: half a second before the
    // epoch is -1 s and 500,000,000 ns.
    const auto seconds = std::chrono::floor<std::chrono::seconds>(since_epoch);
    return HostTime{seconds.count(), static_cast<std::uint32_t>(std::chrono::nanoseconds(since_epoch - seconds).count())};
}

}  // namespace

// An exact spelling wins over the shown name: with "README" shown and "readme" hidden, "readme"
// finds itself and "ReadMe" finds "README". The pointer leads into the table, so it is good only
// until the table changes.
const std::string* NameTable::resolve(std::string_view windows_name) const {
    const std::string key = unicode::name_case_key(windows_name);
    auto shown = by_key.find(key);
    if (shown == by_key.end()) return nullptr;
    if (shown->second == windows_name) return &shown->second;
    if (auto namesakes = hidden.find(key); namesakes != hidden.end()) {
        const auto& names = namesakes->second;
        auto exact = std::lower_bound(names.begin(), names.end(), windows_name);
        if (exact != names.end() && *exact == windows_name) return &*exact;
    }
    return &shown->second;
}

void NameTable::add(std::string name) {
    std::string key = unicode::name_case_key(name);
    auto [shown, inserted] = by_key.try_emplace(key, name);
    if (inserted || shown->second == name) return;
    // The first of the namesakes in byte order shows; the others wait behind it.
    if (name < shown->second) std::swap(name, shown->second);
    // After the swap `name` is whichever spelling lost its place or never had it, so one insertion
    // serves both cases.
    auto& names = hidden[std::move(key)];
    auto at = std::lower_bound(names.begin(), names.end(), name);
    if (at != names.end() && *at == name) return;
    names.insert(at, std::move(name));
    ++hidden_count;
}

// Only the exact spelling is removed; a name that differs in case leaves the table as it is.
void NameTable::remove(std::string_view name) {
    const std::string key = unicode::name_case_key(name);
    auto shown = by_key.find(key);
    if (shown == by_key.end()) return;
    auto namesakes = hidden.find(key);
    if (shown->second == name) {
        if (namesakes == hidden.end()) {
            by_key.erase(shown);
            return;
        }
        // The list is sorted, so its front is the next name in byte order, the one a new reading
        // would show.
        shown->second = std::move(namesakes->second.front());
        namesakes->second.erase(namesakes->second.begin());
    } else {
        if (namesakes == hidden.end()) return;
        auto& names = namesakes->second;
        auto at = std::lower_bound(names.begin(), names.end(), name);
        if (at == names.end() || *at != name) return;
        names.erase(at);
    }
    // An empty list must go: the promotion above takes `front()` of any list it finds. Both
    // branches that get here took exactly one name out of `hidden`.
    if (namesakes->second.empty()) hidden.erase(namesakes);
    --hidden_count;
}

std::vector<std::string> DirectoryNames::unlisted() const {
    std::vector<std::string> names = unspellable;
    names.reserve(unspellable.size() + hidden_count);
    for (const auto& [key, namesakes] : hidden) names.insert(names.end(), namesakes.begin(), namesakes.end());
    return names;
}

bool is_valid_windows_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (!unicode::is_valid_utf8(name) || core::filesystem::has_forbidden_name_character(name)) return false;
    // The limit counts UTF-16 units, not bytes: 128 characters outside the basic plane make 256
    // units and are refused.
    return unicode::utf16_length(name) <= 255;
}

namespace {

// The colon keeps device 1, inode 23 ("1:23") apart from device 12, inode 3 ("12:3"). A reused
// inode number gives the same key, so the stored times have to match as well.
std::string identity_key(const HostStat& st) { return std::to_string(st.dev) + ":" + std::to_string(st.ino); }

std::optional<std::string> identity_key(int dirfd, HostStat* out = nullptr) {
    auto st = host_stat(dirfd, "", false);
    if (!st) return std::nullopt;
    if (out) *out = *st;
    return identity_key(*st);
}

}  // namespace

std::expected<std::shared_ptr<const DirectoryNames>, int> NameIndex::read_and_store(int dirfd, const std::string& key) {
    // The times are taken before reading, so a change during the read makes them stale.
    int error = 0;
    auto st = host_stat(dirfd, "", false, &error);
    if (!st) return std::unexpected(error);
    return read_and_store(dirfd, *st, key);
}

// `st` must date from before the read; later times would make a listing that missed a change pass
// as current.
std::expected<std::shared_ptr<const DirectoryNames>, int> NameIndex::read_and_store(int dirfd, const HostStat& st,
                                                                                     const std::string& key, bool own_stream) {
    auto host_names = read_names(dirfd, own_stream);
    if (!host_names) return std::unexpected(host_names.error());
    const std::size_t read = host_names->size();
    auto names = build(std::move(*host_names));
    HostTime horizon = now();
    horizon.seconds -= settled_seconds;
    // The later of the two times must be over two seconds old once the read is done. For a change
    // at 100 s, a read ending at 101 s is unsettled (horizon 99) and one ending at 103 s is
    // settled (horizon 101).
    bool settled = std::max(st.mtime, st.ctime) < horizon;
    // The index keeps a copy of its own, changed in place later, while callers hold the listing as read.
    Cached cached{st.mtime, st.ctime, settled, static_cast<const NameTable&>(*names), 0, {}};
    std::lock_guard lock(mutex_);
    names_read_ += read;
    store(key, std::move(cached));
    return names;
}

// The caller holds `mutex_`. The age node goes first, since its iterator lives in the cache entry.
void NameIndex::forget(std::unordered_map<std::string, Cached>::iterator entry) {
    cached_names_ -= entry->second.names.size() + 1;
    ages_.erase(entry->second.age);
    cache_.erase(entry);
}

void NameIndex::store(const std::string& key, Cached cached) {
    // The earlier entry goes even if the new listing proves too large to keep.
    if (auto earlier = cache_.find(key); earlier != cache_.end()) forget(earlier);
    // The extra one charges for the entry itself, so that empty directories also count toward the
    // limit.
    const std::size_t cost = cached.names.size() + 1;
    if (cost > cached_names_limit) return;  // a listing this large is read again when needed
    // The front of the list is dropped first. Lookups do not move an entry, so age means time
    // since the last store or change, not since the last use.
    cached.age = ages_.insert(ages_.end(), key);
    cache_.emplace(key, std::move(cached));
    cached_names_ += cost;
    trim();
}

void NameIndex::trim() {
    while (cached_names_ > cached_names_limit) forget(cache_.find(ages_.front()));
}

std::uint64_t NameIndex::names_read() const {
    std::lock_guard lock(mutex_);
    return names_read_;
}

std::expected<std::shared_ptr<const DirectoryNames>, int> NameIndex::names(int dirfd) {
    auto key = identity_key(dirfd);
    // An error of 0 would read as no error, so EBADF takes its place.
    if (!key) return std::unexpected(errno ? errno : EBADF);
    return read_and_store(dirfd, *key);
}

std::expected<std::shared_ptr<const DirectoryNames>, int> NameIndex::names(int dirfd, const HostStat& directory,
                                                                            bool own_stream) {
    return read_and_store(dirfd, directory, identity_key(directory), own_stream);
}

std::expected<std::optional<std::string>, int> NameIndex::lookup(int dirfd, std::string_view windows_name, bool fresh) {
    HostStat st;
    auto key = identity_key(dirfd, &st);
    if (!key) return std::unexpected(errno ? errno : EBADF);
    return lookup(dirfd, st, *key, windows_name, fresh);
}

std::expected<std::optional<std::string>, int> NameIndex::lookup(int dirfd, const HostStat& directory, std::string_view windows_name) {
    return lookup(dirfd, directory, identity_key(directory), windows_name, false);
}

// An empty optional means that no such name exists; failures come back as the error. A hit in a
// listing with matching times is believed at once, a miss only if the listing is settled, since a
// name added within the same timestamp tick would not show in the times.
std::expected<std::optional<std::string>, int> NameIndex::lookup(int dirfd, const HostStat& st, const std::string& key,
                                                                 std::string_view windows_name, bool fresh) {
    if (!fresh) {
        bool ask_for_the_name = false;
        {
            std::lock_guard lock(mutex_);
            auto found = cache_.find(key);
            if (found != cache_.end() && found->second.mtime == st.mtime && found->second.ctime == st.ctime) {
                const Cached& cached = found->second;
                // Copied while the lock is held, as `hit` points into the cached table.
                if (const std::string* hit = cached.names.resolve(windows_name)) return std::optional<std::string>(*hit);
                if (cached.settled) return std::optional<std::string>();
                // Spreads the cost of a full read over many changes: with 1000 names, 249 changes
                // still ask for the single name, while the 250th leads to a new read, which sets
                // the count back to 0.
                ask_for_the_name = cached.changes != 0 && cached.names.size() >= amortised_names &&
                                   cached.changes * 4 < cached.names.size();
            }
        }
        // Our own changes made the listing recent: a name another program added since shows up
        // under the name itself.
        if (ask_for_the_name) {
            int error = 0;
            // Only ENOENT proves absence; if the entry exists or the check fails otherwise, the
            // directory is read.
            if (!host_stat(dirfd, windows_name, false, &error) && error == ENOENT) return std::optional<std::string>();
        }
    }
    auto listing = read_and_store(dirfd, key);
    if (!listing) return std::unexpected(listing.error());
    const std::string* hit = (*listing)->resolve(windows_name);
    if (!hit) return std::optional<std::string>();
    return std::optional<std::string>(*hit);
}

// Never reads the directory, so false can also mean that no current listing is cached.
bool NameIndex::shows_as_itself(const HostStat& directory, std::string_view host_name) {
    if (!is_valid_windows_name(host_name)) return false;  // hidden, however the listing holds it
    const std::string key = identity_key(directory);
    std::lock_guard lock(mutex_);
    auto found = cache_.find(key);
    if (found == cache_.end() || found->second.mtime != directory.mtime || found->second.ctime != directory.ctime)
        return false;
    // The visible names are exactly the ones a lookup answers with, each under its own case key.
    const auto& shown_names = found->second.names.by_key;
    auto shown = shown_names.find(unicode::name_case_key(host_name));
    return shown != shown_names.end() && shown->second == host_name;
}

// Call it after the change on the host, so that the times taken here include it. Either name may
// be empty; a rename passes both.
void NameIndex::changed(int dirfd, std::string_view removed, std::string_view added) {
    HostStat st;
    auto key = identity_key(dirfd, &st);
    if (!key) return;
    std::lock_guard lock(mutex_);
    auto found = cache_.find(*key);
    if (found == cache_.end()) return;
    Cached& cached = found->second;
    // A name no lookup can reach is not kept: the listing is read again instead.
    if (!added.empty() && !(unicode::is_valid_utf8(added) && is_valid_windows_name(added))) {
        forget(found);
        return;
    }
    const std::size_t before = cached.names.size();
    if (!removed.empty()) cached.names.remove(removed);
    if (!added.empty()) cached.names.add(std::string(added));
    // Only the names are adjusted, as the entry's extra one stays: a rename over an existing name
    // takes 10 names to 9 and the total down by one.
    cached_names_ = cached_names_ - before + cached.names.size();
    cached.mtime = st.mtime;
    cached.ctime = st.ctime;
    // The new times may also cover another program's change, so a miss has to be checked again.
    cached.settled = false;
    ++cached.changes;
    ages_.splice(ages_.end(), ages_, cached.age);
    // This may drop the very entry just changed if it outgrew the limit, so `cached` must not be
    // used afterwards.
    trim();
}

}  // namespace quillfern::platform::win32::emulated
