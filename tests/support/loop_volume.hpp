#pragma once
// A file system made in an image file and mounted through a loop device in a temporary folder for
// the life of the object; the sandbox machines `machine()` makes keep their drives on it.
// Unavailable, with the reason, where the tool that makes it is missing or the image cannot be
// mounted here (that needs root and loop devices).
#include "tests/support/sandbox_machine.hpp"
#include "tests/support/temp_dir.hpp"

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>

namespace quillfern::tests {

class LoopVolume {
public:
    // `make` is the command that makes the file system, given the image's path after its own
    // arguments ("mkfs.btrfs -q"); `package` names the Debian package that has it.
    LoopVolume(std::string_view make, std::string_view package, std::uintmax_t bytes, std::string_view mount_options = "loop");
    ~LoopVolume();
    LoopVolume(const LoopVolume&) = delete;
    LoopVolume& operator=(const LoopVolume&) = delete;

    bool mounted() const { return mounted_; }
    const std::string& reason() const { return reason_; }
    std::filesystem::path mount_point() const { return dir_.path() / "mnt"; }

    // A sandbox machine whose folder lies on the volume.
    std::unique_ptr<SandboxMachine> machine() const;

protected:
    std::string reason_;

private:
    quillfern::test::TempDir dir_;
    bool mounted_ = false;
};

}  // namespace quillfern::tests
