#pragma once
// What the version-control repositories around and inside a folder hold of the user's own work, so
// that a rule for rebuildable output never takes it: a folder of source a project commits under an
// output name (a vendor folder a plugin ships, a build folder holding scripts), or a working
// repository inside an output folder (a dependency cloned to be patched) with changes or commits
// that exist nowhere else. Read from the repositories themselves, never from the names in the
// folder.
#include "core/filesystem/windows_path.hpp"

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quillfern::core::cleanup {

// What a repository holds that exists nowhere else; a deletion of its folder would lose it.
struct RepositoryWork {
    bool changes = false;           // uncommitted or untracked changes (ignored files are none)
    bool stash = false;             // a stash
    bool unpushed_commits = false;  // a commit of a local branch or a detached HEAD that no remote-tracking branch or tag holds
    bool any() const { return changes || stash || unpushed_commits; }
    bool operator==(const RepositoryWork&) const = default;
};

class RepositoryPort {
public:
    virtual ~RepositoryPort() = default;

    // For each folder, in order: whether the index of the repository whose working tree holds it
    // (the nearest ".git" entry at or above it, up to its drive's root) lists a file at or below it
    // (a submodule counts as a file); false when no ".git" entry lies at or above the folder; an
    // error text when the repository behind that entry or its index cannot be read, or when the
    // index is missing while HEAD holds files.
    virtual std::vector<std::expected<bool, std::string>> tracks_files_below(std::span<const filesystem::WindowsPath> folders) const = 0;

    // For each folder holding a ".git" entry, in order: the work of the repository whose working
    // tree it is; an error text when that repository cannot be read.
    virtual std::vector<std::expected<RepositoryWork, std::string>> own_work(std::span<const filesystem::WindowsPath> working_trees) const = 0;
};

}  // namespace quillfern::core::cleanup
