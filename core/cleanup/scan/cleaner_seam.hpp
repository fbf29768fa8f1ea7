#pragma once
// The one place where the clean-up scan reaches the registered special cleaners: their rule count
// (for the progress total), their previews (on the preview thread) and their unmeasured
// candidates (when the preview thread could not run).
#include "core/applications/catalog.hpp"
#include "core/cleanup/models.hpp"
#include "core/filesystem/windows_path.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace quillfern::core::cleanup::scan {

struct RegisteredPreviewRequest {
    const applications::ApplicationInventory& inventory;
    const std::vector<filesystem::WindowsPath>& io_roots;
    const std::vector<std::string>& selected_volumes;
    bool volumes_selected = false;
    std::function<bool()> cancelled;
    std::function<void(const filesystem::WindowsPath&)> report;
    std::function<void(const filesystem::WindowsPath&, std::uint64_t items, std::uint64_t bytes)> record;
};

std::uint64_t registered_cleaner_rule_count();
std::vector<CleanupCandidate> registered_cleaner_previews(const RegisteredPreviewRequest& request);
std::vector<CleanupCandidate> unmeasured_cleaner_previews();

}  // namespace quillfern::core::cleanup::scan
