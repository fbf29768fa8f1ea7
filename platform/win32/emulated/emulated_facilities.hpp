#pragma once
// The volume, system-folder and environment facilities of the emulated machine.
#include "platform/win32/emulated/emulated_files.hpp"
#include "platform/win32/emulated/machine_state.hpp"
#include "platform/win32/environment.hpp"
#include "platform/win32/system_folders.hpp"
#include "platform/win32/volumes.hpp"

#include <memory>

namespace quillfern::platform::win32::emulated {

// Drives from the machine's drive map; sizes from statvfs of the host folder unless the
// document gives them; the seek penalty from the document, else from the host block device
// (queue/rotational); display names "Label (C:)", or "Local Disk (C:)" and the like.
class EmulatedVolumes final : public Volumes {
public:
    EmulatedVolumes(std::shared_ptr<MachineState> state, std::shared_ptr<EmulatedFileSystem> files);

    IoResult<std::uint32_t> logical_drives() override;
    IoResult<std::uint32_t> drive_type(const WindowsPath& root) override;
    IoResult<VolumeInformation> volume_information(const WindowsPath& root) override;
    IoResult<DiskFreeSpace> disk_free_space(const WindowsPath& path) override;
    IoResult<SeekPenaltyDescriptor> query_seek_penalty(const WindowsPath& volume_device) override;
    IoResult<std::string> shell_display_name(const WindowsPath& root) override;

private:
    const DriveConfig* root_drive(const WindowsPath& root) const;
    std::shared_ptr<MachineState> state_;
    std::shared_ptr<EmulatedFileSystem> files_;
};

// The process environment; names compare without regard to ASCII case.
class EmulatedEnvironment final : public Environment {
public:
    explicit EmulatedEnvironment(std::shared_ptr<MachineState> state);
    IoResult<std::string> variable(std::string_view name) override;
    std::vector<std::pair<std::string, std::string>> variables() override;

private:
    std::shared_ptr<MachineState> state_;
};

// Known folders from the environment variables Windows derives them from (USERPROFILE,
// LOCALAPPDATA, APPDATA, ProgramFiles, ProgramFiles(x86), ProgramData, SystemRoot, TMP, TEMP),
// else from the document's "knownFolders" section, else defaults on the system drive derived
// from the host's $HOME.
class EmulatedSystemFolders final : public SystemFolders {
public:
    EmulatedSystemFolders(std::shared_ptr<MachineState> state, std::shared_ptr<Environment> environment,
                          std::shared_ptr<EmulatedFileSystem> files);

    std::expected<WindowsPath, HResult> known_folder_path(KnownFolderId id) override;
    IoResult<WindowsPath> windows_directory() override;
    IoResult<WindowsPath> system_directory() override;
    IoResult<WindowsPath> temp_path() override;

private:
    std::optional<WindowsPath> from_environment(std::string_view name);
    std::optional<WindowsPath> from_document(std::string_view key);
    WindowsPath system_drive_root();
    WindowsPath default_profile();
    WindowsPath resolve(KnownFolderId id);

    std::shared_ptr<MachineState> state_;
    std::shared_ptr<Environment> environment_;
    std::shared_ptr<EmulatedFileSystem> files_;
};

}  // namespace quillfern::platform::win32::emulated
