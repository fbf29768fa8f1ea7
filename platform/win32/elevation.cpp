/*
 * Hands out one shared elevation facility, built on first use and rebuilt when the machine's file
 * system object changes.
 */
#include "platform/win32/elevation.hpp"

#include "platform/win32/emulated/emulated_elevation.hpp"
#include "platform/win32/machine.hpp"

#include <mutex>

namespace quillfern::platform::win32 {

std::shared_ptr<Elevation> elevation() {
    static std::mutex mutex;
    static std::shared_ptr<FileSystem> bound_files;
    static std::shared_ptr<Elevation> current;
    auto files = machine()->files;
    std::lock_guard lock(mutex);
    if (!current || bound_files != files) {
        current = std::make_shared<emulated::EmulatedElevation>(std::dynamic_pointer_cast<emulated::EmulatedFileSystem>(files));
        // Keeping this reference stops a later file system from reusing the old address and
        // passing the comparison.
        bound_files = std::move(files);
    }
    return current;
}

}  // namespace quillfern::platform::win32
