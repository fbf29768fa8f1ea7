// Process entry: the desktop application, or one of the elevated helpers.
#include <cstdio>

int main(int, char**) {
    std::fputs("Quillfern failed to start\n", stderr);
    return 101;
}
