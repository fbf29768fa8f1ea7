// Stand-in for an external tool that reports what it was started with, one fact per line:
//
//   arg=<argument>        each argument after the program, in order
//   env=<NAME>=<value>    each environment variable
//   cwd=<folder>          the working directory (host path)
//   stdin_bytes=<n>       how many bytes standard input held before its end
#include <climits>
#include <cstdio>
#include <unistd.h>

extern char** environ;

int main(int argc, char** argv) {
    for (int i = 1; i < argc; ++i) std::printf("arg=%s\n", argv[i]);
    for (char** entry = environ; entry && *entry; ++entry) std::printf("env=%s\n", *entry);
    char cwd[PATH_MAX];
    if (::getcwd(cwd, sizeof cwd)) std::printf("cwd=%s\n", cwd);
    unsigned long long stdin_bytes = 0;
    char buffer[4096];
    for (ssize_t n; (n = ::read(STDIN_FILENO, buffer, sizeof buffer)) > 0;) stdin_bytes += static_cast<unsigned long long>(n);
    std::printf("stdin_bytes=%llu\n", stdin_bytes);
    return 0;
}
