#pragma once
// Shared by the bench tools: an emulated machine whose drive C: is a host folder, with its document,
// the storage folders and an operation coordinator in a temporary folder that goes with it.
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/host_files.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/win32/emulated/host_io.hpp"

#include <nlohmann/json.hpp>
#include <stdlib.h>

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillfern::bench {

class TreeMachine {
public:
    // `seek_penalty`: what the drive's document says (false: solid state); none: the host device's.
    explicit TreeMachine(const std::filesystem::path& drive_root, std::optional<bool> seek_penalty = std::nullopt) {
        std::string pattern = (std::filesystem::temp_directory_path() / "quillfern-bench-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        nlohmann::json drive{{"root", std::filesystem::absolute(drive_root).string()}};
        if (seek_penalty) drive["seekPenalty"] = *seek_penalty;
        const std::string document = nlohmann::json{{"drives", {{"C", drive}}}}.dump();
        (void)core::shared::host_files::write_file_atomically(folder_ / "machine.json", document, platform::win32::emulated::machine_document_mode);
        auto machine = platform::win32::emulated::EmulatedMachine::load(folder_ / "machine.json");
        if (!machine) throw std::runtime_error(machine.error().message);
        machine_ = *machine;
        machine_->install();
        storage_.emplace(*core::shared::storage_paths::ApplicationStoragePaths::from_roots(folder_, folder_));
        coordinator_.emplace(*storage_);
    }
    ~TreeMachine() { std::filesystem::remove_all(folder_); }
    TreeMachine(const TreeMachine&) = delete;
    TreeMachine& operator=(const TreeMachine&) = delete;

    core::shared::operation::OperationCoordinator& coordinator() { return *coordinator_; }
    const core::shared::storage_paths::StoragePathsCell& storage() const { return *storage_; }
    // The temporary folder of the machine document and storage paths.
    const std::filesystem::path& folder() const { return folder_; }

private:
    std::filesystem::path folder_;
    std::optional<core::shared::storage_paths::StoragePathsCell> storage_;
    std::optional<core::shared::operation::OperationCoordinator> coordinator_;
    std::shared_ptr<platform::win32::emulated::EmulatedMachine> machine_;
};

}  // namespace quillfern::bench
