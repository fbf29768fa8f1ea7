#include "platform/windows/repository_adapter.hpp"

#include "core/filesystem/file_system.hpp"
#include "core/filesystem/path_identity.hpp"
#include "core/shared/io_error_text.hpp"
#include "platform/win32/machine.hpp"

#include <git2.h>

#include <fstream>
#include <memory>
#include <optional>
#include <system_error>
#include <unordered_map>
#include <unordered_set>

#include <sys/stat.h>

namespace quillfern::platform::windows {

namespace {

using core::cleanup::RepositoryWork;
using core::filesystem::WindowsPath;
namespace fs = std::filesystem;

// libgit2 counts its users: each call holds it initialised while it works.
class Library {
public:
    Library() {
        git_libgit2_init();
        // Nothing a repository configures is run; one owned by another account is read as well as
        // one of the user's own.
        git_libgit2_opts(GIT_OPT_SET_OWNER_VALIDATION, 0);
    }
    ~Library() { git_libgit2_shutdown(); }
    Library(const Library&) = delete;
    Library& operator=(const Library&) = delete;
};

template <typename T, void (*Free)(T*)>
struct Freed {
    void operator()(T* object) const { Free(object); }
};
using Repository = std::unique_ptr<git_repository, Freed<git_repository, git_repository_free>>;
using Index = std::unique_ptr<git_index, Freed<git_index, git_index_free>>;
using Object = std::unique_ptr<git_object, Freed<git_object, git_object_free>>;
using Reference = std::unique_ptr<git_reference, Freed<git_reference, git_reference_free>>;
using Walk = std::unique_ptr<git_revwalk, Freed<git_revwalk, git_revwalk_free>>;

std::string last_error(std::string_view what) {
    const git_error* error = git_error_last();
    return std::string(what) + ": " + (error && error->message ? error->message : "unknown libgit2 error");
}

bool entry_exists(const fs::path& path) {
    struct stat information {};
    return ::lstat(path.c_str(), &information) == 0;
}

// Whether a ".git" entry lies directly in `folder`, looked at through the file system as every
// other entry of a scan is; an error text when it cannot be examined (access denied, an I/O
// error, a name too long): a repository that cannot be read, never none.
std::expected<bool, std::string> holds_repository_entry(const WindowsPath& folder) {
    auto files = core::filesystem::file_system();
    const auto entry = core::filesystem::link_metadata(*files, folder.join(WindowsPath(".git")));
    if (entry) return true;
    if (entry.error().category() == core::shared::IoCategory::NotFound) return false;
    return std::unexpected("the repository entry cannot be examined: " + core::shared::io_error_text(entry.error()));
}

// The repository whose ".git" entry lies directly in `folder` (a host folder), never one searched
// for above it.
std::expected<Repository, std::string> open_at(const fs::path& folder) {
    git_repository* opened = nullptr;
    if (git_repository_open_ext(&opened, folder.c_str(), GIT_REPOSITORY_OPEN_NO_SEARCH, nullptr) < 0)
        return std::unexpected(last_error("open the repository"));
    return Repository(opened);
}

// The host path of a drive path, or why it has none.
std::expected<fs::path, std::string> host_of(const WindowsPath& path) {
    auto host = win32::host_paths()->host_path(path);
    if (!host) return std::unexpected(std::string("the folder has no host path"));
    return std::move(*host);
}

// The index of a working tree as git reads it: a missing index file where HEAD holds files is no
// empty index (it was deleted, or is being written): nothing says what the tree tracks.
std::expected<Index, std::string> read_index(git_repository* repository) {
    git_index* index = nullptr;
    if (git_repository_index(&index, repository) < 0) return std::unexpected(last_error("read the index"));
    Index held(index);
    const char* file = git_index_path(index);
    if (file != nullptr && !entry_exists(file) && git_repository_head_unborn(repository) != 1) {
        git_object* tree = nullptr;
        if (git_revparse_single(&tree, repository, "HEAD^{tree}") < 0) return std::unexpected(last_error("read HEAD without an index"));
        const Object held_tree(tree);
        if (git_tree_entrycount(reinterpret_cast<git_tree*>(tree)) > 0)
            return std::unexpected(std::string("the index is missing while HEAD holds files"));
    }
    return held;
}

// A working tree opened once for every folder it holds.
struct Tree {
    Repository repository;
    Index index;
    fs::path folder;                   // the host folder holding its ".git" entry
    std::optional<fs::path> elsewhere;  // its working tree, canonical, where that is not `folder`
};

class TrackedReader {
public:
    std::expected<bool, std::string> tracks(const WindowsPath& folder) {
        auto host = host_of(folder);
        if (!host) return std::unexpected(std::move(host.error()));
        auto found = enclosing(folder, *host);
        if (!found) return std::unexpected(std::move(found.error()));
        if (!*found) return false;
        const fs::path& at = **found;
        auto slot = trees_.find(at.native());
        if (slot == trees_.end()) slot = trees_.emplace(at.native(), open_tree(at)).first;
        if (!slot->second) return std::unexpected(slot->second.error());
        const Tree& tree = *slot->second;
        if (!tree.index) return false;  // a repository without a working tree

        fs::path relative = host->lexically_relative(tree.folder);
        if (tree.elsewhere) {
            // A working tree configured away from its ".git" entry: the folder is placed by where
            // it really is.
            std::error_code failed;
            const auto canonical = fs::canonical(*host, failed);
            if (failed) return std::unexpected("the folder cannot be resolved: " + failed.message());
            relative = canonical.lexically_relative(*tree.elsewhere);
        }
        if (relative.empty() || *relative.begin() == "..") return false;  // not in the working tree
        if (relative == ".") return git_index_entrycount(tree.index.get()) > 0;
        std::size_t position = 0;
        // The path itself a tracked file (a model file, a cache entry), or a folder holding one.
        if (git_index_find(&position, tree.index.get(), relative.generic_string().c_str()) == 0) return true;
        const std::string prefix = relative.generic_string() + "/";
        return git_index_find_prefix(&position, tree.index.get(), prefix.c_str()) == 0;
    }

private:
    // The host folder holding the nearest ".git" entry at or above `folder` (whose host path is
    // `host`), up to its drive's root: each folder on the way is looked at once for every folder
    // asked about, its host path the parent of the one below it. A ".git" entry on the way that
    // cannot be examined is the answer for the folders below it.
    using Found = std::expected<std::optional<fs::path>, std::string>;
    Found enclosing(const WindowsPath& folder, const fs::path& host) {
        std::vector<std::string> visited;
        Found found = std::optional<fs::path>{};
        fs::path at = host;
        for (const auto& ancestor : folder.ancestors()) {
            if (ancestor.empty()) break;
            auto key = core::filesystem::path_identity::comparison_key(ancestor);
            if (auto known = enclosing_.find(key); known != enclosing_.end()) {
                found = known->second;
                break;
            }
            visited.push_back(std::move(key));
            auto holds = holds_repository_entry(ancestor);
            if (!holds) {
                found = std::unexpected(std::move(holds.error()));
                break;
            }
            if (*holds) {
                found = std::optional<fs::path>(at);
                break;
            }
            at = at.parent_path();
        }
        for (auto& key : visited) enclosing_.emplace(std::move(key), found);
        return found;
    }

    static std::expected<Tree, std::string> open_tree(const fs::path& folder) {
        auto repository = open_at(folder);
        if (!repository) return std::unexpected(std::move(repository.error()));
        Tree tree{std::move(*repository), nullptr, folder, std::nullopt};
        const char* workdir = git_repository_workdir(tree.repository.get());
        if (git_repository_is_bare(tree.repository.get()) || workdir == nullptr) return tree;
        auto index = read_index(tree.repository.get());
        if (!index) return std::unexpected(std::move(index.error()));
        tree.index = std::move(*index);
        std::error_code failed;
        const auto own = fs::canonical(folder, failed);
        if (failed) return std::unexpected("the working tree cannot be resolved: " + failed.message());
        const auto configured = fs::path(workdir).lexically_normal().parent_path();  // libgit2 ends it with a separator
        if (configured != own) tree.elsewhere = configured;
        return tree;
    }

    std::unordered_map<std::string, Found> enclosing_;
    std::unordered_map<std::string, std::expected<Tree, std::string>> trees_;
};

// Stops a status walk at the first change that holds work: any change but a deleted file (what it
// held is in the repository) or an untracked empty file (a marker a tool leaves, such as the one
// cargo writes into its checkouts): deleting the folder loses no content of those. An untracked
// folder is reported once, as a whole, and counts.
int stop_at_work(const char* path, unsigned int flags, void* workdir) {
    if ((flags & ~(GIT_STATUS_WT_DELETED | GIT_STATUS_INDEX_DELETED)) == 0) return 0;
    if (flags != GIT_STATUS_WT_NEW || std::string_view(path).ends_with('/')) return 1;
    struct stat information {};
    const auto file = fs::path(static_cast<const char*>(workdir)) / path;
    return ::lstat(file.c_str(), &information) == 0 && S_ISREG(information.st_mode) && information.st_size == 0 ? 0 : 1;
}

std::string oid_key(const git_oid& oid) { return std::string(reinterpret_cast<const char*>(oid.id), GIT_OID_RAWSZ); }

using Reflog = std::unique_ptr<git_reflog, Freed<git_reflog, git_reflog_free>>;
using Worktree = std::unique_ptr<git_worktree, Freed<git_worktree, git_worktree_free>>;
using OidSet = std::unordered_set<std::string>;

// The commits the references matching `glob` lead to (tags peeled; one leading elsewhere than to a
// commit is left out).
std::expected<std::vector<git_oid>, std::string> commits_of(git_repository* repository, const char* glob) {
    git_reference_iterator* iterator = nullptr;
    if (git_reference_iterator_glob_new(&iterator, repository, glob) < 0) return std::unexpected(last_error("read the references"));
    const std::unique_ptr<git_reference_iterator, Freed<git_reference_iterator, git_reference_iterator_free>> held(iterator);
    std::vector<git_oid> commits;
    git_reference* reference = nullptr;
    int next = 0;
    while ((next = git_reference_next(&reference, iterator)) == 0) {
        const Reference held_reference(reference);
        git_object* peeled = nullptr;
        if (git_reference_peel(&peeled, reference, GIT_OBJECT_COMMIT) < 0) continue;
        const Object held_peeled(peeled);
        commits.push_back(*git_object_id(peeled));
    }
    if (next != GIT_ITEROVER) return std::unexpected(last_error("read the references"));
    return commits;
}

// Whether a reflog message records making the commit it moved to here (a commit, a merge, a
// rebase, a cherry-pick, a revert, a patch applied), as git writes them: "commit (amend): ...",
// "rebase -i (pick): ...", "cherry-pick: ...".
bool records_making(std::string_view message) {
    const auto word = message.substr(0, message.find_first_of(" :("));
    return word == "commit" || word == "merge" || word == "rebase" || word == "cherry-pick" || word == "revert" || word == "am";
}

// What the reflogs of a repository tell of where its commits came from: those a reflog entry
// records making here, and those it records arriving otherwise (a clone, a fetch, a checkout or
// reset to a commit that was there).
struct Arrivals {
    OidSet made;
    OidSet arrived;
};

std::expected<void, std::string> read_reflog(git_repository* repository, const char* name, Arrivals& arrivals) {
    git_reflog* read = nullptr;
    if (git_reflog_read(&read, repository, name) < 0) return std::unexpected(last_error("read the reflog"));
    const Reflog reflog(read);
    for (std::size_t i = 0, count = git_reflog_entrycount(read); i < count; ++i) {
        const git_reflog_entry* entry = git_reflog_entry_byindex(read, i);
        const git_oid* moved_to = git_reflog_entry_id_new(entry);
        if (entry == nullptr || moved_to == nullptr || git_oid_is_zero(moved_to)) continue;
        const char* message = git_reflog_entry_message(entry);
        (message != nullptr && records_making(message) ? arrivals.made : arrivals.arrived).insert(oid_key(*moved_to));
    }
    return {};
}

// A repository with the linked worktrees it is judged with: HEAD of each, and each one's reflog.
struct Heads {
    std::vector<git_oid> tips;  // HEAD of the repository and of every linked worktree, where born
    Arrivals arrivals;
};

std::expected<void, std::string> add_head(git_repository* repository, Heads& heads) {
    git_oid head;
    const int named = git_reference_name_to_id(&head, repository, "HEAD");
    if (named == 0)
        heads.tips.push_back(head);
    else if (named != GIT_ENOTFOUND && named != GIT_EUNBORNBRANCH)
        return std::unexpected(last_error("read HEAD"));
    return read_reflog(repository, "HEAD", heads.arrivals);
}

// Pushes `tips` and hides `hidden` (commits) and the remote-tracking branches; whether the walk
// yields a commit for which `counts` answers true. A tip that is itself hidden needs no walk: a
// shallow clone's history ends where libgit2 cannot walk on.
template <typename Counts>
std::expected<bool, std::string> walk_finds(git_repository* repository, std::vector<git_oid> tips, const OidSet& hidden, Counts counts) {
    std::erase_if(tips, [&](const git_oid& tip) { return hidden.contains(oid_key(tip)); });
    if (tips.empty()) return false;
    git_revwalk* walk = nullptr;
    if (git_revwalk_new(&walk, repository) < 0) return std::unexpected(last_error("walk the history"));
    const Walk held_walk(walk);
    for (const auto& tip : tips)
        if (git_revwalk_push(walk, &tip) < 0) return std::unexpected(last_error("walk the history"));
    if (git_revwalk_hide_glob(walk, "refs/remotes") < 0) return std::unexpected(last_error("read the references"));
    for (const auto& key : hidden) {
        git_oid commit;
        git_oid_fromraw(&commit, reinterpret_cast<const unsigned char*>(key.data()));
        if (git_revwalk_hide(walk, &commit) < 0) return std::unexpected(last_error("walk the history"));
    }
    git_oid commit;
    int next = 0;
    while ((next = git_revwalk_next(&commit, walk)) == 0)
        if (counts(commit)) return true;
    if (next != GIT_ITEROVER) return std::unexpected(last_error("walk the history"));
    return false;
}

// Whether the repository holds commits of its own: a commit no remote-tracking branch reaches that
// a reflog records making here, whatever reaches it (a local tag is no proof it came from
// outside); or one that only HEAD, a linked worktree's HEAD or a local branch reaches, where
// neither a tag, a reflog nor the record of the last fetch shows it arriving from outside.
std::expected<bool, std::string> unpushed_commits(git_repository* repository, Heads heads) {
    OidSet remote;
    auto remote_tips = commits_of(repository, "refs/remotes/*");
    if (!remote_tips) return std::unexpected(std::move(remote_tips.error()));
    for (const auto& commit : *remote_tips) remote.insert(oid_key(commit));
    auto tags = commits_of(repository, "refs/tags/*");
    if (!tags) return std::unexpected(std::move(tags.error()));
    auto branches = commits_of(repository, "refs/heads/*");
    if (!branches) return std::unexpected(std::move(branches.error()));
    git_strarray names{};
    if (git_reference_list(&names, repository) < 0) return std::unexpected(last_error("read the references"));
    const std::unique_ptr<git_strarray, Freed<git_strarray, git_strarray_dispose>> held_names(&names);
    for (std::size_t i = 0; i < names.count; ++i)
        if (std::string_view(names.strings[i]).starts_with("refs/heads/") && git_reference_has_log(repository, names.strings[i]) == 1)
            if (auto read = read_reflog(repository, names.strings[i], heads.arrivals); !read) return std::unexpected(std::move(read.error()));
    // What the last fetch brought is recorded beside the reflogs (a bare repository keeps none).
    const int fetched = git_repository_fetchhead_foreach(
        repository,
        [](const char*, const char*, const git_oid* commit, unsigned int, void* payload) {
            if (commit != nullptr) static_cast<Arrivals*>(payload)->arrived.insert(oid_key(*commit));
            return 0;
        },
        &heads.arrivals);
    if (fetched < 0 && fetched != GIT_ENOTFOUND) return std::unexpected(last_error("read what was fetched"));
    const Arrivals& arrivals = heads.arrivals;

    std::vector<git_oid> local = std::move(heads.tips);
    local.insert(local.end(), branches->begin(), branches->end());
    if (!arrivals.made.empty()) {
        std::vector<git_oid> every = local;
        every.insert(every.end(), tags->begin(), tags->end());
        auto made = walk_finds(repository, std::move(every), remote, [&](const git_oid& commit) { return arrivals.made.contains(oid_key(commit)); });
        if (!made || *made) return made;
    }
    // What came from outside: remote-tracking tips, tags and commits a reflog shows arriving, unless
    // a reflog records making them here.
    OidSet outside = remote;
    for (const auto& tag : *tags)
        if (!arrivals.made.contains(oid_key(tag))) outside.insert(oid_key(tag));
    for (const auto& key : arrivals.arrived)
        if (!arrivals.made.contains(key)) outside.insert(key);
    // A commit a reflog names may be gone (pruned): only those that exist are hidden.
    std::erase_if(outside, [&](const std::string& key) {
        git_oid commit;
        git_oid_fromraw(&commit, reinterpret_cast<const unsigned char*>(key.data()));
        git_object* found = nullptr;
        if (git_object_lookup(&found, repository, &commit, GIT_OBJECT_COMMIT) < 0) return true;
        git_object_free(found);
        return false;
    });
    return walk_finds(repository, std::move(local), outside, [](const git_oid&) { return true; });
}

std::expected<bool, std::string> has_changes(git_repository* repository) {
    // Untracked files count, each untracked folder once; ignored ones do not.
    if (git_repository_workdir(repository) == nullptr) return false;
    git_status_options options = GIT_STATUS_OPTIONS_INIT;
    options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
    options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
    const int status = git_status_foreach_ext(repository, &options, stop_at_work, const_cast<char*>(git_repository_workdir(repository)));
    if (status < 0) return std::unexpected(last_error("read the status"));
    return status > 0;
}

// Whether `path` (a host path) lies in `folder` (canonical), as the file system resolves it.
bool lies_within(const fs::path& path, const fs::path& folder) {
    std::error_code failed;
    const auto canonical = fs::weakly_canonical(path, failed);
    if (failed) return false;
    const auto relative = canonical.lexically_relative(folder);
    return !relative.empty() && *relative.begin() != "..";
}

// The linked worktrees of the repository (none for one that is a linked worktree itself: its
// folder goes alone, and the others keep theirs): their HEADs and reflogs, their changes, and
// whether one lies outside `folder`, where deleting the repository leaves it unable to open. One
// whose folder is gone still has its HEAD judged.
std::expected<void, std::string> read_worktrees(git_repository* repository, const fs::path& folder, Heads& heads, RepositoryWork& work) {
    if (git_repository_is_worktree(repository)) return {};
    git_strarray names{};
    if (git_worktree_list(&names, repository) < 0) return std::unexpected(last_error("list the worktrees"));
    const std::unique_ptr<git_strarray, Freed<git_strarray, git_strarray_dispose>> held_names(&names);
    if (names.count == 0) return {};
    std::error_code failed;
    const auto own = fs::canonical(folder, failed);
    if (failed) return std::unexpected("the repository cannot be resolved: " + failed.message());
    for (std::size_t i = 0; i < names.count; ++i) {
        git_worktree* looked_up = nullptr;
        if (git_worktree_lookup(&looked_up, repository, names.strings[i]) < 0) return std::unexpected(last_error("read a worktree"));
        const Worktree worktree(looked_up);
        if (git_worktree_validate(looked_up) < 0) {
            // Its folder is gone: only its HEAD is left to lose, kept beside the repository's own
            // (a branch it names is judged as a branch).
            std::ifstream file(fs::path(git_repository_commondir(repository)) / "worktrees" / names.strings[i] / "HEAD");
            std::string head;
            std::getline(file, head);
            git_oid commit;
            if (head.starts_with("ref:")) continue;
            if (!file || git_oid_fromstrn(&commit, head.data(), head.size()) < 0 || head.size() < GIT_OID_HEXSZ)
                return std::unexpected(std::string("read a worktree's HEAD: it names no commit"));
            heads.tips.push_back(commit);
            continue;
        }
        git_repository* opened = nullptr;
        if (git_repository_open_from_worktree(&opened, looked_up) < 0) return std::unexpected(last_error("open a worktree"));
        const Repository linked(opened);
        if (auto head = add_head(opened, heads); !head) return head;
        if (!lies_within(git_worktree_path(looked_up), own)) work.outside_worktrees = true;
        auto changes = has_changes(opened);
        if (!changes) return std::unexpected(std::move(changes.error()));
        work.changes = work.changes || *changes;
    }
    return {};
}

std::expected<RepositoryWork, std::string> work_of(const WindowsPath& repository_folder) {
    auto host = host_of(repository_folder);
    if (!host) return std::unexpected(std::move(host.error()));
    auto repository = open_at(*host);
    if (!repository) return std::unexpected(std::move(repository.error()));
    git_repository* opened = repository->get();
    RepositoryWork work;

    if (!git_repository_is_bare(opened)) {
        auto changes = has_changes(opened);
        if (!changes) return std::unexpected(std::move(changes.error()));
        work.changes = *changes;
    }

    git_reference* stash = nullptr;
    const int stashed = git_reference_lookup(&stash, opened, "refs/stash");
    const Reference held_stash(stash);
    if (stashed < 0 && stashed != GIT_ENOTFOUND) return std::unexpected(last_error("read the stash"));
    work.stash = stashed == 0;

    Heads heads;
    if (auto head = add_head(opened, heads); !head) return std::unexpected(std::move(head.error()));
    if (auto worktrees = read_worktrees(opened, *host, heads, work); !worktrees) return std::unexpected(std::move(worktrees.error()));
    auto unpushed = unpushed_commits(opened, std::move(heads));
    if (!unpushed) return std::unexpected(std::move(unpushed.error()));
    work.unpushed_commits = *unpushed;
    return work;
}

}  // namespace

std::vector<std::expected<bool, std::string>> WindowsRepositoryAdapter::tracks_files_below(std::span<const WindowsPath> folders) const {
    const Library library;
    TrackedReader reader;
    std::vector<std::expected<bool, std::string>> answers;
    answers.reserve(folders.size());
    for (const auto& folder : folders) answers.push_back(reader.tracks(folder));
    return answers;
}

std::vector<std::expected<RepositoryWork, std::string>> WindowsRepositoryAdapter::own_work(std::span<const WindowsPath> working_trees) const {
    const Library library;
    std::vector<std::expected<RepositoryWork, std::string>> answers;
    answers.reserve(working_trees.size());
    for (const auto& working_tree : working_trees) answers.push_back(work_of(working_tree));
    return answers;
}

}  // namespace quillfern::platform::windows
