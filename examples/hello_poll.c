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

    for (int i = 2; i < argc && i < 2 + 128; ++i) tvk_idtbladd(argv[i]); /* IDs of up to 6 characters */

    /* One call takes at most 16 answers (max is 1..16), so the ring is walked
     * in chunks: each call polls from `position` until it has `max` answers
     * or the ring has come round, and writes back where to go on. */
    const int32_t count = tvk_idtblgetidno();
    int32_t position = 1; /* 1-based ring position */
    int32_t polled = 0, answered = 0;
    while (polled < count) {
        const int32_t max = count - polled < 16 ? count - polled : 16;
        const int32_t start = position;
        const int32_t r = tvk_polling(&position, max);
        if (r < 0) {
            fprintf(stderr, "hello_poll: polling failed (%d), error word 0x%04X\n", r, (unsigned)tvk_geterrinf());
            tvk_close();
            return 1;
        }
        answered += r;
        tvk_cinf info; /* the records of this call's answers */
        for (int32_t got = tvk_getcinffirst(&info); got == TVK_OK; got = tvk_getcinfnext(&info)) {
            char id[7] = {0};
            memcpy(id, info.station_id, 6);
            if (info.reply_form == 0)
                printf("  %-6s status %d kind %d: %d files, %d bytes\n", id, info.status, info.kind, info.file_count,
                       info.total_bytes);
            else
                printf("  %-6s status %d kind %d (short reply)\n", id, info.status, info.kind);
        }
        if (r < max) break; /* the ring came round: every station was polled */
        polled += (position - start + count) % count;
        if (position == start) break;
    }
    printf("%d of %d stations answered\n", answered, count);
    tvk_close();
    return answered > 0 ? 0 : 5;
}
