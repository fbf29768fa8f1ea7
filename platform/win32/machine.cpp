#include "platform/win32/machine.hpp"

#include "platform/win32/emulated/emulated_machine.hpp"

#include <atomic>
#include <mutex>

namespace quillfern::platform::win32 {

namespace {

std::mutex machine_mutex;
std::shared_ptr<const Machine> current;
std::atomic<std::uint64_t> generation{1};

// Whoever links the seam gets the machine's file system as the core's, without a set-up call.
[[maybe_unused]] const bool loader_registered = (core::filesystem::set_file_system_loader([] { return machine()->files; }), true);

}  // namespace

std::string_view known_folder_name(KnownFolderId id) {
    switch (id) {
        case KnownFolderId::Profile: return "Profile";
        case KnownFolderId::LocalAppData: return "LocalAppData";
        case KnownFolderId::RoamingAppData: return "RoamingAppData";
        case KnownFolderId::ProgramFiles: return "ProgramFiles";
        case KnownFolderId::ProgramFilesX86: return "ProgramFilesX86";
        case KnownFolderId::ProgramData: return "ProgramData";
        case KnownFolderId::Startup: return "Startup";
        case KnownFolderId::CommonStartup: return "CommonStartup";
        case KnownFolderId::Desktop: return "Desktop";
        case KnownFolderId::Documents: return "Documents";
        case KnownFolderId::Downloads: return "Downloads";
        case KnownFolderId::Music: return "Music";
        case KnownFolderId::Pictures: return "Pictures";
        case KnownFolderId::Videos: return "Videos";
        case KnownFolderId::SavedGames: return "SavedGames";
        case KnownFolderId::OneDrive: return "OneDrive";
        case KnownFolderId::Templates: return "Templates";
        case KnownFolderId::Public: return "Public";
    }
    return "Unknown";
}

std::shared_ptr<const Machine> machine() {
    {
        std::lock_guard lock(machine_mutex);
        if (current) return current;
    }
    // Loading reads the environment and the document; install outside the lock.
    auto loaded = emulated::EmulatedMachine::from_environment();
    std::lock_guard lock(machine_mutex);
    if (!current) {
        // The default machine gives the process the Windows session's variables when the
        // process first reaches its machine (the application does so on its main thread, before
        // it starts other threads).
        loaded->apply_session_variables();
        current = loaded->machine();
        core::filesystem::install_file_system(current->files);
        generation.fetch_add(1);
    }
    return current;
}

void install_machine(std::shared_ptr<const Machine> next) {
    std::lock_guard lock(machine_mutex);
    current = std::move(next);
    core::filesystem::install_file_system(current ? current->files : nullptr);
    generation.fetch_add(1);
}

std::uint64_t machine_generation() { return generation.load(); }

}  // namespace quillfern::platform::win32
