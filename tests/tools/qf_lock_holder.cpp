// Stand-in for a second running copy of the program: begins one operation through its own
// coordinator (so it takes the same lock files a real begin takes), reports, and holds the
// operation until its standard input ends or it receives SIGTERM.
//
//   qf_lock_holder <storage-root> <operation-kind>
//   qf_lock_holder <storage-root> history
//
// Prints "locked <id>" once the operation runs, or "refused <diagnostic>" and exits 1. With
// "history" it holds the history's lock file instead, as another copy busy with the history does,
// and prints "locked history".
#include "core/shared/operation/coordinator.hpp"
#include "core/shared/operation/lock_files.hpp"

#include <csignal>
#include <filesystem>
#include <string_view>
#include <cstdio>
#include <unistd.h>

namespace operation = quillfern::core::shared::operation;
namespace storage_paths = quillfern::core::shared::storage_paths;

namespace {

// Until standard input ends or SIGTERM comes (it interrupts the read).
void wait_for_the_end() {
    struct sigaction action{};
    action.sa_handler = [](int) {};
    sigaction(SIGTERM, &action, nullptr);
    char byte;
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: qf_lock_holder <storage-root> <operation-kind>\n");
        return 2;
    }
    auto paths = storage_paths::ApplicationStoragePaths::from_roots(argv[1], argv[1]);
    if (paths && std::string_view(argv[2]) == "history") {
        std::filesystem::create_directories(paths->runtime());
        auto lock = operation::open_lock_file(paths->runtime() / "history.lock");
        if (!lock || !operation::lock_whole_file(lock->get(), operation::WholeFileLock::Exclusive)) {
            std::printf("refused the history lock is not free\n");
            std::fflush(stdout);
            return 1;
        }
        std::printf("locked history\n");
        std::fflush(stdout);
        wait_for_the_end();
        return 0;
    }
    auto kind = operation::operation_kind_from_name(argv[2]);
    if (!kind || !paths) {
        std::fprintf(stderr, "bad arguments\n");
        return 2;
    }
    storage_paths::StoragePathsCell storage(std::move(*paths));
    operation::OperationCoordinator coordinator(storage);
    auto guard = coordinator.begin(*kind);
    if (!guard) {
        std::printf("refused %s\n", guard.error().diagnostic.c_str());
        std::fflush(stdout);
        return 1;
    }
    std::printf("locked %llu\n", static_cast<unsigned long long>(guard->id()));
    std::fflush(stdout);

    // Either way the guard is released on the way out.
    wait_for_the_end();
    guard->mark_completed();
    return 0;
}
