#pragma once
// For bench executables: an emulated machine whose drive C: is a generated tree's parent folder,
// with application storage paths and an operation coordinator in a temporary folder (removed when
// the machine goes away). The tree is reached as C:\<tree's name>.
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/storage_paths.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"
#include "platform/win32/emulated/host_io.hpp"

#include <nlohmann/json.hpp>

#include <cstdlib>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>

namespace quillfern::bench {

namespace fs = std::filesystem;

class TreeMachine {
public:
    explicit TreeMachine(const fs::path& tree) {
        std::string pattern = (fs::temp_directory_path() / "quillfern-analysis-bench-XXXXXX").string();
        folder_ = ::mkdtemp(pattern.data());
        const std::string document = nlohmann::json{{"drives", {{"C", {{"root", fs::absolute(tree).parent_path().string()}}}}}}.dump();
        platform::win32::emulated::write_file_atomically(folder_ / "machine.json", document);
        auto machine = platform::win32::emulated::EmulatedMachine::load(folder_ / "machine.json");
        if (!machine) throw std::runtime_error(machine.error().message);
        machine_ = *machine;
        machine_->install();
        root_ = "C:\\" + fs::absolute(tree).filename().string();
        storage_.emplace(*core::shared::storage_paths::ApplicationStoragePaths::from_roots(folder_, folder_));
        coordinator_.emplace(*storage_);
    }
    ~TreeMachine() { fs::remove_all(folder_); }
    const std::string& root() const { return root_; }
    const fs::path& folder() const { return folder_; }
    core::shared::operation::OperationCoordinator& coordinator() { return *coordinator_; }

private:
    fs::path folder_;
    std::optional<core::shared::storage_paths::StoragePathsCell> storage_;
    std::optional<core::shared::operation::OperationCoordinator> coordinator_;
    std::shared_ptr<platform::win32::emulated::EmulatedMachine> machine_;
    std::string root_;
};

}  // namespace quillfern::bench
