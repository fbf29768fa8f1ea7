#pragma once
// What the version-control repositories around and inside a folder hold of the user's own work, so
// that a rule for rebuildable output never takes it: a folder of source a project commits under an
// output name (a vendor folder a plugin ships, a build folder holding scripts), or a working
// repository inside an output folder (a dependency cloned to be patched) with changes or commits
// that exist nowhere else. Read from the repositories themselves, never from the names in the
// folder.
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::core::cleanup {

// What a repository holds that exists nowhere else; a deletion of its folder would lose it.
struct RepositoryWork {
    // Uncommitted or untracked changes (ignored files are none), in its working tree or in a linked
    // worktree of it.
    bool changes = false;
    bool stash = false;             // a stash
    // A commit no remote-tracking branch holds that a reflog records making here (whatever else
    // reaches it: a tag may be local), or one only HEAD, a linked worktree's HEAD or a local branch
    // reaches with neither a tag nor a reflog showing it arriving from outside.
    bool unpushed_commits = false;
    // A linked worktree lying outside the repository's folder: deleting the repository leaves it
    // unable to open.
    bool outside_worktrees = false;
    bool any() const { return changes || stash || unpushed_commits || outside_worktrees; }
    bool operator==(const RepositoryWork&) const = default;
};

// Why a catalogue root is withheld for a repository: one in it, at any depth, holding work of its
// own or that cannot be read, or the one around it tracking files in it; which repository (the root
// itself for the one around it), and what it holds of the user's; `message` is the reason in words,
// for the log and the rule's unavailability.
enum class RootWithholdingReason : std::uint8_t { RepositoryWork, RepositoryUnreadable, TrackedByRepository };

struct RootWithholding {
    RootWithholdingReason reason = RootWithholdingReason::RepositoryWork;
    filesystem::WindowsPath repository;
    RepositoryWork work;
    std::string message;
    bool operator==(const RootWithholding&) const = default;
};

// What one listing of a folder shows of a repository in it, as git itself finds one: a ".git"
// entry (a folder, a file or a link: the folder is a working tree), or the folder being a bare
// repository (a file HEAD beside the folders objects and refs). A walk that looks for the
// repositories in a tree feeds it every entry of a folder; the folders inside repository
// metadata (".git" itself and what lies below it) are no repositories of their own.
class RepositorySigns {
public:
    void see(std::string_view name, bool directory) {
        if (name.size() == 4) {
            if (!directory && equal(name, "HEAD")) head_ = true;
            if (directory && equal(name, "refs")) refs_ = true;
            if (equal(name, ".git")) entry_ = true;
        } else if (directory && name.size() == 7 && equal(name, "objects")) {
            objects_ = true;
        }
    }
    bool repository() const { return entry_ || (head_ && objects_ && refs_); }

private:
    // ASCII case-insensitive, as the names of a drive compare.
    static bool equal(std::string_view name, std::string_view known) {
        for (std::size_t i = 0; i < known.size(); ++i) {
            const auto fold = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
            if (fold(name[i]) != fold(known[i])) return false;
        }
        return true;
    }
    bool entry_ = false, head_ = false, objects_ = false, refs_ = false;
};

class RepositoryPort {
public:
    virtual ~RepositoryPort() = default;

    // For each folder, in order: whether the index of the repository whose working tree holds it
    // (the nearest ".git" entry at or above it, up to its drive's root) lists a file at or below it
    // (a submodule counts as a file); false when no ".git" entry lies at or above the folder; an
    // error text when the repository behind that entry or its index cannot be read, or when the
    // index is missing while HEAD holds files, or when a ".git" entry on the way cannot be examined.
    virtual std::vector<std::expected<bool, std::string>> tracks_files_below(std::span<const filesystem::WindowsPath> folders) const = 0;

    // For each repository folder, in order (one holding a ".git" entry, or a bare repository): the
    // work of that repository, judged with each of its linked worktrees wherever they are; an
    // error text when it cannot be read.
    virtual std::vector<std::expected<RepositoryWork, std::string>> own_work(std::span<const filesystem::WindowsPath> working_trees) const = 0;
};

}  // namespace quillfern::core::cleanup
