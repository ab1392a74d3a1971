/*
 * hello_poll: open a port, poll the stations named on the command line and
 * print their station records.
 *
 *   hello_poll PORT ID [ID ...]
 *
 * PORT is com1..com4; on POSIX also a device path (for instance the line of
 * tarvik-station). Exit code 0 when at least one station answered.
 */
#include <stdio.h>
#include <string.h>

#include "tarvik32.h"

int main(int argc, char **argv) {
    if (argc < 3) {
        fprintf(stderr, "usage: hello_poll PORT ID [ID ...]\n");
        return 2;
    }
    int32_t port = 0;
    if (strlen(argv[1]) == 4 && strncmp(argv[1], "com", 3) == 0 && argv[1][3] >= '1' && argv[1][3] <= '4') {
        port = argv[1][3] - '1';
    } else {
#if defined(_WIN32)
        fprintf(stderr, "hello_poll: PORT is com1..com4\n");
        return 2;
#else
        if (tvk_setportdev(0, argv[1]) != TVK_OK) return 2; /* "com1" opens this device */
#endif
    }

    /* 9600 bit/s, 8 data bits, no parity, 1 stop bit; 100 ms poll timeout,
     * 1000 ms reply timeout (waits twice that), 3 retries. */
    tvk_comprm settings = {3, 0, 0, 1, 100, 1000, 3, 0, 0};
    if (tvk_open(port, &settings) != TVK_OK) {
        fprintf(stderr, "hello_poll: cannot open %s\n", argv[1]);
        return 3;
    }

    for (int i = 2; i < argc && i < 2 + 16; ++i) tvk_idtbladd(argv[i]);

    int32_t position = 1; /* 1-based ring position; the call writes back where to go on */
    int32_t answered = tvk_polling(&position, tvk_idtblgetidno());
    if (answered < 0) {
        fprintf(stderr, "hello_poll: polling failed (%d), error word 0x%04X\n", answered,
                (unsigned)tvk_geterrinf());
        tvk_close();
        return 1;
    }
    printf("%d of %d stations answered\n", answered, tvk_idtblgetidno());

    tvk_cinf info;
    for (int32_t r = tvk_getcinffirst(&info); r == TVK_OK; r = tvk_getcinfnext(&info)) {
        char id[7] = {0};
        memcpy(id, info.station_id, 6);
        if (info.reply_form == 0)
            printf("  %-6s status %d kind %d: %d files, %d bytes\n", id, info.status, info.kind, info.file_count,
                   info.total_bytes);
        else
            printf("  %-6s status %d kind %d (short reply)\n", id, info.status, info.kind);
    }
    tvk_close();
    return answered > 0 ? 0 : 5;
}
