#pragma once
// The repository adapter: what the repositories holding project folders track, read from each
// repository's index with libgit2 (nothing is run, no hook or filter; only the index is read).
#include "core/cleanup/repository_port.hpp"

namespace quillfern::platform::windows {

class WindowsRepositoryAdapter final : public core::cleanup::RepositoryPort {
public:
    std::vector<std::expected<bool, std::string>> tracks_files_below(
        std::span<const core::filesystem::WindowsPath> folders) const override;
};

}  // namespace quillfern::platform::windows
