#include "tests/support/loop_volume.hpp"

#include <sys/mount.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <optional>

namespace quillfern::tests {

LoopVolume::LoopVolume(std::string_view make, std::string_view package, std::uintmax_t bytes, std::string_view mount_options) {
    const std::string tool(make.substr(0, make.find(' ')));
    if (::geteuid() != 0) {
        reason_ = "mounting a loop image needs root";
        return;
    }
    if (std::system(("command -v " + tool + " >/dev/null 2>&1").c_str()) != 0) {
        reason_ = tool + " is not installed (Debian package " + std::string(package) + ")";
        return;
    }
    const auto image = dir_.path() / "volume.img";
    std::filesystem::create_directory(mount_point());
    std::ofstream(image).close();
    std::filesystem::resize_file(image, bytes);
    const std::string made = std::string(make) + " '" + image.string() + "' >/dev/null 2>&1";
    const std::string mount =
        "mount -o '" + std::string(mount_options) + "' '" + image.string() + "' '" + mount_point().string() + "' >/dev/null 2>&1";
    if (std::system(made.c_str()) != 0) reason_ = tool + " failed";
    else if (std::system(mount.c_str()) != 0) reason_ = "a loop image cannot be mounted here (needs loop devices)";
    else mounted_ = true;
}

LoopVolume::~LoopVolume() {
    if (mounted_ && ::umount2(mount_point().c_str(), 0) != 0) ::umount2(mount_point().c_str(), MNT_DETACH);
}

std::unique_ptr<SandboxMachine> LoopVolume::machine() const {
    const char* previous = std::getenv("TMPDIR");
    const std::optional<std::string> kept = previous ? std::optional<std::string>(previous) : std::nullopt;
    ::setenv("TMPDIR", mount_point().c_str(), 1);
    auto made = std::make_unique<SandboxMachine>();
    if (kept) ::setenv("TMPDIR", kept->c_str(), 1);
    else ::unsetenv("TMPDIR");
    return made;
}

}  // namespace quillfern::tests
