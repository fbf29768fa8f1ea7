#pragma once
// The repository adapter: what the repositories around and inside project folders hold, read with
// libgit2 (nothing is run, no hook or filter): the index of the one around a folder, and the
// status, stash and history of one inside it.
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
