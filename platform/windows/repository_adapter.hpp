#pragma once
// The repository adapter: what the repositories around and inside folders hold, read with libgit2
// (no program is run: no hook, no filter driver): the index of the one around a folder, and the
// status, stash and history of one whose working tree a folder is.
#include "core/cleanup/repository_port.hpp"

namespace quillfern::platform::windows {

class WindowsRepositoryAdapter final : public core::cleanup::RepositoryPort {
public:
    std::vector<std::expected<bool, std::string>> tracks_files_below(
        std::span<const core::filesystem::WindowsPath> folders) const override;
    std::vector<std::expected<core::cleanup::RepositoryWork, std::string>> own_work(
        std::span<const core::filesystem::WindowsPath> working_trees) const override;
};

}  // namespace quillfern::platform::windows
