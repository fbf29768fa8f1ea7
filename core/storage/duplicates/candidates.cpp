/*
 * Collects the files under the scan roots that could have duplicates, grouped by size, since only
 * files of equal size can have equal content. normalize_scan_roots first turns the user's roots
 * into a disjoint list. enumerate_root then tries the platform's layout analysis for a root and,
 * where that is unsupported or fails, walks the folders itself on one or several threads. Both
 * ways apply the same exclusions and add to the size map and counters of the shared context;
 * group_by_size finally drops sizes seen once and puts the rest in a fixed order.
 */
#include "core/storage/duplicates/candidates.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/file_system.hpp"
#include "core/filesystem/metadata.hpp"
#include "core/filesystem/validated_path.hpp"
#include "core/shared/concurrency.hpp"
#include "core/shared/io_error_text.hpp"
#include "core/shared/log.hpp"
#include "core/shared/saturating.hpp"
#include "core/shared/unicode.hpp"
#include "core/filesystem/path_identity.hpp"

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <iterator>
#include <memory>
#include <mutex>
#include <unordered_set>

namespace quillfern::core::storage::duplicates::candidates {

namespace {

using filesystem::FileSystem;
using filesystem::OpenRequest;
using filesystem::SystemProtectionLevel;
using filesystem::WindowsPath;
using filesystem::metadata::path_log_label;
using shared::saturating_add;

constexpr std::string_view unsafe_root_prefix = "the duplicate-file scan root is unsafe: ";
constexpr std::string_view inaccessible_root_prefix = "failed to access the duplicate-file scan root: ";
constexpr std::string_view root_not_a_directory = "the duplicate-file scan root must be a directory or volume";
constexpr std::string_view platform_name = "windows";

// Links, junctions, mount points, offline files and recall placeholders.
constexpr std::uint32_t never_followed = filesystem::file_attribute::refused_on_validated_paths;
// The same, and directories: what a layout candidate must not be.
constexpr std::uint32_t not_a_file_candidate = never_followed | filesystem::file_attribute::directory;

// The casts matter: std::tolower is undefined for negative values, which bytes above 127 are where
// char is signed.
bool ascii_iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::tolower(static_cast<unsigned char>(x)) == std::tolower(static_cast<unsigned char>(y));
           });
}

bool cancelled(const EnumerationContext& context) { return context.cancel.stop_requested(); }

// The size and write time are those the caller saw during enumeration; the millisecond time is
// derived from the same write time and stays empty when it cannot be converted. The identity is
// left unset for the caller to fill.
DuplicateCandidate make_candidate(const EnumerationContext& context, WindowsPath path, std::uint64_t size,
                                  std::uint64_t last_write_time) {
    DuplicateCandidate candidate;
    candidate.modified_at_ms = filetime_to_unix_ms(last_write_time);
    candidate.path = std::move(path);
    candidate.root_index = context.root_index;
    candidate.bytes = size;
    candidate.last_write_time = last_write_time;
    return candidate;
}

// Whether a root still leads to a directory when links are followed.
bool is_directory_following_links(FileSystem& files, const WindowsPath& path) {
    auto handle = files.create_file(path, OpenRequest::following_links());
    if (!handle) return false;
    auto information = files.file_information(*handle);
    return information && information->is_directory();
}

}  // namespace

// Orders by number of components first and by their text after that, so a folder always comes
// before what lies below it. normalize_scan_roots depends on this. The text is compared byte by
// byte, with case counting.
int compare_components(const WindowsPath& a, const WindowsPath& b) {
    const auto left = a.components();
    const auto right = b.components();
    if (left.size() != right.size()) return left.size() < right.size() ? -1 : 1;
    for (std::size_t i = 0; i < left.size(); ++i) {
        if (int order = left[i].text.compare(right[i].text); order != 0) return order < 0 ? -1 : 1;
    }
    return 0;
}

// Orders by text from the first component on and uses the length only to break a tie: C:\a\z comes
// before C:\b here, whereas compare_components puts the shorter C:\b first.
int path_order(const WindowsPath& a, const WindowsPath& b) {
    const auto left = a.components();
    const auto right = b.components();
    const std::size_t shared = std::min(left.size(), right.size());
    for (std::size_t i = 0; i < shared; ++i) {
        if (int order = left[i].text.compare(right[i].text); order != 0) return order < 0 ? -1 : 1;
    }
    if (left.size() == right.size()) return 0;
    return left.size() < right.size() ? -1 : 1;
}

// Builds a string whose plain byte order is the order of path_order or, with `counted`, of
// compare_components, so that a sort need not split each path again for every comparison.
std::string order_key(const WindowsPath& path, bool counted) {
    const auto parts = path.components();
    std::string key;
    key.reserve(path.text().size() + parts.size() + (counted ? 8 : 0));
    if (counted) {
        // The count is written with its highest byte first, because only then does byte order
        // agree with numeric order: three components give seven zero bytes and then 3, which sorts
        // before any path with four.
        for (int shift = 56; shift >= 0; shift -= 8) key.push_back(static_cast<char>((parts.size() >> shift) & 0xFF));
    }
    for (const auto& part : parts) {
        key.append(part.text);
        // A zero byte ends each component. It sorts below every byte a Windows name can hold, so
        // "a" stays before "a b" just as in a comparison component by component.
        key.push_back('\0');
    }
    return key;
}

// Compares whole components, so C:\Data covers C:\Data\x but not C:\Database. A path lies at or
// below itself.
bool lies_at_or_below(const WindowsPath& path, const WindowsPath& root) {
    const auto inner = path.components();
    const auto outer = root.components();
    if (outer.size() > inner.size()) return false;
    for (std::size_t i = 0; i < outer.size(); ++i) {
        if (!(inner[i] == outer[i])) return false;
    }
    return true;
}

// Blank roots are passed over, while the first root that is refused fails the whole call. The
// result may be empty when all texts were blank.
std::expected<std::vector<WindowsPath>, std::string> normalize_scan_roots(FileSystem& file_system,
                                                                         const std::vector<std::string>& roots) {
    std::vector<WindowsPath> accepted;
    for (const std::string& text : roots) {
        if (shared::unicode::is_blank(text)) continue;
        auto canonical = filesystem::metadata::access_validated_path(file_system, WindowsPath(text));
        if (!canonical) return std::unexpected(std::string(unsafe_root_prefix) + canonical.error().message);
        auto information = filesystem::link_metadata(file_system, *canonical);
        if (!information) return std::unexpected(std::string(inaccessible_root_prefix) + shared::io_error_text(information.error()));
        // A root that is itself a junction or symbolic link is refused, even if it leads to a
        // directory, because its canonical entry is what gets walked.
        if (!information->is_directory() ||
            filesystem::is_name_surrogate_reparse_point(information->attributes, information->reparse_tag)) {
            return std::unexpected(std::string(root_not_a_directory));
        }
        accepted.push_back(std::move(*canonical));
    }
    // A second look, this time through the links: a directory with another kind of reparse point
    // passes the check above but must also open as a directory.
    for (const auto& root : accepted) {
        if (!is_directory_following_links(file_system, root)) return std::unexpected(std::string(root_not_a_directory));
    }
    // With fewer components first, a root's ancestors are already in `disjoint` when the root is
    // examined, so one pass is enough. From C:\Data\Photos, C:\Data and C:\Data the list becomes
    // just C:\Data. Overlapping roots would otherwise deliver the same file twice and make it look
    // like its own duplicate.
    std::stable_sort(accepted.begin(), accepted.end(),
                     [](const WindowsPath& a, const WindowsPath& b) { return compare_components(a, b) < 0; });
    std::vector<WindowsPath> disjoint;
    for (auto& root : accepted) {
        const bool covered = std::any_of(disjoint.begin(), disjoint.end(),
                                         [&](const WindowsPath& kept) { return lies_at_or_below(root, kept); });
        if (!covered) disjoint.push_back(std::move(root));
    }
    return disjoint;
}

// Broad means the system drive itself or a folder that is, or contains, the user's profile, such
// as C:\Users. When the known folders cannot be read, only the first test counts and the root is
// treated as narrow.
bool is_broad_scan_root(const core::filesystem::FilesystemPort& files, const WindowsPath& root) {
    if (filesystem::path_identity::paths_equal(root, files.system_drive_root())) return true;
    auto known = files.known_folders();
    return known && filesystem::path_identity::path_is_within(known->user_profile, root);
}

// .DS_Store is left out under each root, but the program-file extensions only under a broad one,
// so a user who picks a specific folder still gets its jar, dll and bin files compared.
bool is_excluded_file_name(bool broad_root, const WindowsPath& path) {
    const auto name = path.file_name();
    if (!name) return false;
    if (ascii_iequals(*name, ".DS_Store")) return true;
    if (!broad_root) return false;
    // Only what follows the last dot counts: data.tar.bin is excluded under a broad root,
    // data.bin.old is not. A name without a dot is kept.
    const auto dot = name->rfind('.');
    if (dot == std::string_view::npos) return false;
    const std::string_view extension = name->substr(dot + 1);
    return ascii_iequals(extension, "jar") || ascii_iequals(extension, "dll") || ascii_iequals(extension, "bin");
}

// Goes by the leading dot alone and ignores the Windows hidden attribute.
bool is_hidden_name(const WindowsPath& path) {
    const auto name = path.file_name();
    return name && name->starts_with('.');
}

// Finds the topmost dot-named folder strictly between the root and the file. For the root C:\Data,
// the file C:\Data\.git\objects\x gives C:\Data\.git. Neither the root's own names nor the file's
// name are examined, so a dot-named root can be scanned and a dot-named file is still a candidate.
std::optional<WindowsPath> first_hidden_directory(const WindowsPath& root, const WindowsPath& path) {
    const auto outer = root.components();
    const auto inner = path.components();
    // With at most one component more than the root there is no folder in between to be hidden.
    if (inner.size() <= outer.size() + 1) return std::nullopt;
    for (std::size_t i = outer.size(); i + 1 < inner.size(); ++i) {
        const auto& component = inner[i];
        if (component.kind != filesystem::ComponentKind::Normal || !shared::unicode::is_valid_utf8(component.text)) continue;
        if (component.text.starts_with('.')) return WindowsPath(std::string_view(path.text()).substr(0, component.end));
    }
    return std::nullopt;
}

std::optional<std::uint64_t> filetime_to_unix_ms(std::uint64_t file_time) {
    auto time = filesystem::metadata::unix_time_of_file_time(file_time);
    if (!time) return std::nullopt;
    // Whole milliseconds only: 5 seconds and 250,900,000 nanoseconds give 5250.
    return time->seconds * 1000 + time->nanoseconds / 1'000'000;
}

namespace {

// Where the walk counts what it finds: the context's own counters, or one walker's.
struct WalkTally {
    SizeMap& sizes;
    std::uint64_t& skipped;
    std::uint64_t& scanned_files;
};

// A folder held open while its subfolders are opened through it, so that the names above it are
// not looked up again for each of them.
struct HeldFolder {
    filesystem::FileHandle handle;
    std::mutex mutex;  // walkers open its subfolders one at a time
};

// How many folders a walk holds open at once: past `held_folder_limit` (a deep tree with more
// than one folder on many levels) a folder's subfolders are opened by their paths.
class FolderHolds {
public:
    // Returns null when the limit is reached. The caller then goes on without a held folder, and
    // open_pending opens the subfolders by path.
    std::shared_ptr<HeldFolder> hold(filesystem::FileHandle handle) {
        // fetch_add returns the count before the increase, so a caller that sees 255 takes the
        // last place, while one that sees 256 gives its place back. Reserving first keeps several
        // walkers from passing the limit together.
        if (held_.fetch_add(1, std::memory_order_relaxed) >= held_folder_limit) {
            held_.fetch_sub(1, std::memory_order_relaxed);
            return nullptr;
        }
        // The place is released only after the handle has been closed. The deleter uses this
        // object, so it must outlive each folder it handed out.
        return std::shared_ptr<HeldFolder>(new HeldFolder{std::move(handle), {}}, [this](HeldFolder* folder) {
            delete folder;
            held_.fetch_sub(1, std::memory_order_relaxed);
        });
    }

private:
    static constexpr std::size_t held_folder_limit = 256;
    std::atomic<std::size_t> held_{0};
};

// A folder to list: its path and, below a listed folder, its name, that folder while it is held,
// and that folder as the machine names it.
struct PendingFolder {
    WindowsPath path;
    std::shared_ptr<HeldFolder> parent = nullptr;
    std::string name = {};
    // The outer optional says whether the folder above was asked at all, which it was not for the
    // starting folder; the inner one is its answer, where none means that it has no other machine
    // name.
    std::optional<std::optional<WindowsPath>> machine_name_above = std::nullopt;
};

// One listed folder of the walk.
struct ListedFolder {
    WindowsPath directory;
    std::vector<filesystem::FindData> entries;
    std::optional<std::uint32_t> volume_serial;  // of the listed folder, for the entries' identities
    // The folder as the machine names it, where a protected folder is reached under another name.
    std::optional<WindowsPath> machine_name = std::nullopt;
    // The folder itself, held while a subfolder of it is yet to be opened (none: not held).
    std::shared_ptr<HeldFolder> held = nullptr;
    std::size_t last_subfolder = 0;  // the place of its last entry that is a folder
};

// The folder as the machine names it, where it is or lies in a protected folder reached under
// another name (E:\System32, E: standing for C:\Windows, is C:\Windows\System32). `identity` is
// the folder's own, read through the handle that lists it.
std::optional<WindowsPath> machine_name_of(const EnumerationContext& context, const WindowsPath& folder,
                                           std::optional<std::pair<std::uint32_t, std::uint64_t>> identity) {
    return context.keeper ? context.keeper->named_path(context.file_system, folder, identity) : std::nullopt;
}

// Whether the entry at `path` is left out by its name, the name the machine gives it included:
// a protected system location at the finder's level, or in the application's own folders.
bool protected_entry(const EnumerationContext& context, const WindowsPath& path, const std::optional<WindowsPath>& machine_name,
                     const WindowsPath& root) {
    // Both names are tested, so that a system folder reached through a second drive letter or a
    // mount is left out although its visible path looks ordinary.
    const auto protected_name = [&](const WindowsPath& name) {
        return context.platform.files.is_protected_system_name(name, root, SystemProtectionLevel::Strict) ||
               filesystem::path_identity::path_is_within_any(name, context.application_folders);
    };
    return protected_name(path) || (machine_name && protected_name(*machine_name));
}

// Opens a folder to list as the entry itself: through the folder holding it where that is held.
filesystem::IoResult<filesystem::FileHandle> open_pending(FileSystem& file_system, const PendingFolder& folder) {
    if (!folder.parent || folder.name.empty()) return file_system.create_file(folder.path, OpenRequest::entry_itself());
    // Siblings queued from one folder may be opened by different walkers at the same time, and
    // they share the parent's handle. The lock covers only the open, not the listing that follows.
    const std::lock_guard lock(folder.parent->mutex);
    return file_system.create_file_at(folder.parent->handle, folder.name, OpenRequest::entry_itself());
}

// Lists a folder; none when it cannot be listed (counted as skipped). The folder is held (within
// what `holds` allows) when it has a subfolder.
std::optional<ListedFolder> list_folder(const EnumerationContext& context, WalkTally& tally, FolderHolds& holds,
                                        PendingFolder pending) {
    FileSystem& file_system = context.file_system;
    auto handle = open_pending(file_system, pending);
    // The parent is needed only for the open. Letting go of it before the listing allows its
    // handle to close, and its place to be freed, as soon as no other subfolder waits for it.
    pending.parent.reset();
    WindowsPath path = std::move(pending.path);
    auto listing = handle ? file_system.list_directory(*handle) : std::unexpected(handle.error());
    if (!listing) {
        // One skip stands for the folder and everything below it, because what it holds is
        // unknown.
        tally.skipped = saturating_add(tally.skipped, 1);
        return std::nullopt;
    }
    // Names Windows could not show are skipped entries of this directory.
    if (auto unlisted = file_system.unlisted_entry_count(*handle); unlisted && *unlisted > 0) {
        tally.skipped = saturating_add(tally.skipped, *unlisted);
    }
    // The listing names each entry's file index; with the folder's volume it is the entry's
    // identity as the listing saw it (a hint: colliding ones are opened and checked later).
    std::optional<std::uint32_t> serial;
    // Stays empty for a reparse point: its identity would be that of the link entry, not of a real
    // directory, and the machine name must not be derived from it.
    std::optional<std::pair<std::uint32_t, std::uint64_t>> identity;
    if (auto information = file_system.file_information(*handle)) {
        serial = information->volume_serial;
        if (information->is_directory() && !information->is_reparse_point())
            identity.emplace(information->volume_serial, information->file_index);
    }
    // Below a listed folder the name follows from the parent's answer and this folder's identity,
    // which spares a lookup by path. The starting folder has no such answer, and a folder without
    // an identity cannot use it, so both are resolved through named_path.
    auto machine_name = context.keeper && identity && pending.machine_name_above
                            ? context.keeper->named_below(*pending.machine_name_above, path, pending.name, *identity)
                            : machine_name_of(context, path, identity);
    const auto last = std::find_if(listing->rbegin(), listing->rend(), [](const filesystem::FindData& entry) {
        return (entry.attributes & filesystem::file_attribute::directory) != 0;
    });
    std::shared_ptr<HeldFolder> held;
    // Moving the handle ends its use here, so everything read through it comes earlier. A folder
    // without subfolders is not held, and its handle closes on return.
    if (last != listing->rend()) held = holds.hold(std::move(*handle));
    // The distance from the reverse iterator to rend is the forward index plus one: with five
    // entries and the last folder at index 3 it is 4, less one gives 3. Without a subfolder the
    // result is 0 and carries no meaning.
    const auto last_subfolder = static_cast<std::size_t>(listing->rend() - last) - (last != listing->rend() ? 1 : 0);
    return ListedFolder{std::move(path), std::move(*listing), serial, std::move(machine_name), std::move(held), last_subfolder};
}

// A subfolder of a listed folder to list next: opened through the folder while it is held.
PendingFolder pending_below(const ListedFolder& folder, const filesystem::FindData& entry, WindowsPath path) {
    return PendingFolder{std::move(path), folder.held, entry.name, folder.machine_name};
}

// One entry of a listed folder: counted, made a candidate, or (a folder to walk) returned.
std::optional<WindowsPath> visit_entry(const EnumerationContext& context, WalkTally& tally, const ListedFolder& folder,
                                       const filesystem::FindData& entry, const WindowsPath& root) {
    WindowsPath path = folder.directory.join(WindowsPath(entry.name));
    const auto machine_name = folder.machine_name ? std::optional(folder.machine_name->join(WindowsPath(entry.name))) : std::nullopt;
    // Tested before anything else, so a protected folder or link is neither entered nor reported
    // as progress. Such an entry counts as one skip, whatever lies below it.
    if (protected_entry(context, path, machine_name, root) || (entry.attributes & never_followed) != 0) {
        tally.skipped = saturating_add(tally.skipped, 1);
        return std::nullopt;
    }
    if ((entry.attributes & filesystem::file_attribute::directory) != 0) {
        // Only folders are pruned for a leading dot; a file named that way goes on to the size
        // test.
        if (is_hidden_name(path)) {
            tally.skipped = saturating_add(tally.skipped, 1);
            return std::nullopt;
        }
        return path;
    }
    // Each ordinary file counts as scanned and moves the progress, including those too small to
    // compare. Small files are not skips, whereas names excluded below are.
    tally.scanned_files = saturating_add(tally.scanned_files, 1);
    context.progress.record_file(OperationStage::Analyzing, path.text(), entry.size);
    if (entry.size < context.minimum_bytes) return std::nullopt;
    if (is_excluded_file_name(context.broad_root, path)) {
        tally.skipped = saturating_add(tally.skipped, 1);
        return std::nullopt;
    }
    auto candidate = make_candidate(context, std::move(path), entry.size, entry.last_write_time);
    // An index of 0 is taken as no index reported, and without the folder's volume serial the
    // index alone would not be unique across volumes. In both cases the candidate goes without an
    // identity.
    if (folder.volume_serial && entry.file_index != 0) {
        candidate.identity = CandidateIdentity{*folder.volume_serial, entry.file_index};
        candidate.identity_source = CandidateIdentitySource::DirectoryHint;
    }
    tally.sizes[entry.size].push_back(std::move(candidate));
    return std::nullopt;
}

// The walk on several threads: folders are handed out from one shared stack (the newest first),
// each walker lists whole folders and keeps its own candidates and counts, which join the
// context's once every walker has ended.
class ParallelWalk {
public:
    ParallelWalk(EnumerationContext& context, const WindowsPath& root, std::size_t walkers)
        : context_(context), root_(root), walkers_(walkers) {}

    std::expected<void, std::string> run(const WindowsPath& directory) {
        stack_.push_back(PendingFolder{directory});
        // Set before the walkers start: with an empty count they could take the walk for finished
        // and leave.
        active_ = 1;
        // This thread walks too, using the first tally, and each helper uses the tally one place
        // further, so no two threads write to the same counters or size map.
        shared::concurrency::run_scoped_workers(
            walkers_.size() - 1, [this](std::size_t helper) { work(walkers_[helper + 1]); },
            [this](std::size_t) { work(walkers_[0]); });
        // Returning before the merge leaves the context's candidates and counters as they were.
        // The stop flag is checked as well as the token, since it records that some folder was
        // passed over.
        if (stopped_.load(std::memory_order_relaxed) || cancelled(context_))
            return std::unexpected(std::string(cancelled_message));
        for (Walker& walker : walkers_) {
            for (auto& [size, list] : walker.sizes) {
                auto& target = context_.sizes[size];
                target.insert(target.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
            }
            context_.skipped = saturating_add(context_.skipped, walker.skipped);
            context_.scanned_files = saturating_add(context_.scanned_files, walker.scanned_files);
        }
        return {};
    }

private:
    struct Walker {
        SizeMap sizes;
        std::uint64_t skipped = 0;
        std::uint64_t scanned_files = 0;
    };

    // The first walker to see the cancellation sets the flag for all, and once set it stays set,
    // so the result cannot be taken for a complete walk.
    bool stop_requested() {
        if (stopped_.load(std::memory_order_relaxed)) return true;
        if (!cancelled(context_)) return false;
        stopped_.store(true, std::memory_order_relaxed);
        return true;
    }

    void work(Walker& walker) {
        WalkTally tally{walker.sizes, walker.skipped, walker.scanned_files};
        for (;;) {
            PendingFolder directory;
            {
                std::unique_lock lock(mutex_);
                // An empty stack alone does not end the walk, because a folder still being listed
                // may add subfolders. Only when nothing is queued and nothing is in progress does
                // a walker leave.
                ready_.wait(lock, [&] { return !stack_.empty() || active_ == 0; });
                if (stack_.empty()) return;
                directory = std::move(stack_.back());
                stack_.pop_back();
            }
            std::vector<PendingFolder> found;
            // After a stop the queued folders are still taken off one by one, without being
            // listed, so that the count of active folders comes down to zero and the walkers can
            // end.
            if (!stop_requested()) {
                if (auto folder = list_folder(context_, tally, holds_, std::move(directory))) {
                    for (const auto& entry : folder->entries) {
                        if (stop_requested()) break;
                        if (auto subdirectory = visit_entry(context_, tally, *folder, entry, root_))
                            found.push_back(pending_below(*folder, entry, std::move(*subdirectory)));
                    }
                }
            }
            std::lock_guard lock(mutex_);
            if (!stopped_.load(std::memory_order_relaxed)) {
                // The subfolders are added before this folder is taken off, so the count cannot
                // touch zero in between: a last folder with three subfolders goes from 1 to 4 and
                // then to 3.
                active_ += found.size();
                // Reversed, so that the folder listed first is taken next.
                std::move(found.rbegin(), found.rend(), std::back_inserter(stack_));
            }
            found.clear();  // what is not queued lets go of its folder
            if (--active_ == 0 || found.size() > 1) ready_.notify_all();
            else if (found.size() == 1) ready_.notify_one();
        }
    }

    EnumerationContext& context_;
    const WindowsPath& root_;
    FolderHolds holds_;  // before the stack: outlives the folders it holds
    std::vector<Walker> walkers_;
    std::atomic<bool> stopped_{false};
    std::mutex mutex_;
    std::condition_variable ready_;
    std::vector<PendingFolder> stack_;
    std::size_t active_ = 0;  // folders queued or being listed
};

}  // namespace

// Walks depth first with a stack of its own instead of recursion, so a deep tree cannot exhaust
// the thread's stack. A folder that cannot be listed is a skip, not an error; the only failure is
// cancellation. With a single walker the tally refers straight to the context, so a cancelled walk
// leaves what it had counted so far.
std::expected<void, std::string> generic_recursive_read_dir(EnumerationContext& context, const WindowsPath& directory,
                                                            const WindowsPath& root) {
    if (cancelled(context)) return std::unexpected(std::string(cancelled_message));
    if (context.walkers > 1) return ParallelWalk(context, root, context.walkers).run(directory);
    WalkTally tally{context.sizes, context.skipped, context.scanned_files};
    FolderHolds holds;
    std::vector<std::pair<ListedFolder, std::size_t>> stack;  // each folder with its next entry
    if (auto folder = list_folder(context, tally, holds, PendingFolder{directory})) stack.emplace_back(std::move(*folder), 0);
    while (!stack.empty()) {
        auto& [folder, next] = stack.back();
        if (next == folder.entries.size()) {
            stack.pop_back();
            continue;
        }
        if (cancelled(context)) return std::unexpected(std::string(cancelled_message));
        const filesystem::FindData& entry = folder.entries[next++];
        auto subdirectory = visit_entry(context, tally, folder, entry, root);
        if (!subdirectory) continue;
        // A subdirectory is walked completely when it is met (`folder` may dangle from here).
        if (cancelled(context)) return std::unexpected(std::string(cancelled_message));
        auto pending = pending_below(folder, entry, std::move(*subdirectory));
        // `next` has already moved past this entry, so it exceeds last_subfolder exactly from the
        // last subfolder on: with that at index 3, it is 4 now. The pending folder keeps its own
        // reference, so the open still goes through the held handle, which then closes instead of
        // staying open during the whole descent.
        if (next > folder.last_subfolder) folder.held.reset();  // no folder left to open through it
        if (auto listed = list_folder(context, tally, holds, std::move(pending))) stack.emplace_back(std::move(*listed), 0);
    }
    return {};
}

// Takes files from the platform's layout analysis instead of listing folders. None means that the
// platform does not support it for this root. Candidates and counts are gathered locally and
// joined to the context only on success, so after a failure the ordinary walk can start without
// duplicates of what was already delivered.
std::expected<std::optional<FileLayoutAnalysisSummary>, LayoutEnumerationFailure> enumerate_native(EnumerationContext& context,
                                                                                                 const WindowsPath& root) {
    FileSystem& file_system = context.file_system;
    SizeMap local;
    std::uint64_t consumer_skipped = 0;
    // A set, so that a hidden folder counts as one skip however many of its files are delivered,
    // as it does in the ordinary walk.
    std::unordered_set<std::string> hidden_directories;
    // The folder of the last file delivered, with the name the machine gives it (files arrive
    // folder by folder).
    std::optional<std::pair<WindowsPath, std::optional<WindowsPath>>> named_folder;
    auto skip = [&]() -> std::expected<void, std::string> {
        consumer_skipped = saturating_add(consumer_skipped, 1);
        return {};
    };
    FileLayoutAnalysisRequest request{root, [](const WindowsPath& directory) { return is_hidden_name(directory); },
                                      context.minimum_bytes, SystemProtectionLevel::Strict};
    auto consumer = [&](FileLayoutCandidate delivered) -> std::expected<void, std::string> {
        auto* file = std::get_if<LayoutFileCandidate>(&delivered);
        if (file == nullptr) return {};
        if (auto hidden = first_hidden_directory(root, file->path)) {
            hidden_directories.insert(hidden->text());
            return {};
        }
        if (cancelled(context)) return std::unexpected(std::string(cancelled_message));
        // Resolving the machine name can mean opening folders, so it is done again only when the
        // parent changes. No identity is passed because the file arrives by path, without a handle
        // on its folder.
        if (auto parent = file->path.parent(); parent && (!named_folder || !filesystem::path_identity::paths_equal(named_folder->first, *parent)))
            named_folder.emplace(*parent, machine_name_of(context, *parent, std::nullopt));
        const auto name = file->path.file_name();
        const auto machine_name = named_folder && named_folder->second && name
                                      ? std::optional(named_folder->second->join(WindowsPath(std::string(*name))))
                                      : std::nullopt;
        if (protected_entry(context, file->path, machine_name, root)) return skip();
        // Attributes, size and write time are read from the entry itself rather than taken from
        // the delivered candidate. A file that is gone, or is now a folder or a link, is a skip;
        // one that is now below the minimum size is dropped without being counted.
        auto information = filesystem::link_metadata(file_system, file->path);
        if (!information || (information->attributes & not_a_file_candidate) != 0) return skip();
        if (information->size < context.minimum_bytes) return {};
        if (is_excluded_file_name(context.broad_root, file->path)) return skip();
        const std::uint64_t size = information->size;
        local[size].push_back(make_candidate(context, std::move(file->path), size, information->last_write_time));
        return {};
    };
    auto progress = [&context](const WindowsPath& at, std::uint64_t files, std::uint64_t bytes) {
        context.progress.record_progress(at.text(), files, bytes);
    };
    auto cancel = context.cancel;
    auto outcome = context.platform.scans.analyze_file_layout(request, [cancel] { return cancel.stop_requested(); }, progress,
                                                              consumer);
    if (!outcome) {
        using Kind = FileLayoutAnalysisError::Kind;
        switch (outcome.error().kind) {
            case Kind::Cancelled: return std::unexpected(LayoutEnumerationFailure{LayoutEnumerationFailure::Kind::Cancelled, {}});
            case Kind::Unavailable:
                return std::unexpected(LayoutEnumerationFailure{LayoutEnumerationFailure::Kind::AnalysisFailed, outcome.error().text});
            case Kind::Consumer:
                return std::unexpected(LayoutEnumerationFailure{LayoutEnumerationFailure::Kind::ConsumerFailed, outcome.error().text});
        }
    }
    if (!outcome->has_value()) return std::nullopt;
    for (auto& [size, list] : local) {
        auto& target = context.sizes[size];
        target.insert(target.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    const FileLayoutAnalysisSummary& summary = **outcome;
    context.scanned_files = saturating_add(context.scanned_files, summary.root_totals.file_count);
    context.skipped = saturating_add(context.skipped, summary.root_totals.skipped_count);
    context.skipped = saturating_add(context.skipped, consumer_skipped);
    context.skipped = saturating_add(context.skipped, hidden_directories.size());
    return *outcome;
}

// Returns the name of the strategy that produced the candidates. Only cancellation fails a root:
// an unsupported or failed analysis leads to the folder walk instead.
std::expected<std::string, std::string> enumerate_root(EnumerationContext& context, const WindowsPath& root) {
    // Remembered because the analysis reports progress while it runs; without going back to these
    // counts, the walk would add the same files a second time.
    const auto [items, bytes] = context.progress.counts();
    const std::string label = path_log_label(root);
    auto native = enumerate_native(context, root);
    if (native && native->has_value()) {
        const auto& summary = **native;
        log::info(service_log_target,
                  "duplicate_candidate_enumeration_native operation_id={} platform={} root={} strategy={} files={} candidates={} "
                  "directories={} pages={}",
                  context.operation_id, platform_name, label, summary.strategy, summary.root_totals.file_count, summary.candidates,
                  summary.directories, summary.pages);
        return summary.strategy;
    }
    if (native) {
        log::info(service_log_target, "duplicate_candidate_enumeration_fallback operation_id={} platform={} root={} reason=unsupported",
                  context.operation_id, platform_name, label);
    } else {
        const auto& failure = native.error();
        // The token is asked too, since a cancellation noticed inside the consumer may come back
        // as a consumer failure, and that must not start a walk.
        if (failure.kind == LayoutEnumerationFailure::Kind::Cancelled || cancelled(context)) {
            return std::unexpected(std::string(cancelled_message));
        }
        const std::string_view reason =
            failure.kind == LayoutEnumerationFailure::Kind::AnalysisFailed ? "native_failed" : "consumer_failed";
        log::warn(service_log_target,
                  "duplicate_candidate_enumeration_fallback operation_id={} platform={} root={} reason={} error_digest={}",
                  context.operation_id, platform_name, label, reason, log::error_digest(failure.text));
    }
    context.progress.restore_counts(items, bytes);
    auto walked = generic_recursive_read_dir(context, root, root);
    if (!walked) return std::unexpected(std::move(walked.error()));
    return std::string(walk_strategy);
}

// Flattens the map into one list in which equal sizes are neighbours, smallest size first and
// ordered by path within a size. The explicit sorts make the result independent of the map's order
// and of which walker found a file first. With one file of 10 bytes and two of 20, only the two
// remain.
std::vector<DuplicateCandidate> group_by_size(SizeMap sizes) {
    std::vector<std::pair<std::uint64_t, std::vector<DuplicateCandidate>>> shared;
    shared.reserve(sizes.size());
    for (auto& [size, list] : sizes) {
        if (list.size() >= 2) shared.emplace_back(size, std::move(list));
    }
    std::sort(shared.begin(), shared.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    std::vector<DuplicateCandidate> flat;
    for (auto& [size, list] : shared) {
        sort_by_path(list, true, [](const DuplicateCandidate& candidate) -> const WindowsPath& { return candidate.path; });
        flat.insert(flat.end(), std::make_move_iterator(list.begin()), std::make_move_iterator(list.end()));
    }
    return flat;
}

// For a list that has lost members since it was grouped. The counts are complete before anything
// is erased, so both files of a pair stay or go together, and the order of those that stay is
// unchanged.
std::vector<DuplicateCandidate> keep_shared_sizes(std::vector<DuplicateCandidate> list) {
    std::unordered_map<std::uint64_t, std::size_t> counts;
    for (const auto& candidate : list) ++counts[candidate.bytes];
    std::erase_if(list, [&](const DuplicateCandidate& candidate) { return counts[candidate.bytes] < 2; });
    return list;
}

}  // namespace quillfern::core::storage::duplicates::candidates
