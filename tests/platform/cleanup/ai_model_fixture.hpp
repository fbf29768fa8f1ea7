#pragma once
// A sandbox machine for the AI model cleaner's tests: the model-store variables cleared, the
// cleaner's ports over the emulated machine, and a scripted process snapshot.
#include "core/applications/catalog.hpp"
#include "core/cleanup/cleaners/ai_model_storage.hpp"
#include "platform/windows/root_environment.hpp"
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/windows_ports.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

namespace quillfern::tests {

class AiModelStores : public ::testing::Test {
protected:
    SandboxMachine machine;
    platform::windows::ProcessRootEnvironment environment;
    std::vector<std::string> running;  // executable names of the scripted snapshot
    bool snapshot_fails = false;

    AiModelStores() {
        for (const char* name : {"HF_HUB_CACHE", "HUGGINGFACE_HUB_CACHE", "HF_HOME", "TORCH_HOME", "MODELSCOPE_CACHE", "TFHUB_CACHE_DIR",
                                 "OLLAMA_MODELS"})
            machine.set_environment(name, std::nullopt);
        for (const auto& provider : core::cleanup::cleaners::ai_model_storage::providers())
            core::cleanup::cleaners::ai_model_storage::store_preview(provider.rule_id, std::nullopt);
    }

    core::cleanup::cleaners::ai_model_storage::AiModelPorts ports() {
        return {*core::filesystem::file_system(), windows_ports().files, environment,
                [this]() -> std::expected<core::applications::ProcessNameIndex, std::string> {
                    if (snapshot_fails) return std::unexpected(std::string("snapshot failed"));
                    core::applications::ProcessNameIndex index;
                    for (const auto& name : running) core::applications::catalog::add_process(index, name, std::nullopt);
                    return index;
                }};
    }

    std::vector<core::cleanup::CleanupCandidate> run_preview(std::function<bool()> cancelled = {}) {
        return core::cleanup::cleaners::ai_model_storage::preview(ports(), {std::move(cancelled), {}, {}});
    }

    // A file of `size` bytes, its folders made on the way.
    void file(const std::string& windows_path, std::size_t size) { machine.write_file(windows_path, std::string(size, 'm')); }
};

}  // namespace quillfern::tests
