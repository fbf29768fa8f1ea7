/*
 * Answers whether a path or an opened file is a protected folder, lies inside one or contains one.
 * take resolves the protected folders once into sets of volume serial and file index, so that
 * links and other spellings of a folder are still recognised. Queries test an object's own
 * identity and then climb through its parents, remembering each folder's answer under memo_mutex_.
 * named_path uses a second memo to translate a path into the spelling under which a folder was
 * listed. DeletionGuardScope makes one guard current for its thread.
 */
#include "core/storage/deletion_guard.hpp"

#include "core/filesystem/attributes.hpp"
#include "core/filesystem/path_identity.hpp"

#include <optional>

namespace quillfern::core::storage {

namespace {

using filesystem::FileSystem;
using filesystem::OpenRequest;
using filesystem::WindowsPath;
namespace path_identity = filesystem::path_identity;

// Bounds the walk over a kept folder's subfolders (links inside it may lead anywhere).
constexpr std::size_t kept_walk_depth = 16;

// Per thread: a scope opened on one thread is not seen by another, which needs its own. Null while
// no scope is active.
thread_local const DeletionGuard* current_guard = nullptr;

using filesystem::reach_folder;

template <typename Set>
void add_folders_above(FileSystem& files, const WindowsPath& final_path, Set& into) {
    for (auto up = final_path.parent(); up; up = up->parent()) {
        // A folder that cannot be reached is skipped, and the climb goes on above it.
        if (auto reached = reach_folder(files, *up)) into.insert(reached->identity);
    }
}

// Every folder below a kept folder, by identity, links to folders followed (a folder of the
// application moved elsewhere and linked back is still the application's); the folders above
// each one reached through a link are recorded as holding it.
template <typename Set>
void add_subfolders(FileSystem& files, const WindowsPath& folder, std::size_t depth, Set& kept, Set& holding) {
    // The first call has depth 0, so folders are listed at depths 0 to 15: subfolders are recorded
    // down to 16 levels, and those on the last level are not listed themselves.
    if (depth >= kept_walk_depth) return;
    auto listing = filesystem::list_directory(files, folder);
    if (!listing) return;
    namespace attr = filesystem::file_attribute;
    for (const auto& entry : *listing) {
        // A reparse point is looked at even without the directory attribute; reach_folder settles
        // whether it leads to a folder.
        if ((entry.attributes & (attr::directory | attr::reparse_point)) == 0) continue;
        const WindowsPath child = folder.join(WindowsPath(entry.name));
        auto reached = reach_folder(files, child);
        // A folder already recorded is not entered again, which ends the walk when a link points
        // back to a folder above it.
        if (!reached || !kept.insert(reached->identity).second) continue;
        if ((entry.attributes & attr::reparse_point) != 0) {
            holding.insert(reached->identity);
            // The target of a link has parents of its own, which the climb from the kept folder
            // never met; removing one of them would take the target along.
            add_folders_above(files, reached->final_path, holding);
        }
        add_subfolders(files, reached->final_path, depth + 1, kept, holding);
    }
}

}  // namespace

// The members start out default-constructed and are filled by the assignment, because a mutex
// cannot be moved.
DeletionGuard::DeletionGuard(DeletionGuard&& other) noexcept { *this = std::move(other); }

DeletionGuard& DeletionGuard::operator=(DeletionGuard&& other) noexcept {
    if (this == &other) return *this;
    kept_ = std::move(other.kept_);
    personal_ = std::move(other.personal_);
    holding_ = std::move(other.holding_);
    personal_holding_ = std::move(other.personal_holding_);
    names_ = std::move(other.names_);
    kept_paths_ = std::move(other.kept_paths_);
    guarded_paths_ = std::move(other.guarded_paths_);
    // Locking both mutexes in one step avoids a deadlock between two opposite moves. Only the
    // memos are covered; the sets above move without a lock, so no other thread may be using
    // either guard.
    const std::scoped_lock lock(memo_mutex_, other.memo_mutex_);
    memo_ = std::move(other.memo_);
    named_ = std::move(other.named_);
    return *this;
}

DeletionGuard DeletionGuard::take(FileSystem& files, const Folders& folders) {
    // The path lists are filled first, so a folder that cannot be reached below is still covered
    // by guards_path.
    DeletionGuard guard = by_path(folders);
    for (const auto& folder : folders.kept) {
        auto reached = reach_folder(files, folder);
        if (!reached) continue;
        guard.kept_.insert(reached->identity);
        guard.names_.emplace(reached->identity, folder);
        // The folder itself joins the folders above it, so holds also answers true for the folder.
        guard.holding_.insert(reached->identity);
        add_folders_above(files, reached->final_path, guard.holding_);
        add_subfolders(files, reached->final_path, 0, guard.kept_, guard.holding_);
    }
    // Guarded folders enter holding_ but not kept_: the folder and those above it are reported by
    // holds, while its contents are not kept on its account.
    for (const auto& folder : folders.guarded) {
        auto reached = reach_folder(files, folder);
        if (!reached) continue;
        guard.names_.emplace(reached->identity, folder);
        guard.holding_.insert(reached->identity);
        add_folders_above(files, reached->final_path, guard.holding_);
    }
    // Personal folders have separate sets, so they count only in queries that ask for them. Their
    // subfolders are not walked; keeps finds them by climbing from the file.
    for (const auto& folder : folders.personal) {
        auto reached = reach_folder(files, folder);
        if (!reached) continue;
        guard.personal_.insert(reached->identity);
        guard.personal_holding_.insert(reached->identity);
        add_folders_above(files, reached->final_path, guard.personal_holding_);
    }
    return guard;
}

// Reads nothing from the disk. The identity sets stay empty, so guards_path is the query that has
// something to compare.
DeletionGuard DeletionGuard::by_path(const Folders& folders) {
    DeletionGuard guard;
    guard.kept_paths_ = folders.kept;
    guard.guarded_paths_ = folders.guarded;
    return guard;
}

DeletionGuard::Folders DeletionGuard::folders_of(const filesystem::FilesystemPort& platform) {
    Folders folders;
    folders.kept = platform.application_folders();
    folders.guarded = platform.guarded_folders();
    return folders;
}

bool DeletionGuard::guards_path(const WindowsPath& path) const {
    // Compares paths alone, in opposite directions: upwards for guarded folders, inwards for kept
    // ones.
    return path_identity::path_holds_any(path, guarded_paths_) || path_identity::path_is_within_any(path, kept_paths_);
}

bool DeletionGuard::holds(std::uint32_t volume_serial, std::uint64_t file_index, bool personal) const {
    const Identity identity{volume_serial, file_index};
    return holding_.contains(identity) || (personal && personal_holding_.contains(identity));
}

bool DeletionGuard::keeps_folder(std::uint32_t volume_serial, std::uint64_t file_index, bool personal) const {
    const Identity identity{volume_serial, file_index};
    return kept_.contains(identity) || (personal && personal_.contains(identity));
}

bool DeletionGuard::keeps(FileSystem& files, const WindowsPath& path, const filesystem::FileInformation& opened, bool personal) const {
    const Identity identity{opened.volume_serial, opened.file_index};
    if (kept_.contains(identity) || (personal && personal_.contains(identity))) return true;
    // With no relevant folder recorded, the climb and its disk reads are skipped.
    if (kept_.empty() && (!personal || personal_.empty())) return false;
    auto parent = path.parent();
    if (!parent) return false;
    // The object's own identity was tested above, so the climb starts at its parent.
    const std::uint8_t membership = folder_membership(files, *parent);
    return (membership & in_kept) != 0 || (personal && (membership & in_personal) != 0);
}

bool DeletionGuard::withholds(FileSystem& files, const WindowsPath& path, const filesystem::FileInformation& opened) const {
    // Covers both directions: holds catches a folder around a protected one, keeps an object
    // inside one.
    return holds(opened.volume_serial, opened.file_index) || keeps(files, path, opened);
}

std::uint8_t DeletionGuard::folder_membership(FileSystem& files, const WindowsPath& path) const {
    const std::string key = path_identity::comparison_key(path);
    {
        // The lock is released before the folder is opened, since membership_of calls this method
        // again for the parent. Two threads may therefore work out the same folder; the first
        // stored answer stays.
        const std::lock_guard lock(memo_mutex_);
        if (auto found = memo_.find(key); found != memo_.end()) return found->second;
    }
    // Stays empty if the folder cannot be opened or queried, and then the parents alone decide.
    std::optional<Identity> identity;
    if (auto handle = files.create_file(path, OpenRequest::following_links())) {
        if (auto information = files.file_information(*handle)) identity = Identity{information->volume_serial, information->file_index};
    }
    const std::uint8_t membership = membership_of(identity, path, files);
    const std::lock_guard lock(memo_mutex_);
    memo_.emplace(key, membership);
    return membership;
}

std::uint8_t DeletionGuard::membership_of(std::optional<Identity> identity, const WindowsPath& path, FileSystem& files) const {
    std::uint8_t membership = 0;
    if (identity && kept_.contains(*identity)) membership |= in_kept;
    if (identity && personal_.contains(*identity)) membership |= in_personal;
    // The climb ends early only when both bits are set, otherwise at the root. For C:\a\b\c with b
    // kept, c has no bit of its own and takes in_kept from b; a later C:\a\b\d finds b in the
    // memo.
    if (membership != (in_kept | in_personal)) {
        if (auto parent = path.parent()) membership |= folder_membership(files, *parent);
    }
    return membership;
}

void DeletionGuard::learn_folder(FileSystem& files, const WindowsPath& path, std::uint32_t volume_serial, std::uint64_t file_index) const {
    if (kept_.empty() && personal_.empty()) return;
    // The caller supplies the identity, which saves opening this folder; its parents may still be
    // opened. An earlier answer for the path is overwritten.
    const std::uint8_t membership = membership_of(Identity{volume_serial, file_index}, path, files);
    const std::lock_guard lock(memo_mutex_);
    memo_.insert_or_assign(path_identity::comparison_key(path), membership);
}

// If D:\data is listed and E:\link leads to the same folder, E:\link\sub gives D:\data\sub. An
// empty answer means that there is no other spelling to report.
std::optional<WindowsPath> DeletionGuard::named_path(FileSystem& files, const WindowsPath& path,
                                                     std::optional<std::pair<std::uint32_t, std::uint64_t>> identity) const {
    if (names_.empty()) return std::nullopt;
    // The folder's answer comes from its own identity, else from its parent's answer (kept per
    // folder): each folder is keyed and looked up once per guard, not again for every folder below it.
    struct Pending {
        WindowsPath folder;
        std::string key;
        std::optional<Identity> identity;
        bool identity_known = false;
    };
    std::vector<Pending> pending;  // the folder, then the folders above it not answered yet
    std::optional<WindowsPath> above;  // the answer of the folder above the last pending one
    {
        std::optional<WindowsPath> up = path;
        const std::lock_guard lock(memo_mutex_);
        for (; up; up = up->parent()) {
            std::string key = path_identity::comparison_key(*up);
            // A stored empty answer counts too and ends the climb.
            if (auto found = named_.find(key); found != named_.end()) {
                above = found->second;
                break;
            }
            pending.push_back(Pending{*up, std::move(key), std::nullopt, false});
        }
    }
    // The given identity belongs to the path itself, which is the first pending item unless its
    // answer was already stored.
    if (identity && !pending.empty()) {
        pending.front().identity = Identity(*identity);
        pending.front().identity_known = true;
    }
    // Runs from the topmost folder down, because each answer may build on the one above it.
    for (auto folder = pending.rbegin(); folder != pending.rend(); ++folder) {
        if (!folder->identity_known) {
            if (auto handle = files.create_file(folder->folder, OpenRequest::following_links())) {
                auto information = files.file_information(*handle);
                if (information && information->is_directory())
                    folder->identity = Identity{information->volume_serial, information->file_index};
            }
        }
        std::optional<WindowsPath> answer;
        auto named = folder->identity ? names_.find(*folder->identity) : names_.end();
        if (named != names_.end()) {
            // A folder already spelled as listed gets an empty answer, which also replaces the one
            // inherited from above.
            if (!path_identity::paths_equal(folder->folder, named->second)) answer = named->second;
        } else if (above) {
            auto parent = folder->folder.parent();
            auto below = parent ? path_identity::components_within(folder->folder, *parent) : std::nullopt;
            if (below) {
                answer = *above;
                for (const auto& component : *below)
                    if (component.kind == filesystem::ComponentKind::Normal) answer->push(WindowsPath(component.text));
            }
        }
        const std::lock_guard lock(memo_mutex_);
        named_.emplace(std::move(folder->key), answer);
        above = std::move(answer);
    }
    // The path itself was handled last, so this is its own answer, or the stored one if nothing
    // was pending.
    return above;
}

// Takes one step down from a parent's known answer, without disk access or memo. A listed identity
// takes precedence over the parent's answer.
std::optional<WindowsPath> DeletionGuard::named_below(const std::optional<WindowsPath>& above, const WindowsPath& path,
                                                      std::string_view name, std::pair<std::uint32_t, std::uint64_t> identity) const {
    if (names_.empty()) return std::nullopt;
    if (auto named = names_.find(Identity(identity)); named != names_.end())
        return path_identity::paths_equal(path, named->second) ? std::nullopt : std::optional(named->second);
    if (!above) return std::nullopt;
    return above->join(WindowsPath(name));
}

DeletionGuardScope::DeletionGuardScope(DeletionGuard guard) : guard_(std::move(guard)), previous_(current_guard) {
    current_guard = &guard_;
}

// Restores the guard of the enclosing scope, so nested scopes must end in reverse order, on the
// thread that opened them.
DeletionGuardScope::~DeletionGuardScope() { current_guard = previous_; }

const DeletionGuard* DeletionGuardScope::current() { return current_guard; }

}  // namespace quillfern::core::storage
