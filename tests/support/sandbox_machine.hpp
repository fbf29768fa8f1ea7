#pragma once
// A Windows machine in a temporary folder, for tests.
//
//   SandboxMachine machine;                               // C: mapped into a fresh temp folder
//   machine.write_file(R"(C:\Users\alice\a.txt)", "x");   // set up files (host side)
//   auto& files = *win32::files();                        // the process now talks to this machine
//   machine.faults().add(FaultRule::fail("delete_file", R"(C:\Users\alice\a.txt)", 32));
//   EXPECT_EQ(machine.read_file(R"(C:\Users\alice\a.txt)"), "x");
//
// The constructor writes the machine document, points QUILLFERN_EMULATED_MACHINE and the
// known-folder variables (USERPROFILE, LOCALAPPDATA, APPDATA, ProgramData, ProgramFiles,
// ProgramFiles(x86), SystemRoot, SystemDrive, TEMP, TMP, ...) into it, creates the user's folders
// and installs the machine. The destructor restores every variable, uninstalls the machine and
// removes the folder. Nothing outside the folder is touched.
#include "core/filesystem/windows_path.hpp"
#include "platform/win32/emulated/emulated_machine.hpp"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillfern::tests {

struct SandboxDrive {
    char letter = 'C';
    std::string type = "fixed";
    std::string file_system = "NTFS";
    std::string label = "Local Disk";
    std::optional<std::uint32_t> serial = std::nullopt;  // default: a distinct value per letter
    std::optional<bool> seek_penalty = false;
    std::optional<std::uint64_t> total_bytes = std::nullopt;  // with free_bytes: overrides statvfs
    std::optional<std::uint64_t> free_bytes = std::nullopt;
    std::optional<std::uint64_t> available_bytes = std::nullopt;
    bool volume_openable = false;  // the volume device opens (the process runs as administrator)
    // A folder of an earlier drive (C:\Users\alice) this drive stands for, as `subst` makes one;
    // none: a folder of its own.
    std::optional<std::string> alias_of = std::nullopt;
};

class SandboxMachine {
public:
    struct Options {
        std::string user = "alice";
        std::vector<SandboxDrive> drives{SandboxDrive{}};
        bool user_folders = true;  // create the profile folders and set the known-folder variables
        nlohmann::json extra_sections = nlohmann::json::object();
    };

    SandboxMachine();
    explicit SandboxMachine(Options options);
    ~SandboxMachine();
    SandboxMachine(const SandboxMachine&) = delete;
    SandboxMachine& operator=(const SandboxMachine&) = delete;

    // The temporary folder that holds everything.
    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path document_path() const { return root_ / "machine.json"; }
    // The host folder of a drive.
    std::filesystem::path drive_root(char letter) const;
    // The host path of a Windows path on a sandbox drive, spelled exactly as given.
    std::filesystem::path host_path(std::string_view windows_path) const;

    // Host-side set-up and inspection (not through the seam).
    void write_file(std::string_view windows_path, std::string_view content = {}) const;
    void make_directory(std::string_view windows_path) const;
    void make_symlink(std::string_view windows_link, const std::string& host_target) const;
    std::string read_file(std::string_view windows_path) const;
    bool exists(std::string_view windows_path) const;

    core::filesystem::WindowsPath profile() const;  // C:\Users\<user>
    const std::string& user() const { return options_.user; }

    platform::win32::emulated::EmulatedMachine& emulated() { return *machine_; }
    platform::win32::emulated::FaultInjector& faults() { return machine_->faults(); }

    // The document as it is on disk now, and a way to change it (the machine is reloaded).
    nlohmann::json document() const;
    void update_document(const std::function<void(nlohmann::json&)>& change);
    // Loads the document again and installs the new machine.
    void reload();

    // Sets or removes an environment variable until the sandbox ends.
    void set_environment(const std::string& name, const std::optional<std::string>& value);

private:
    Options options_;
    std::filesystem::path root_;
    std::map<std::string, std::optional<std::string>> saved_environment_;
    std::shared_ptr<platform::win32::emulated::EmulatedMachine> machine_;
};

}  // namespace quillfern::tests
