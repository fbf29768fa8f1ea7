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
constexpr std::int64_t settled_ns = 2'000'000'000;

// The names of the directory open at `dirfd`, read with getdents64 on a descriptor of its own
// (the directory stream of the C library would add a status and two flag calls per folder).
// `own_stream`: `dirfd` itself is open for reading at its start and is read directly.
std::expected<std::vector<std::string>, int> read_names(int dirfd, bool own_stream) {
    UniqueFd opened;
    if (!own_stream) {
        opened.reset(::openat(dirfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!opened.valid()) return std::unexpected(errno);
    }
    const int stream = own_stream ? dirfd : opened.get();
    alignas(dirent64) char buffer[32 * 1024];
    std::vector<std::string> names;
    for (;;) {
        const long read = ::syscall(SYS_getdents64, stream, buffer, sizeof buffer);
        if (read < 0) {
            if (errno == EINTR) continue;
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

std::shared_ptr<const DirectoryNames> build(std::vector<std::string> host_names) {
    auto result = std::make_shared<DirectoryNames>();
    std::sort(host_names.begin(), host_names.end());
    for (auto& name : host_names) {
        if (!unicode::is_valid_utf8(name)) {
            ++result->invalid_utf8;
            continue;
        }
        if (!is_valid_windows_name(name)) {
            ++result->unrepresentable;
            continue;
        }
        auto [it, inserted] = result->by_key.try_emplace(unicode::name_case_key(name), name);
        if (!inserted) {
            ++result->case_collisions;
            continue;
        }
        result->visible.push_back(std::move(name));
    }
    return result;
}

std::int64_t now_ns() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

}  // namespace

bool is_valid_windows_name(std::string_view name) {
    if (name.empty() || name == "." || name == "..") return false;
    if (!unicode::is_valid_utf8(name) || core::filesystem::has_forbidden_name_character(name)) return false;
    return unicode::utf16_length(name) <= 255;
}

namespace {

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

std::expected<std::shared_ptr<const DirectoryNames>, int> NameIndex::read_and_store(int dirfd, const HostStat& st,
                                                                                     const std::string& key, bool own_stream) {
    auto host_names = read_names(dirfd, own_stream);
    if (!host_names) return std::unexpected(host_names.error());
    auto names = build(std::move(*host_names));
    bool settled = now_ns() - std::max(st.mtime_ns, st.ctime_ns) > settled_ns;
    std::lock_guard lock(mutex_);
    store(key, Cached{st.mtime_ns, st.ctime_ns, settled, names, {}});
    return names;
}

void NameIndex::forget(std::unordered_map<std::string, Cached>::iterator entry) {
    cached_names_ -= entry->second.names->visible.size() + 1;
    ages_.erase(entry->second.age);
    cache_.erase(entry);
}

void NameIndex::store(const std::string& key, Cached cached) {
    if (auto earlier = cache_.find(key); earlier != cache_.end()) forget(earlier);
    const std::size_t cost = cached.names->visible.size() + 1;
    if (cost > cached_names_limit) return;  // a listing this large is read again when needed
    cached.age = ages_.insert(ages_.end(), key);
    cache_.emplace(key, std::move(cached));
    cached_names_ += cost;
    while (cached_names_ > cached_names_limit) forget(cache_.find(ages_.front()));
}

std::expected<std::shared_ptr<const DirectoryNames>, int> NameIndex::names(int dirfd) {
    auto key = identity_key(dirfd);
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

std::expected<std::optional<std::string>, int> NameIndex::lookup(int dirfd, const HostStat& st, const std::string& key_text,
                                                                 std::string_view windows_name, bool fresh) {
    const std::string* key = &key_text;
    std::string wanted = unicode::name_case_key(windows_name);
    if (!fresh) {
        std::shared_ptr<const DirectoryNames> cached;
        bool settled = false;
        {
            std::lock_guard lock(mutex_);
            auto found = cache_.find(*key);
            if (found != cache_.end() && found->second.mtime_ns == st.mtime_ns && found->second.ctime_ns == st.ctime_ns) {
                cached = found->second.names;
                settled = found->second.settled;
            }
        }
        if (cached) {
            auto hit = cached->by_key.find(wanted);
            if (hit != cached->by_key.end()) return std::optional<std::string>(hit->second);
            if (settled) return std::optional<std::string>();
        }
    }
    auto listing = read_and_store(dirfd, *key);
    if (!listing) return std::unexpected(listing.error());
    auto hit = (*listing)->by_key.find(wanted);
    if (hit == (*listing)->by_key.end()) return std::optional<std::string>();
    return std::optional<std::string>(hit->second);
}

bool NameIndex::shows_as_itself(const HostStat& directory, std::string_view host_name) {
    const std::string key = identity_key(directory);
    std::shared_ptr<const DirectoryNames> cached;
    {
        std::lock_guard lock(mutex_);
        auto found = cache_.find(key);
        if (found == cache_.end() || found->second.mtime_ns != directory.mtime_ns || found->second.ctime_ns != directory.ctime_ns) {
            return false;
        }
        cached = found->second.names;
    }
    // The visible names are exactly the ones a lookup answers with, kept in byte order.
    return std::binary_search(cached->visible.begin(), cached->visible.end(), host_name);
}

void NameIndex::changed(int dirfd, std::string_view removed, std::string_view added) {
    HostStat st;
    auto key = identity_key(dirfd, &st);
    if (!key) return;
    std::lock_guard lock(mutex_);
    auto found = cache_.find(*key);
    if (found == cache_.end()) return;
    const DirectoryNames& old = *found->second.names;
    // Names hidden behind others are not kept, so a listing with any cannot be updated in place.
    bool simple = old.skipped() == 0 && (added.empty() || (unicode::is_valid_utf8(added) && is_valid_windows_name(added)));
    auto next = std::make_shared<DirectoryNames>(old);
    if (simple && !removed.empty()) {
        auto hit = next->by_key.find(unicode::name_case_key(removed));
        if (hit != next->by_key.end() && hit->second == removed) {
            next->by_key.erase(hit);
            std::erase(next->visible, std::string(removed));
        }
    }
    if (simple && !added.empty()) {
        auto [it, inserted] = next->by_key.try_emplace(unicode::name_case_key(added), std::string(added));
        if (!inserted) simple = false;
        else next->visible.insert(std::upper_bound(next->visible.begin(), next->visible.end(), added), std::string(added));
    }
    if (!simple) {
        forget(found);
        return;
    }
    store(*key, Cached{st.mtime_ns, st.ctime_ns, false, std::move(next), {}});
}

}  // namespace quillfern::platform::win32::emulated
