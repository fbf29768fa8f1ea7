// Stand-in for an external tool that writes output and ends with a chosen exit code.
//
//   qf_cmd_emit <stdout-bytes> <stderr-bytes> [exit-code]   writes that many bytes ('o' to standard
//                                                           output, 'e' to standard error) and
//                                                           exits; a code outside 0..255 travels
//                                                           through the wide exit-code file
//   qf_cmd_emit flood                                       writes to standard output until killed
#include "platform/win32/emulated/wide_exit_code.hpp"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <unistd.h>

namespace {

bool write_all(int fd, char fill, unsigned long long count) {
    char buffer[8192];
    std::memset(buffer, fill, sizeof buffer);
    while (count > 0) {
        std::size_t chunk = count < sizeof buffer ? static_cast<std::size_t>(count) : sizeof buffer;
        ssize_t n = ::write(fd, buffer, chunk);
        if (n < 0) return false;
        count -= static_cast<unsigned long long>(n);
    }
    return true;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 2 && std::string(argv[1]) == "flood") {
        for (;;)
            if (!write_all(STDOUT_FILENO, 'f', 1 << 16)) return 1;
    }
    if (argc != 3 && argc != 4) {
        std::fprintf(stderr, "usage: qf_cmd_emit <stdout-bytes> <stderr-bytes> [exit-code] | flood\n");
        return 2;
    }
    if (!write_all(STDOUT_FILENO, 'o', std::strtoull(argv[1], nullptr, 10))) return 3;
    if (!write_all(STDERR_FILENO, 'e', std::strtoull(argv[2], nullptr, 10))) return 3;
    long long code = argc == 4 ? std::strtoll(argv[3], nullptr, 10) : 0;
    if (code >= 0 && code <= 255) return static_cast<int>(code);
    return quillfern::platform::win32::emulated::exit_with_wide_code(code);
}
