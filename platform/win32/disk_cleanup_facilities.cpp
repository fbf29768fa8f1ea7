// The locators of the disk clean-up facilities: the handler classes and the recycle bin of the
// installed machine, made again when another machine is installed.
#include "platform/win32/emulated/emulated_recycle_bin.hpp"
#include "platform/win32/emulated/emulated_volume_caches.hpp"
#include "platform/win32/machine.hpp"
#include "platform/win32/recycle_bin.hpp"
#include "platform/win32/volume_caches.hpp"

#include <mutex>

namespace quillfern::platform::win32 {

namespace {

template <typename Facility, typename Emulated>
std::shared_ptr<Facility> bound_facility() {
    static std::mutex mutex;
    static std::shared_ptr<FileSystem> bound_files;
    static std::shared_ptr<Facility> current;
    auto files = machine()->files;
    std::lock_guard lock(mutex);
    if (!current || bound_files != files) {
        current = std::make_shared<Emulated>(std::dynamic_pointer_cast<emulated::EmulatedFileSystem>(files));
        bound_files = std::move(files);
    }
    return current;
}

}  // namespace

std::shared_ptr<VolumeCaches> volume_caches() { return bound_facility<VolumeCaches, emulated::EmulatedVolumeCaches>(); }
std::shared_ptr<RecycleBin> recycle_bin() { return bound_facility<RecycleBin, emulated::EmulatedRecycleBin>(); }

}  // namespace quillfern::platform::win32
