/*
 * Checks program names for the "exe" extension and shares one process facility, rebuilt when the
 * machine's file system object changes.
 */
#include "platform/win32/processes.hpp"

#include "core/shared/unicode.hpp"
#include "platform/win32/emulated/emulated_processes.hpp"
#include "platform/win32/machine.hpp"

#include <mutex>

namespace quillfern::platform::win32 {

bool has_exe_extension(const WindowsPath& path) {
    auto name = path.file_name();
    if (!name) return false;
    auto dot = name->rfind('.');
    // ".exe" fails here (dot at 0); "a.b.EXE" goes on with "EXE".
    if (dot == std::string_view::npos || dot == 0) return false;
    return core::shared::unicode::ascii_iequals(name->substr(dot + 1), "exe");
}

std::shared_ptr<Processes> processes() {
    static std::mutex mutex;
    static std::shared_ptr<FileSystem> bound_files;
    static std::shared_ptr<Processes> current;
    // Fetched before locking, so a first-use machine load never runs under this mutex.
    auto files = machine()->files;
    std::lock_guard lock(mutex);
    // Compares pointers; bound_files keeps the old file system alive, so a new one cannot reuse
    // its address and pass as unchanged.
    if (!current || bound_files != files) {
        current = std::make_shared<emulated::EmulatedProcesses>(std::dynamic_pointer_cast<emulated::EmulatedFileSystem>(files));
        bound_files = std::move(files);
    }
    return current;
}

}  // namespace quillfern::platform::win32
