// Stand-in for a program that keeps running.
//
//   qf_cmd_linger sleep <seconds> [marker-file]
//       writes its process id to the marker file (when given), then sleeps
//   qf_cmd_linger grandchild <pid-file> <seconds> wait|exit
//       starts a grandchild that sleeps <seconds> holding standard output and standard error
//       open and writes the grandchild's process id to <pid-file>; then sleeps as long as well
//       (wait) or exits at once (exit)
//   qf_cmd_linger exit
//       exits at once with code 0
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>

namespace {

void write_pid(const char* path, pid_t pid) {
    std::string temporary = std::string(path) + ".tmp";
    if (std::FILE* file = std::fopen(temporary.c_str(), "w")) {
        std::fprintf(file, "%ld\n", static_cast<long>(pid));
        std::fclose(file);
        std::rename(temporary.c_str(), path);  // readers never see a half-written file
    }
}

void sleep_seconds(long seconds) {
    for (long i = 0; i < seconds; ++i) ::sleep(1);
}

}  // namespace

int main(int argc, char** argv) {
    std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "sleep" && (argc == 3 || argc == 4)) {
        if (argc == 4) write_pid(argv[3], ::getpid());
        sleep_seconds(std::atol(argv[2]));
        return 0;
    }
    if (mode == "grandchild" && argc == 5) {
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
        return 0;
    }
    if (mode == "exit" && argc == 2) return 0;
    std::fprintf(stderr, "usage: qf_cmd_linger sleep <seconds> [marker] | grandchild <pid-file> <seconds> wait|exit | exit\n");
    return 2;
}
