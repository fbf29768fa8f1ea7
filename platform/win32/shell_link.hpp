#pragma once
// Shell links (.lnk files) of the seam: the Shell Link object (CLSID_ShellLink as IShellLinkW)
// loaded through IPersistFile::Load, then GetPath, GetArguments and GetDescription into buffers of
// a given size in UTF-16 units (the text is cut to fit, as the buffer holds it with its NUL).
//
// On this machine (platform/win32/emulated/emulated_shell_links.hpp) the file is read through the
// emulated file system and decoded by the Shell Link binary format: the header, the ID list
// (skipped), the LinkInfo local path, the StringData texts and the environment-variable data
// block. GetPath with SLGP_RAWPATH gives the environment block's path unexpanded, else the
// LinkInfo path; a link that names its target only by an ID list has no path (S_FALSE, empty).
#include "core/filesystem/windows_path.hpp"
#include "platform/win32/task_scheduler.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace quillfern::platform::win32 {

inline constexpr std::uint32_t slgp_rawpath = 4;  // SLGP_RAWPATH
inline constexpr HResult s_false = 1;

class ShellLink {
public:
    virtual ~ShellLink() = default;
    // IShellLinkW::GetPath(buffer of `capacity` units, null find data, flags).
    virtual ComResult<std::u16string> path(std::uint32_t capacity, std::uint32_t flags) = 0;
    virtual ComResult<std::u16string> arguments(std::uint32_t capacity) = 0;
    virtual ComResult<std::u16string> description(std::uint32_t capacity) = 0;
};

class ShellLinks {
public:
    virtual ~ShellLinks() = default;
    // CoCreateInstance(CLSID_ShellLink, CLSCTX_INPROC_SERVER), QueryInterface(IPersistFile) and
    // Load(path, mode).
    virtual ComResult<std::unique_ptr<ShellLink>> load(const core::filesystem::WindowsPath& path, std::uint32_t mode) = 0;
};

// The current machine's shell links (created for the installed machine on first use).
std::shared_ptr<ShellLinks> shell_links();

}  // namespace quillfern::platform::win32
