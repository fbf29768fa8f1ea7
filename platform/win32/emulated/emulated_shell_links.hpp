#pragma once
// The emulated Shell Link object: a .lnk file read through the machine's file system and decoded
// by the Shell Link binary format (header with its class id, ID list skipped, LinkInfo with its
// local base path and common path suffix in ANSI and Unicode forms, the StringData texts in the
// order name, relative path, working directory, arguments, icon location, and the extra data
// blocks, of which the environment-variable block gives the raw path). Faults by call name
// (shell_link_load, with the link's path as subject).
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/shell_link.hpp"

#include <cstddef>
#include <memory>
#include <optional>
#include <span>
#include <string>

namespace quillfern::platform::win32::emulated {

// What the format stores; texts in UTF-16, ANSI texts widened from Windows-1252.
struct ShellLinkData {
    std::uint32_t flags = 0;
    std::optional<std::u16string> link_info_path;     // local base path joined with the common path suffix
    std::optional<std::u16string> description;        // NAME_STRING
    std::optional<std::u16string> relative_path;
    std::optional<std::u16string> working_directory;
    std::optional<std::u16string> arguments;
    std::optional<std::u16string> icon_location;
    std::optional<std::u16string> environment_target;  // the environment-variable data block
};

// The decoded file, or E_FAIL for bytes that are not a shell link (wrong header size or class id,
// a structure that runs past the end).
ComResult<ShellLinkData> parse_shell_link(std::span<const std::byte> bytes);

class EmulatedShellLinks final : public ShellLinks {
public:
    explicit EmulatedShellLinks(std::shared_ptr<EmulatedFileSystem> files) : files_(std::move(files)) {}
    ComResult<std::unique_ptr<ShellLink>> load(const core::filesystem::WindowsPath& path, std::uint32_t mode) override;

private:
    std::shared_ptr<EmulatedFileSystem> files_;
};

}  // namespace quillfern::platform::win32::emulated
