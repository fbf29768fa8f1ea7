/*
 * Keeps small image files in a directory that several processes may use at once, without locks.
 * maintain prepares the directory and, when the marker is old enough, prunes it; lookup and store
 * then work on single entries and accept an absent directory as "no cache". The file's
 * modification time serves as the entry's age, so reading an entry does not prolong its life. The
 * policy decides whether lookup merely ignores a bad entry or also deletes it.
 */
#include "platform/file_icon/icon_cache.hpp"

#include "core/shared/host_files.hpp"
#include "core/shared/log.hpp"
#include "platform/file_icon/png.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <system_error>

namespace quillfern::platform::icon_cache {

namespace log = core::log;
namespace stdfs = std::filesystem;

namespace {

std::string errno_text(int error) { return std::generic_category().message(error); }

// Seconds and nanoseconds are added before the conversion, so a clock with coarser ticks loses
// only the fraction below one tick.
Clock::time_point time_of(const struct timespec& ts) {
    return Clock::time_point(std::chrono::duration_cast<Clock::duration>(std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
}

// Dated in the future, or older than the limit (exactly the limit still counts as fresh).
bool outside_age(const IconCachePolicy& policy, Clock::time_point modified, Clock::time_point now) {
    // Without a limit nothing is outside, not even a file dated in the future.
    if (!policy.age_limit) return false;
    return modified > now || now - modified > *policy.age_limit;
}

// The gate for storing. Eight bytes is the length of the PNG signature, and the size tests come
// first because they are cheap.
bool acceptable(const IconCachePolicy& policy, std::span<const std::uint8_t> png) {
    if (png.size() < 8 || png.size() > policy.largest_entry || !file_icon::has_png_signature(png)) return false;
    return !policy.structural_check || file_icon::passes_structural_check(png);
}

// The limit is passed on to the reader, and any read error becomes a miss.
std::optional<std::vector<std::uint8_t>> read_whole(const stdfs::path& path, std::uint64_t limit) {
    auto bytes = core::shared::host_files::read_regular_file(path, limit);
    if (!bytes) return std::nullopt;
    return std::vector<std::uint8_t>(bytes->begin(), bytes->end());
}

struct Listed {
    std::string name;
    Clock::time_point modified;
};

void remove_quietly(const stdfs::path& path) {
    std::error_code ignored;
    stdfs::remove(path, ignored);
}

void write_marker(const IconCachePolicy& policy, const stdfs::path& directory) {
    // The marker holds nothing: only its time counts, set explicitly.
    auto marker = core::shared::host_files::open_own_file(directory / marker_name, core::shared::host_files::OwnFileAccess::ReadWrite);
    if (!marker) {
        log::debug(policy.log_target, "{}maintenance_marker_write_failed error={}", policy.event_prefix, errno_text(marker.error()));
        return;
    }
    // A null time argument sets the marker to the system's current time, not to the `now` that
    // maintain was given. A test that passes its own `now` has to allow for that.
    if (::futimens(marker->get(), nullptr) != 0)
        log::debug(policy.log_target, "{}maintenance_marker_write_failed error={}", policy.event_prefix, errno_text(errno));
}

}  // namespace

std::string entry_name(std::string_view key) { return std::string(key) + ".png"; }

std::optional<stdfs::path> maintain(const IconCachePolicy& policy, const std::optional<stdfs::path>& directory, Clock::time_point now) {
    if (!directory) return std::nullopt;
    std::error_code created;
    stdfs::create_directories(*directory, created);
    // Despite its name, `created` holds the error. An existing directory is not an error.
    if (created || !stdfs::is_directory(*directory)) {
        log::warn(policy.log_target, "{}unavailable error={}", policy.event_prefix,
                  created ? created.message() : std::string("the cache folder is not a directory"));
        return std::nullopt;
    }
    struct stat marker {};
    if (::stat((*directory / marker_name).c_str(), &marker) == 0) {
        const auto written = time_of(marker.st_mtim);
        // A marker 59 s old ends the call here, with the directory still usable. The first
        // comparison keeps a marker from the future, left by a clock that was set back, from
        // suspending the passes.
        if (written <= now && now - written < maintenance_interval) return directory;
    }

    // If the directory cannot be listed, the pass is skipped but the marker is still written, so
    // the next attempt waits for the interval as well.
    DIR* listing = ::opendir(directory->c_str());
    if (listing) {
        std::vector<Listed> entries;
        for (;;) {
            errno = 0;
            const dirent* entry = ::readdir(listing);
            if (!entry) break;
            const std::string_view name = entry->d_name;
            // The length test excludes a file named just ".png". The marker and the temporary
            // files of running stores do not match either, so a pass leaves them alone.
            if (name.size() <= 4 || !name.ends_with(".png")) continue;  // exact, case-sensitive
            struct stat st {};
            // Judges a link by its own data, not its target's. A failure here can simply mean that
            // another process has removed the entry since it was listed.
            if (::fstatat(::dirfd(listing), entry->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
            const auto modified = time_of(st.st_mtim);
            // The size limit is enforced here only under a policy with an age limit; otherwise
            // just the number of entries is bounded.
            if (policy.age_limit && (outside_age(policy, modified, now) || static_cast<std::uint64_t>(st.st_size) > policy.largest_entry)) {
                ::unlinkat(::dirfd(listing), entry->d_name, 0);  // failure ignored
                continue;
            }
            entries.push_back({std::string(name), modified});
        }
        ::closedir(listing);
        if (entries.size() > entry_limit) {
            // Oldest first, so that with 515 entries the first three are deleted. Entries with
            // equal times keep their listing order.
            std::stable_sort(entries.begin(), entries.end(), [](const Listed& a, const Listed& b) { return a.modified < b.modified; });
            const std::size_t excess = entries.size() - entry_limit;
            for (std::size_t i = 0; i < excess; ++i) {
                std::error_code removed;
                // remove returns false without an error when the file is already gone, as after a
                // concurrent pass; this is logged but does not stop the loop.
                if (!stdfs::remove(*directory / entries[i].name, removed) || removed)
                    log::debug(policy.log_target, "{}prune_failed error={}", policy.event_prefix,
                               removed ? removed.message() : std::string("the entry was already gone"));
            }
        }
    }
    // Written even if some deletions failed, so a stubborn entry does not cause a full pass on
    // every call.
    write_marker(policy, *directory);
    return directory;
}

std::optional<std::vector<std::uint8_t>> lookup(const IconCachePolicy& policy, const std::optional<stdfs::path>& directory,
                                                std::string_view key, Clock::time_point now) {
    if (!directory) return std::nullopt;
    const stdfs::path entry = *directory / entry_name(key);
    struct stat st {};
    if (::stat(entry.c_str(), &st) != 0) return std::nullopt;
    struct stat own {};
    // stat follows links and would show the target, so a second call is needed to see that the
    // entry itself is a link. A link with no target already counts as a miss above.
    const bool is_link = ::lstat(entry.c_str(), &own) == 0 && S_ISLNK(own.st_mode);
    const bool too_large = static_cast<std::uint64_t>(st.st_size) > policy.largest_entry;
    if (policy.age_limit) {
        // File icons: whatever is not a fresh regular file of a sane size goes.
        if (S_ISDIR(st.st_mode) || is_link || too_large || outside_age(policy, time_of(st.st_mtim), now)) {
            std::error_code ignored;
            // remove_all also clears a directory that stands in the entry's place. For a link it
            // removes the link and not what it points to.
            stdfs::remove_all(entry, ignored);
            return std::nullopt;
        }
    }
    // Without an age limit, such an entry is a miss but stays on disk.
    if (!S_ISREG(st.st_mode) || is_link || too_large) return std::nullopt;
    auto bytes = read_whole(entry, policy.largest_entry);
    if (!bytes) return std::nullopt;
    // The size is tested again because the file may have been replaced between stat and the read.
    const bool valid = bytes->size() >= 8 && bytes->size() <= policy.largest_entry && file_icon::has_png_signature(*bytes) &&
                       (!policy.structural_check || file_icon::passes_structural_check(*bytes));
    if (!valid) {
        // The damaged file has to go because store leaves an existing regular file alone;
        // otherwise this key would keep missing until the entry aged out.
        if (policy.structural_check) remove_quietly(entry);
        return std::nullopt;
    }
    return bytes;
}

void store(const IconCachePolicy& policy, const std::optional<stdfs::path>& directory, std::string_view key,
           std::span<const std::uint8_t> png) {
    if (!directory || !acceptable(policy, png)) return;
    const stdfs::path entry = *directory / entry_name(key);
    struct stat st {};
    // An existing entry keeps its bytes and its time, so storing again does not renew its age. Two
    // processes may both get past this test; each then writes a complete file and the later rename
    // wins.
    if (::stat(entry.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return;
    const std::string_view bytes(reinterpret_cast<const char*>(png.data()), png.size());
    if (auto written = core::shared::host_files::write_file_atomically(entry, bytes, core::shared::host_files::private_file_mode); !written)
        log::debug(policy.log_target, "{}write_failed error={}", policy.event_prefix, errno_text(written.error().error));
}

}  // namespace quillfern::platform::icon_cache
