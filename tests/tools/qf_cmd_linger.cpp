// Stand-in for a program that keeps running.
//
//   qf_cmd_linger sleep <seconds> [marker-file]
//       writes its process id to the marker file (when given), then sleeps
//   qf_cmd_linger grandchild <pid-file> <seconds> wait|exit [exit-code]
//       starts a grandchild that sleeps <seconds> holding standard output and standard error
//       open and writes the grandchild's process id to <pid-file>; then sleeps as long as well
//       (wait) or exits at once (exit), with the exit code (0 when none is given; a code outside
//       0..255 travels through the wide exit-code file)
//   qf_cmd_linger close exit|ignore <seconds> [marker-file]
//       like sleep, but a close request (SIGTERM here) ends it at once with code 0 (exit) or is
//       ignored (ignore)
//   qf_cmd_linger code <exit-code> <milliseconds>
//       exits with the code after that long
//   qf_cmd_linger args <out-file> [arguments...]
//       writes its elevation mark (QUILLFERN_EMULATED_ELEVATED, empty when unset) and then each
//       argument to <out-file>, each followed by a NUL byte, and exits
//   qf_cmd_linger exit
//       exits at once with code 0
#include "platform/win32/emulated/wide_exit_code.hpp"

#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <string>
#include <unistd.h>

namespace {

void write_text(const char* path, const std::string& text) {
    std::string temporary = std::string(path) + ".tmp";
    if (std::FILE* file = std::fopen(temporary.c_str(), "w")) {
        std::fwrite(text.data(), 1, text.size(), file);
        std::fclose(file);
        std::rename(temporary.c_str(), path);  // readers never see a half-written file
    }
}

void write_pid(const char* path, pid_t pid) { write_text(path, std::to_string(static_cast<long>(pid)) + "\n"); }

void sleep_seconds(long seconds) {
    for (long i = 0; i < seconds; ++i) ::sleep(1);
}

void sleep_ms(long ms) {
    timespec pause{ms / 1000, (ms % 1000) * 1000000L};
    while (::nanosleep(&pause, &pause) != 0) {
    }
}

int exit_with(long long code) {
    if (code >= 0 && code <= 255) return static_cast<int>(code);
    return quillfern::platform::win32::emulated::exit_with_wide_code(code);
}

extern "C" void exit_on_close(int) { ::_exit(0); }

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sleep" && (argc == 3 || argc == 4)) {
        if (argc == 4) write_pid(argv[3], ::getpid());
        sleep_seconds(std::atol(argv[2]));
        return 0;
    }
    if (mode == "grandchild" && (argc == 5 || argc == 6)) {
        long seconds = std::atol(argv[3]);
        std::fflush(nullptr);
        pid_t grandchild = ::fork();
        if (grandchild < 0) return 3;
        if (grandchild == 0) {
            sleep_seconds(seconds);
            ::_exit(0);
        }
        write_pid(argv[2], grandchild);
        std::printf("started\n");
        std::fflush(stdout);
        if (std::string(argv[4]) == "wait") sleep_seconds(seconds);
        return exit_with(argc == 6 ? std::strtoll(argv[5], nullptr, 10) : 0);
    }
    if (mode == "close" && (argc == 4 || argc == 5)) {
        std::string reaction = argv[2];
        if (reaction == "exit") std::signal(SIGTERM, exit_on_close);
        else if (reaction == "ignore") std::signal(SIGTERM, SIG_IGN);
        else return 2;
        if (argc == 5) write_pid(argv[4], ::getpid());
        sleep_seconds(std::atol(argv[3]));
        return 0;
    }
    if (mode == "code" && argc == 4) {
        sleep_ms(std::atol(argv[3]));
        return exit_with(std::strtoll(argv[2], nullptr, 10));
    }
    if (mode == "args" && argc >= 3) {
        const char* mark = std::getenv("QUILLFERN_EMULATED_ELEVATED");
        std::string text = std::string(mark ? mark : "") + '\0';
        for (int i = 3; i < argc; ++i) text += std::string(argv[i]) + '\0';
        write_text(argv[2], text);
        return 0;
    }
    if (mode == "exit" && argc == 2) return 0;
    std::fprintf(stderr,
                 "usage: qf_cmd_linger sleep <seconds> [marker] | grandchild <pid-file> <seconds> wait|exit [code] | "
                 "close exit|ignore <seconds> [marker] | code <code> <ms> | args <out-file> [arguments...] | exit\n");
    return 2;
}
