// A second process on the test's emulated machine that tries one file operation, for tests of
// share modes between processes:
//
//   qf_share_probe read|write|delete|move <windows path> [<target path for move>]
//
// "read" and "write" open the file for reading or writing sharing everything, "delete" is
// DeleteFileW, "move" MoveFileExW replacing the target. Exits with the Windows error code (0 when
// the operation succeeded; every code a test expects fits in 8 bits) and prints nothing.
#include "core/filesystem/file_system.hpp"
#include "platform/win32/machine.hpp"

#include <cstdio>
#include <string_view>

namespace fs = quillfern::core::filesystem;

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: qf_share_probe read|write|delete|move <path> [<target>]\n");
        return 200;
    }
    const std::string_view operation = argv[1];
    const fs::WindowsPath path(argv[2]);
    auto files = quillfern::platform::win32::machine()->files;
    fs::IoStatus outcome;
    if (operation == "read" || operation == "write") {
        fs::OpenRequest request;
        request.desired_access = operation == "read" ? fs::access_right::generic_read : fs::access_right::generic_write;
        auto handle = files->create_file(path, request);
        if (!handle) outcome = std::unexpected(handle.error());
    } else if (operation == "delete") {
        outcome = files->delete_file(path);
    } else if (operation == "move" && argc == 4) {
        outcome = files->move_file(path, fs::WindowsPath(argv[3]), fs::move_flag::replace_existing);
    } else {
        return 201;
    }
    if (outcome) return 0;
    return static_cast<int>(outcome.error().windows_code.value_or(202) & 0xff);
}
