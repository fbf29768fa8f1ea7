#include "platform/win32/directory_query.hpp"

#include "platform/win32/emulated/emulated_directory_query.hpp"
#include "platform/win32/machine.hpp"

#include <mutex>

namespace quillfern::platform::win32 {

std::shared_ptr<DirectoryQuery> directory_query() {
    static std::mutex mutex;
    static std::uint64_t built_for = 0;
    static std::shared_ptr<DirectoryQuery> current;
    // The generation is read first: a machine installed meanwhile makes the next call rebuild.
    const std::uint64_t generation = machine_generation();
    auto files = machine()->files;
    std::lock_guard lock(mutex);
    if (!current || built_for != generation) {
        current = std::make_shared<emulated::EmulatedDirectoryQuery>(std::move(files));
        built_for = generation;
    }
    return current;
}

}  // namespace quillfern::platform::win32
