#pragma once
// What the version-control repositories holding a project track, so that a rule for rebuildable
// output never takes a folder of source a project commits under an output name (a vendor folder a
// plugin ships, a build folder holding scripts). Read from each repository's index, never from
// the names in the folder.
#include "core/filesystem/windows_path.hpp"

#include <expected>
#include <span>
#include <string>
#include <vector>

namespace quillfern::core::cleanup {

class RepositoryPort {
public:
    virtual ~RepositoryPort() = default;

    // For each folder, in order: whether the index of the repository whose working tree holds it
    // lists a file at or below it (a submodule counts as a file); false when no repository holds
    // the folder; an error text when its repository or index cannot be read.
    virtual std::vector<std::expected<bool, std::string>> tracks_files_below(std::span<const filesystem::WindowsPath> folders) const = 0;
};

}  // namespace quillfern::core::cleanup
