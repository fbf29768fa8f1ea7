#pragma once
// The emulated Shell Link object: a .lnk file read through the machine's file system and decoded
// by the Shell Link binary format (shell_link_format.hpp). Faults by call name (shell_link_load,
// with the link's path as subject).
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/emulated/shell_link_format.hpp"
#include "platform/win32/shell_link.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quillfern::platform::win32::emulated {

class EmulatedShellLinks final : public ShellLinks {
public:
    explicit EmulatedShellLinks(std::shared_ptr<EmulatedFileSystem> files) : files_(std::move(files)) {}
    ComResult<std::unique_ptr<ShellLink>> load(const core::filesystem::WindowsPath& path, std::uint32_t mode) override;

private:
    std::shared_ptr<EmulatedFileSystem> files_;
};

}  // namespace quillfern::platform::win32::emulated
