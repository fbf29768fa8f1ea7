// Stand-in for another running copy of the program that records operations: appends large-file
// records to the history of a storage root through the history store.
//
//   qf_history_append <storage-root> <operation-id-prefix> <count>
//   qf_history_append <storage-root> <operation-id> open
//
// Waits until its standard input ends (so that a test can start several at once), appends <count>
// records with the ids <prefix>-0, <prefix>-1, ..., then prints "appended <count>", or
// "failed <diagnostic>" and exits 1.
//
// With "open" it is an operation in progress: it begins the record <operation-id> (one large file
// asked to be deleted) and prints "begun", holds it open until its standard input ends, then
// completes it (the file deleted) and prints "completed". A test that kills it meanwhile leaves the
// record of an operation whose process died.
#include "core/history/builders.hpp"
#include "core/history/service.hpp"

#include <cstdio>
#include <string>
#include <vector>
#include <unistd.h>

namespace history = quillfern::core::history;
namespace storage_paths = quillfern::core::shared::storage_paths;

int main(int argc, char** argv) {
    if (argc != 4) {
        std::fprintf(stderr, "usage: qf_history_append <storage-root> <operation-id-prefix> <count>\n");
        return 2;
    }
    auto paths = storage_paths::ApplicationStoragePaths::from_roots(argv[1], argv[1]);
    if (!paths) {
        std::fprintf(stderr, "bad storage root\n");
        return 2;
    }
    storage_paths::StoragePathsCell storage(std::move(*paths));
    const history::HistoryStore store(storage);
    char byte;

    if (std::string(argv[3]) == "open") {
        const std::string id = argv[2];
        const std::vector<std::string> asked{"C:\\Users\\alice\\" + id + ".bin"};
        auto begun = store.begin_record(history::build_pending_file_cleanup_record(id, history::FileCleanupKind::LargeFiles,
                                                                                   1000, asked, 1024));
        if (!begun) {
            std::printf("failed %s\n", begun.error().diagnostic.c_str());
            return 1;
        }
        std::printf("begun\n");
        std::fflush(stdout);
        while (::read(STDIN_FILENO, &byte, 1) > 0) {
        }
        quillfern::core::storage::permanent_delete::PermanentDeleteResult result;
        result.removed_paths = asked;
        result.released_bytes = 1024;
        auto completed = store.complete_record(
            history::build_file_cleanup_record(id, history::FileCleanupKind::LargeFiles, 1000, 2000, asked, 1024, result),
            std::move(*begun));
        if (!completed) {
            std::printf("failed %s\n", completed.error().diagnostic.c_str());
            return 1;
        }
        std::printf("completed\n");
        return 0;
    }

    const int count = std::stoi(argv[3]);
    while (::read(STDIN_FILENO, &byte, 1) > 0) {
    }
    for (int i = 0; i < count; ++i) {
        const std::string id = std::string(argv[2]) + "-" + std::to_string(i);
        quillfern::core::storage::permanent_delete::PermanentDeleteResult result;
        result.removed_paths = {"C:\\Users\\alice\\" + id + ".bin"};
        result.released_bytes = 1024;
        auto record = history::build_file_cleanup_record(id, history::FileCleanupKind::LargeFiles, 1000 + i, 2000 + i,
                                                         result.removed_paths, 1024, result);
        if (auto appended = store.append_record(std::move(record)); !appended) {
            std::printf("failed %s\n", appended.error().diagnostic.c_str());
            return 1;
        }
    }
    std::printf("appended %d\n", count);
    return 0;
}
