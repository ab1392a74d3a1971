// Another process on the line: opens "com1" on DEVICE with tvk_open, OPENS
// times in a row (each closed again unless told to hold), and prints each
// result on one line. With "hold" the last open stays until standard input
// ends, after "held" is printed.
//
//   port_open_probe DEVICE OPENS [hold]
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "tarvik32.h"

int main(int argc, char **argv) {
    if (argc < 3) return 2;
    const int opens = std::atoi(argv[2]);
    const bool hold = argc > 3 && std::strcmp(argv[3], "hold") == 0;
    if (tvk_setportdev(0, argv[1]) != 0) return 2;
    tvk_comprm s{3, 0, 0, 1, 100, 1000, 3, 0, 0};  // 9600 8N1
    for (int i = 0; i < opens; ++i) {
        const int32_t r = tvk_open(0, &s);
        std::printf("%s%d", i ? " " : "", static_cast<int>(r));
        if (r == 0 && (!hold || i + 1 < opens)) tvk_close();
    }
    std::printf("\n");
    std::fflush(stdout);
    if (hold) {
        std::printf("held\n");
        std::fflush(stdout);
        char c;
        while (read(0, &c, 1) > 0) {
        }
        tvk_close();
    }
    return 0;
}
