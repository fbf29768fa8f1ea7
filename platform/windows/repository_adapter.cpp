#include "platform/windows/repository_adapter.hpp"

#include "core/filesystem/path_identity.hpp"
#include "platform/win32/machine.hpp"

#include <git2.h>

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
        const auto found = enclosing(folder, *host);
        if (!found) return false;
        auto slot = trees_.find(found->native());
        if (slot == trees_.end()) slot = trees_.emplace(found->native(), open_tree(*found)).first;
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
        const std::string prefix = relative.generic_string() + "/";
        return git_index_find_prefix(&position, tree.index.get(), prefix.c_str()) == 0;
    }

private:
    // The host folder holding the nearest ".git" entry at or above `folder` (whose host path is
    // `host`), up to its drive's root: each folder on the way is looked at once for every folder
    // asked about, its host path the parent of the one below it.
    std::optional<fs::path> enclosing(const WindowsPath& folder, const fs::path& host) {
        std::vector<std::string> visited;
        std::optional<fs::path> found;
        fs::path at = host;
        for (const auto& ancestor : folder.ancestors()) {
            if (ancestor.empty()) break;
            auto key = core::filesystem::path_identity::comparison_key(ancestor);
            if (auto known = enclosing_.find(key); known != enclosing_.end()) {
                found = known->second;
                break;
            }
            visited.push_back(std::move(key));
            if (entry_exists(at / ".git")) {
                found = at;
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

    std::unordered_map<std::string, std::optional<fs::path>> enclosing_;
    std::unordered_map<std::string, std::expected<Tree, std::string>> trees_;
};

int stop_at_first(const char*, unsigned int, void*) { return 1; }

std::string oid_key(const git_oid& oid) { return std::string(reinterpret_cast<const char*>(oid.id), GIT_OID_RAWSZ); }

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

// Whether HEAD or a local branch leads to a commit that no remote-tracking branch or tag reaches.
// A tip a remote-tracking branch or tag names itself needs no walk: a clone's tool checks out such
// a tip, and a shallow clone's history ends where libgit2 cannot walk on.
std::expected<bool, std::string> unpushed_commits(git_repository* repository) {
    std::unordered_set<std::string> held;
    for (const char* glob : {"refs/remotes/*", "refs/tags/*"}) {
        auto commits = commits_of(repository, glob);
        if (!commits) return std::unexpected(std::move(commits.error()));
        for (const auto& commit : *commits) held.insert(oid_key(commit));
    }
    auto tips = commits_of(repository, "refs/heads/*");
    if (!tips) return std::unexpected(std::move(tips.error()));
    git_oid head;
    const int named = git_reference_name_to_id(&head, repository, "HEAD");
    if (named == 0)
        tips->push_back(head);
    else if (named != GIT_ENOTFOUND && named != GIT_EUNBORNBRANCH)
        return std::unexpected(last_error("read HEAD"));
    std::erase_if(*tips, [&](const git_oid& tip) { return held.contains(oid_key(tip)); });
    if (tips->empty()) return false;

    git_revwalk* walk = nullptr;
    if (git_revwalk_new(&walk, repository) < 0) return std::unexpected(last_error("walk the history"));
    const Walk held_walk(walk);
    for (const auto& tip : *tips)
        if (git_revwalk_push(walk, &tip) < 0) return std::unexpected(last_error("walk the history"));
    if (git_revwalk_hide_glob(walk, "refs/remotes") < 0 || git_revwalk_hide_glob(walk, "refs/tags") < 0)
        return std::unexpected(last_error("read the references"));
    git_oid commit;
    const int next = git_revwalk_next(&commit, walk);
    if (next < 0 && next != GIT_ITEROVER) return std::unexpected(last_error("walk the history"));
    return next == 0;
}

std::expected<RepositoryWork, std::string> work_of(const WindowsPath& working_tree) {
    auto host = host_of(working_tree);
    if (!host) return std::unexpected(std::move(host.error()));
    auto repository = open_at(*host);
    if (!repository) return std::unexpected(std::move(repository.error()));
    git_repository* opened = repository->get();
    RepositoryWork work;

    if (!git_repository_is_bare(opened)) {
        // Untracked files count, each untracked folder once; ignored ones do not.
        git_status_options options = GIT_STATUS_OPTIONS_INIT;
        options.show = GIT_STATUS_SHOW_INDEX_AND_WORKDIR;
        options.flags = GIT_STATUS_OPT_INCLUDE_UNTRACKED;
        const int status = git_status_foreach_ext(opened, &options, stop_at_first, nullptr);
        if (status < 0) return std::unexpected(last_error("read the status"));
        work.changes = status > 0;
    }

    git_reference* stash = nullptr;
    const int stashed = git_reference_lookup(&stash, opened, "refs/stash");
    const Reference held_stash(stash);
    if (stashed < 0 && stashed != GIT_ENOTFOUND) return std::unexpected(last_error("read the stash"));
    work.stash = stashed == 0;

    auto unpushed = unpushed_commits(opened);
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
