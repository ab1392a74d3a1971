/*
 * The Win32 build as a caller sees it: tarvik32.dll loaded with LoadLibraryA,
 * every export found under its plain name, and the port, the station table
 * and the control calls exercised against COM1, which the harness maps to a
 * pseudo-terminal. The peer on the other end (line_peer.py) logs every byte
 * it receives into a file, and acknowledges disconnect frames for "ACKME1"
 * and every message of a file send.
 *
 * Usage: dll_test.exe <peer log path>
 */
#include <windows.h>

#include <stdio.h>
#include <string.h>

#include "tarvik32.h"

/* `failed` decides the exit code of main(). */
static int passed, failed;

/* A failed check is counted and printed but does not stop the test, so code that depends on the
   condition tests it again. The message arguments are evaluated only on failure. The do/while
   makes the macro a single statement, usable as the body of a loop without braces. */
#define CHECK(cond, ...)                                          \
    do {                                                          \
        if (cond) {                                               \
            ++passed;                                             \
        } else {                                                  \
            ++failed;                                             \
            printf("FAILED %s:%d: %s: ", __FILE__, __LINE__, #cond); \
            printf(__VA_ARGS__);                                  \
            printf("\n");                                         \
        }                                                         \
    } while (0)

/* ---- The exports, by plain name ----------------------------------------- */
typedef int32_t(__stdcall *fn_open)(int32_t, tvk_comprm *);
/* The calling convention is part of each type: on 32-bit x86 a __stdcall function pops its own
   arguments, so a pointer type without it would leave the stack unbalanced after the call. */
typedef int32_t(__stdcall *fn_void)(void);
typedef int32_t(__stdcall *fn_cstr)(const char *);
typedef int32_t(__stdcall *fn_str)(char *);
typedef int32_t(__stdcall *fn_getid)(int32_t, char *);
typedef int32_t(__stdcall *fn_polling)(int32_t *, int32_t);
typedef int32_t(__stdcall *fn_cinf)(tvk_cinf *);
typedef int32_t(__stdcall *fn_disconnect)(int32_t, const tvk_discprm *);
typedef int32_t(__stdcall *fn_filerecv)(const char *, const tvk_rcvprm *);
typedef int32_t(__stdcall *fn_filesend)(const char *, const tvk_sndprm *);
typedef int32_t(__stdcall *fn_sethwnd)(uintptr_t, uint32_t);

/* load_exports() fills this struct as if it were an array of pointers, so the order of the fields
   must be the order of export_names, and nothing but function pointers may be added. */
static struct {
    fn_open open;
    fn_void close;
    fn_cstr idtbladd;
    fn_void idtblclr;
    fn_getid idtblgetid;
    fn_void idtblgetidno;
    fn_polling polling;
    fn_cinf getcinffirst;
    fn_cinf getcinfnext;
    fn_disconnect disconnect;
    fn_filerecv filerecv;
    fn_filesend filesend;
    fn_sethwnd sethwnd;
    fn_void stopreq;
    fn_void geterrinf;
    fn_str getcomfname;
} tvk;

/* Entry i belongs to field i of `tvk`. A new export needs a name here, a field at the same place
   there, and a new count in load_exports(). */
static const char *const export_names[16] = {
    "tvk_open",       "tvk_close",        "tvk_idtbladd",    "tvk_idtblclr",
    "tvk_idtblgetid", "tvk_idtblgetidno", "tvk_polling",     "tvk_getcinffirst",
    "tvk_getcinfnext", "tvk_disconnect",  "tvk_filerecv",    "tvk_filesend",
    "tvk_sethwnd",    "tvk_stopreq",      "tvk_geterrinf",   "tvk_getcomfname",
};

static int load_exports(HMODULE dll) {
    /* This view relies on the members being function pointers of one size with no padding between
       them. */
    FARPROC *slot = (FARPROC *)&tvk;
    int found = 0;
    for (int i = 0; i < 16; ++i) {
        slot[i] = GetProcAddress(dll, export_names[i]);
        CHECK(slot[i] != NULL, "export %s not found", export_names[i]);
        /* The loop goes on after a missing name so that one run reports each missing export.
           main() then skips the tests, since a call through a null slot would crash. */
        if (slot[i]) ++found;
    }
    return found == 16;
}

/* ---- The peer's log of received bytes ----------------------------------- */
static const char *peer_log;
/* Moved on by peer_take() alone, so two takes never return the same bytes. */
static long peer_offset; /* bytes of the log already looked at */

/* Reads what arrived since the last look, waiting up to `ms` for at least
 * `want` bytes. Returns the number of bytes read into buf. */
static long peer_take(unsigned char *buf, long size, long want, DWORD ms) {
    DWORD start = GetTickCount();
    long got = 0;
    /* Each pass opens the log afresh and reads again from the same offset, so `got` is replaced,
       not added to, and buf holds everything since the last take, up to `size`. */
    for (;;) {
        FILE *f = fopen(peer_log, "rb");
        if (f) {
            fseek(f, peer_offset, SEEK_SET);
            got = (long)fread(buf, 1, (size_t)size, f);
            fclose(f);
        }
        /* The result can be less than `want` after a timeout, or more when extra bytes have come
           in. With `want` 0 the first pass is enough. The unsigned subtraction stays right when
           the tick count wraps. */
        if (got >= want || GetTickCount() - start >= ms) break;
        Sleep(10);
    }
    peer_offset += got;
    return got;
}

/* Called before a step whose wire bytes are compared, so that bytes logged by earlier steps are
   not taken for its own. It stops at the first read that finds nothing new. */
static void peer_skip(void) {
    unsigned char junk[4096];
    while (peer_take(junk, sizeof junk, 0, 0) > 0) {
    }
}

static void dump(const char *what, const unsigned char *b, long n) {
    printf("  %s (%ld bytes):", what, n);
    for (long i = 0; i < n; ++i) printf(" %02X", b[i]);
    printf("\n");
}

/* DLE STX <message, DLE doubled> DLE ETX BCC; the BCC is the XOR of STX, the
 * message bytes as sent (one DLE per doubled pair) and ETX. */
static long frame_of(const unsigned char *msg, long n, unsigned char *out) {
    long k = 0;
    /* STX and ETX are folded in at the start; the order does not matter to an XOR. */
    unsigned char bcc = 0x02 ^ 0x03;
    out[k++] = 0x10;
    out[k++] = 0x02;
    for (long i = 0; i < n; ++i) {
        out[k++] = msg[i];
        if (msg[i] == 0x10) out[k++] = 0x10;
        bcc ^= msg[i];
    }
    out[k++] = 0x10;
    out[k++] = 0x03;
    out[k++] = bcc;
    return k;
}

/* ---- Tests --------------------------------------------------------------- */
static tvk_comprm settings_8n1(void) {
    /* The nine values fill the record in field order. test_open_close() addresses the same fields
       by index, 0 to 6, when it spoils them one at a time. */
    tvk_comprm s = {3, 0, 0, 1, 50, 500, 0, 0, 0}; /* 9600 8N1, poll 50 ms, reply 2 x 500 ms */
    return s;
}

/* Checks which calls open and close accept in which state: a bad port index or a wrong state gives
   -1, a bad setting gives -15. */
static void test_open_close(void) {
    tvk_comprm s = settings_8n1();
    CHECK(tvk.close() == -1, "close with nothing open");

    const int32_t bad_ports[] = {4, -1, 100};
    for (int i = 0; i < 3; ++i)
        CHECK(tvk.open(bad_ports[i], &s) == -1, "port index %d", (int)bad_ports[i]);
    CHECK(tvk.open(1, &s) == -1, "com2 is not mapped, its open must fail");

    /* Each bad field gives -15 and leaves the device closed, the record untouched. */
    static const struct {
        int field;
        int32_t value;
    } bad[] = {{0, 5}, {1, 2}, {2, 3}, {3, 0}, {3, 3}, {4, 29}, {4, 301}, {5, 499}, {5, 10001}, {6, 100}, {6, -1}};
    for (size_t i = 0; i < sizeof bad / sizeof bad[0]; ++i) {
        tvk_comprm b = settings_8n1();
        /* A successful open sets this field to 0, as checked further down, so a value other than 0
           lets the comparison notice a rewrite made before the refusal. */
        b.reserved1 = 17;
        ((int32_t *)&b)[bad[i].field] = bad[i].value;
        /* The copy is taken after the bad value is in, so it is exactly what open receives. */
        tvk_comprm before = b;
        CHECK(tvk.open(0, &b) == -15, "field %d = %d", bad[i].field, (int)bad[i].value);
        CHECK(memcmp(&b, &before, sizeof b) == 0, "record changed for field %d", bad[i].field);
        CHECK(tvk.close() == -1, "device left open after bad field %d", bad[i].field);
    }

    /* The two reserved fields are treated differently: open clears the first in the caller's
       record and leaves the second as it was. */
    s.reserved1 = 17;
    s.reserved2 = -3;
    CHECK(tvk.open(0, &s) == 0, "open com1 8N1");
    CHECK(s.reserved1 == 0 && s.reserved2 == -3, "reserved rewrite: %d %d", (int)s.reserved1,
          (int)s.reserved2);
    tvk_comprm again = settings_8n1();
    /* The refused second open must not disturb the first: the close that follows still finds a
       device to close. */
    CHECK(tvk.open(0, &again) == -1, "second open while open");
    CHECK(tvk.close() == 0, "close");
    CHECK(tvk.close() == -1, "close again");
    CHECK(tvk.open(0, &again) == 0, "open again after close");
    CHECK(tvk.close() == 0, "close after reopen");
}

static void test_disconnect_all(void) {
    tvk_comprm s = settings_8n1();
    if (tvk.open(0, &s) != 0) {
        CHECK(0, "open for disconnect");
        return;
    }
    peer_skip();
    CHECK(tvk.disconnect(1, NULL) == 0, "disconnect all");
    /* A DLE EOT goes ahead of the frame. The block check: STX ^ ETX is 0x01, with 0x20 it is 0x21,
       with 0xF2 it is 0xD3; the six 0x2A cancel in pairs and the zeros change nothing. */
    static const unsigned char want[] = {0x10, 0x04, 0x10, 0x02, 0x20, 0xF2, 0x2A, 0x2A, 0x2A, 0x2A,
                                         0x2A, 0x2A, 0x00, 0x00, 0x10, 0x03, 0xD3};
    unsigned char got[256];
    /* The buffer is larger than the expected bytes, so surplus bytes already logged make n differ
       and fail the check. */
    const long n = peer_take(got, sizeof got, sizeof want, 3000);
    CHECK(n == (long)sizeof want && memcmp(got, want, sizeof want) == 0, "wire bytes of disconnect all");
    if (n != (long)sizeof want || memcmp(got, want, sizeof want) != 0) dump("received", got, n);
    CHECK(tvk.close() == 0, "close");
}

/* Runs the same disconnect against a station that answers and one that does not, and compares the
   result, the error word and the bytes on the line. */
static void test_disconnect_one(void) {
    tvk_comprm s = settings_8n1();
    if (tvk.open(0, &s) != 0) {
        CHECK(0, "open for disconnect");
        return;
    }
    static const struct {
        const char *id;
        int32_t result;
        uint32_t error_bits;
    } cases[] = {
        {"ACKME1", 0, 0},                    /* the peer answers DLE ACK */
        {"NOBODY", -1, TVK_ERR_NORESP},      /* nobody answers: one reply timeout, then DLE EOT */
    };
    for (size_t c = 0; c < 2; ++c) {
        peer_skip();
        tvk_discprm target;
        /* Both ids are exactly six characters long; the field gets no terminator. */
        memcpy(target.station_id, cases[c].id, 6);
        FILETIME t0, t1, k0, k1, u0, u1, dummy;
        /* Kernel and user time are kept from before and after the call; the creation and exit
           times are thrown away. */
        GetProcessTimes(GetCurrentProcess(), &dummy, &dummy, &k0, &u0);
        const DWORD start = GetTickCount();
        const int32_t r = tvk.disconnect(0, &target);
        const DWORD elapsed = GetTickCount() - start;
        GetProcessTimes(GetCurrentProcess(), &t0, &t1, &k1, &u1);
        CHECK(r == cases[c].result, "disconnect %s gave %d", cases[c].id, (int)r);
        const uint32_t err = (uint32_t)tvk.geterrinf();
        /* With no expected bits the whole word must be 0; with expected bits those must be set and
           others may be too. */
        CHECK((err & cases[c].error_bits) == cases[c].error_bits && (cases[c].error_bits || err == 0),
              "error word 0x%04X after %s", (unsigned)err, cases[c].id);

        /* The initializer zeroes the rest, so the two bytes after the id are 0. */
        unsigned char msg[10] = {0x20, 0xF2};
        memcpy(msg + 2, cases[c].id, 6);
        unsigned char want[64];
        /* Ten message bytes without a 0x10 among them make a frame of 15 bytes; the DLE EOT for
           the silent station brings it to 17. */
        long wn = frame_of(msg, sizeof msg, want);
        if (cases[c].result != 0) { /* retries 0: straight to DLE EOT after the timeout */
            want[wn++] = 0x10;
            want[wn++] = 0x04;
        }
        unsigned char got[256];
        const long n = peer_take(got, sizeof got, wn, 3000);
        CHECK(n == wn && memcmp(got, want, (size_t)wn) == 0, "wire bytes of disconnect %s", cases[c].id);
        if (n != wn || memcmp(got, want, (size_t)wn) != 0) {
            dump("expected", want, wn);
            dump("received", got, n);
        }
        if (cases[c].result != 0) {
            /* The cause stays readable: reading it and the table and list
             * calls in between do not touch it. */
            tvk_cinf info;
            char id[8];
            tvk.idtblgetidno();
            tvk.idtblgetid(0, id);
            tvk.getcinffirst(&info);
            tvk.getcinfnext(&info);
            CHECK((uint32_t)tvk.geterrinf() == err, "error word kept: 0x%04X then 0x%04X", (unsigned)err,
                  (unsigned)tvk.geterrinf());
            /* Informational: the wait should block, not spin. */
            ULONGLONG cpu = ((ULONGLONG)k1.dwHighDateTime << 32 | k1.dwLowDateTime) -
                            ((ULONGLONG)k0.dwHighDateTime << 32 | k0.dwLowDateTime) +
                            ((ULONGLONG)u1.dwHighDateTime << 32 | u1.dwLowDateTime) -
                            ((ULONGLONG)u0.dwHighDateTime << 32 | u0.dwLowDateTime);
            /* Process times count units of 100 ns, so dividing by 10000 gives milliseconds: 156250
               units print as 15. No check depends on the figure. */
            printf("  note: unanswered disconnect took %lu ms, %lu ms of CPU\n", (unsigned long)elapsed,
                   (unsigned long)(cpu / 10000));
        }
    }
    CHECK(tvk.close() == 0, "close");
}

/* Runs with the port closed: the table calls need no open device. */
static void test_id_table(void) {
    CHECK(tvk.idtblclr() == 0, "clear");
    CHECK(tvk.idtblgetidno() == 0, "empty after clear");
    CHECK(tvk.idtbladd(NULL) == -15, "null id");
    char id[16];
    for (int i = 0; i < 128; ++i) {
        /* Gives ids of exactly six characters, such as S00063 for 63, so an id can be worked out
           from its index. */
        sprintf(id, "S%05d", i);
        CHECK(tvk.idtbladd(id) == 0, "add %s", id);
    }
    CHECK(tvk.idtbladd("EXTRA1") == -1, "129th id");
    CHECK(tvk.idtblgetidno() == 128, "count %d", (int)tvk.idtblgetidno());
    /* The first, a middle and the last index of the full table. */
    static const int32_t probes[] = {0, 63, 127};
    for (int i = 0; i < 3; ++i) {
        char want[16], got[16];
        /* Filling the buffer first means that a missing terminator would make strcmp fail. */
        memset(got, 'x', sizeof got);
        sprintf(want, "S%05d", (int)probes[i]);
        CHECK(tvk.idtblgetid(probes[i], got) == 0 && strcmp(got, want) == 0, "get %d", (int)probes[i]);
    }
    /* Indexes start at 0, so 128 is the first one past a full table. */
    CHECK(tvk.idtblgetid(128, id) == -1, "index past the table");
    CHECK(tvk.idtblgetid(-1, id) == -1, "negative index");
    CHECK(tvk.idtblclr() == 0 && tvk.idtblgetidno() == 0, "clear a full table");
    CHECK(tvk.idtbladd("AB") == 0, "short id");
    memset(id, 'x', sizeof id);
    /* A short id comes back at its own length, without padding. */
    CHECK(tvk.idtblgetid(0, id) == 0 && strcmp(id, "AB") == 0, "short id back: %s", id);
    /* Leaves the table empty for the tests that follow. */
    tvk.idtblclr();
}

/* The window procedure asks for a stop when the library's message pump
 * delivers WM_APP to it, as a caller's Cancel button would. */
static int stop_messages_seen;
/* Must differ from WM_APP, which the window procedure takes as the request to stop. */
#define PROGRESS_MESSAGE (WM_APP + 1)
/* Holds the first 64 progress messages in order of arrival. progress_count goes on counting past
   that, so readers must limit their index to 64. */
static struct {
    WPARAM percent;
    LPARAM done;
} progress[64];
static int progress_count;

/* Runs on the test's own thread, either inside a library call that pumps messages or from
   dispatch_pending(). That is how stopreq() gets called while a poll is still in progress. */
static LRESULT CALLBACK test_window_proc(HWND w, UINT msg, WPARAM wp, LPARAM lp) {
    if (msg == WM_APP) {
        ++stop_messages_seen;
        tvk.stopreq();
        return 0;
    }
    if (msg == PROGRESS_MESSAGE) {
        if (progress_count < 64) {
            progress[progress_count].percent = wp;
            progress[progress_count].done = lp;
        }
        ++progress_count;
        return 0;
    }
    return DefWindowProcA(w, msg, wp, lp);
}

/* HWND_MESSAGE makes a message-only window, which is never shown. Messages posted to it land in
   the queue of the thread that created it, the same thread that makes the library calls. */
static HWND make_window(void) {
    WNDCLASSA wc;
    memset(&wc, 0, sizeof wc);
    wc.lpfnWndProc = test_window_proc;
    wc.hInstance = GetModuleHandleA(NULL);
    wc.lpszClassName = "tvk_dll_test";
    RegisterClassA(&wc);
    return CreateWindowExA(0, "tvk_dll_test", "", 0, 0, 0, 0, 0, HWND_MESSAGE, NULL, wc.hInstance, NULL);
}

/* PeekMessageA does not wait, so this returns as soon as the queue is empty. */
static void dispatch_pending(void) {
    MSG m;
    while (PeekMessageA(&m, NULL, 0, 0, PM_REMOVE)) {
        TranslateMessage(&m);
        DispatchMessageA(&m);
    }
}

/* Must run before test_file_send(), because it expects that no file name has been set by a
   transfer yet. */
static void test_control(HWND window) {
    char name[256];
    CHECK(tvk.getcomfname(NULL) == -15, "getcomfname(NULL)");
    memset(name, 'x', sizeof name);
    CHECK(tvk.getcomfname(name) == 0 && name[0] == '\0', "no file name before any transfer");
    CHECK(tvk.sethwnd((uintptr_t)window, 0x12345u) == 0, "sethwnd");
    /* Made on purpose with no call in progress: the first poll after the open below must not end
       with -11 because of it. */
    CHECK(tvk.stopreq() == 0, "stopreq");

    /* A successful open clears the stop request made above; the stop made
     * from the window procedure during the poll ends the call with -11. */
    tvk_comprm s = settings_8n1();
    if (tvk.open(0, &s) != 0) {
        CHECK(0, "open for the stop test");
        return;
    }
    tvk.idtblclr();
    tvk.idtbladd("NOBODY");
    int32_t position = 1;
    peer_skip();
    CHECK(tvk.polling(&position, 1) == 0, "poll of a silent station after open: no stop pending");
    CHECK(position == 1, "position %d", (int)position);
    {
        /* Posted before the call, so the message lies in the queue until polling() itself pumps
           it. */
        PostMessageA(window, WM_APP, 0, 0);
        const int32_t r = tvk.polling(&position, 1);
        CHECK(stop_messages_seen == 1, "the pump dispatched the message (%d)", stop_messages_seen);
        CHECK(r == -11, "stop from the window procedure gave %d", (int)r);
        /* A stop ends one call only: the next poll runs to its normal result of 0. */
        CHECK(tvk.polling(&position, 1) == 0, "the stop was taken by the stopped call");
    }
    unsigned char got[512];
    const long n = peer_take(got, sizeof got, 1, 500);
    /* The poll form: P + ID, no envelope, then DLE ENQ. */
    static const unsigned char poll[] = {'P', 'N', 'O', 'B', 'O', 'D', 'Y', 0x10, 0x05};
    /* Several polls went out since peer_skip(), so only the first nine bytes are compared and more
       may follow. */
    CHECK(n >= (long)sizeof poll && memcmp(got, poll, sizeof poll) == 0, "poll on the wire");
    if (n < (long)sizeof poll || memcmp(got, poll, sizeof poll) != 0) dump("received", got, n);
    tvk.close();
    tvk.idtblclr();
}

/* ---- File send through the Win32 directory search ---------------------- */

/* What went over the line, split into frames and control sequences. */
typedef struct {
    int is_frame;          /* 1: DLE STX ... DLE ETX BCC; 0: DLE <control> */
    unsigned char control; /* for a control sequence */
    unsigned char msg[4300];
    long len;
    int bcc_ok;
} wire_item;

/* Undoes the framing of a logged byte stream and returns the number of items found. A frame is
   kept even when its block check is wrong, with bcc_ok telling so. */
static int parse_wire(const unsigned char *b, long n, wire_item *items, int max_items) {
    int count = 0;
    long i = 0;
    while (i < n && count < max_items) {
        if (b[i] != 0x10 || i + 1 >= n) {
            ++i; /* bytes outside the envelope (the poll form) */
            continue;
        }
        wire_item *it = &items[count];
        /* After a DLE outside a frame, a second byte other than STX is taken as a control code. */
        if (b[i + 1] != 0x02) {
            it->is_frame = 0;
            it->control = b[i + 1];
            ++count;
            i += 2;
            continue;
        }
        it->is_frame = 1;
        it->len = 0;
        unsigned char bcc = 0x02;
        i += 2;
        while (i + 1 < n && !(b[i] == 0x10 && b[i + 1] == 0x03)) {
            /* A doubled DLE is consumed as a pair, so its second half cannot be read as the start
               of DLE ETX: 10 10 03 yields the data bytes 10 and 03. The block check takes the pair
               once, as frame_of() does. */
            if (b[i] == 0x10 && b[i + 1] == 0x10) ++i;
            bcc ^= b[i];
            /* Bytes beyond the buffer are dropped but still enter the block check. */
            if (it->len < (long)sizeof it->msg) it->msg[it->len++] = b[i];
            ++i;
        }
        /* The block check byte must be there as well; a frame without it is not counted. */
        if (i + 2 >= n) break; /* cut short */
        bcc ^= 0x03;
        it->bcc_ok = b[i + 2] == bcc;
        i += 3;
        ++count;
    }
    return count;
}

static void write_bytes(const char *path, const unsigned char *b, long n) {
    /* Binary mode matters: a_data[1] is 0x0A, which text mode would write as two bytes. */
    FILE *f = fopen(path, "wb");
    if (f) {
        fwrite(b, 1, (size_t)n, f);
        fclose(f);
    }
}

static uint32_t be32(const unsigned char *p) {
    /* The casts come before the shifts so that a first byte of 0x80 or more does not reach a sign
       bit. The bytes 00 00 13 EC give 5100. */
    return (uint32_t)p[0] << 24 | (uint32_t)p[1] << 16 | (uint32_t)p[2] << 8 | p[3];
}

/* Sends two of the four matching or near-matching directory entries, then checks the outcome from
   three sides: the return values, the progress messages, and the files rebuilt from the peer's
   log. */
static void test_file_send(HWND window) {
    /* A.BIN holds bytes 0x10 too, so the DLE doubling is on the way. */
    static unsigned char a_data[5000], b_data[100];
    for (long i = 0; i < (long)sizeof a_data; ++i) a_data[i] = (unsigned char)(i * 7 + 3);
    /* Alternates 0x10 and 0x11, so 50 of the 100 bytes are doubled on the line. */
    for (long i = 0; i < (long)sizeof b_data; ++i) b_data[i] = (unsigned char)(0x10 + (i & 1));
    char temp[MAX_PATH], dir[MAX_PATH], path[MAX_PATH + 32];
    GetTempPathA(sizeof temp, temp);
    /* With 0 as the number, Windows creates an empty file to claim the name. It is deleted so that
       a directory can take its place. */
    GetTempFileNameA(temp, "tvk", 0, dir);
    DeleteFileA(dir);
    CHECK(CreateDirectoryA(dir, NULL), "directory for the files to send");
    sprintf(path, "%s\\A.BIN", dir);
    write_bytes(path, a_data, sizeof a_data);
    sprintf(path, "%s\\B.BIN", dir);
    write_bytes(path, b_data, sizeof b_data);
    sprintf(path, "%s\\C.TXT", dir);
    /* Does not match *.BIN, so it must not turn up among the files sent. */
    write_bytes(path, b_data, 10);
    sprintf(path, "%s\\SUB.BIN", dir); /* a directory that matches the pattern: skipped */
    CreateDirectoryA(path, NULL);

    tvk_comprm s = settings_8n1();
    if (tvk.open(0, &s) != 0) {
        CHECK(0, "open for the file send");
        return;
    }
    /* Only the low 16 bits of the message number are kept. */
    CHECK(tvk.sethwnd((uintptr_t)window, 0x70000u | PROGRESS_MESSAGE) == 0, "sethwnd");
    progress_count = 0;
    peer_skip();

    tvk_sndprm prm;
    memset(&prm, 0, sizeof prm);
    memcpy(prm.station_id, "ACKME1", 6);
    prm.file_count = 2;
    prm.total_bytes = (int32_t)(sizeof a_data + sizeof b_data);
    char pattern[MAX_PATH + 16];
    sprintf(pattern, "%s\\*.BIN", dir);
    const int32_t r = tvk.filesend(pattern, &prm);
    CHECK(r == 0, "filesend gave %d, error word 0x%04X", (int)r, (unsigned)tvk.geterrinf());
    CHECK(tvk.geterrinf() == 0, "error word 0x%04X", (unsigned)tvk.geterrinf());
    char name[256] = "";
    /* The directory search promises no order, so either file may have been the last one. */
    CHECK(tvk.getcomfname(name) == 0 && (strcmp(name, "A.BIN") == 0 || strcmp(name, "B.BIN") == 0),
          "current file name \"%s\"", name);
    dispatch_pending(); /* progress messages still queued after the call */

    /* Progress: posted to our window with the message number's low 16 bits,
     * done growing to the total, wParam = done * 100 / total. */
    CHECK(progress_count >= 6, "%d progress messages", progress_count);
    int monotonic = 1, formula = 1;
    for (int i = 0; i < progress_count && i < 64; ++i) {
        if (i > 0 && progress[i].done < progress[i - 1].done) monotonic = 0;
        /* Integer division cuts off the fraction: with a total of 5100, a done of 2500 gives 49. */
        if (progress[i].percent != (WPARAM)(progress[i].done * 100 / prm.total_bytes)) formula = 0;
    }
    CHECK(monotonic, "done never goes back");
    CHECK(formula, "percentages follow done");
    /* With more than 64 messages the last one was not stored, so the end points could not be
       checked. */
    if (progress_count > 0 && progress_count <= 64) {
        CHECK(progress[0].percent == 0 && progress[0].done == 0, "first message (%u, %ld)",
              (unsigned)progress[0].percent, (long)progress[0].done);
        CHECK(progress[progress_count - 1].percent == 100 &&
                  progress[progress_count - 1].done == prm.total_bytes,
              "last message (%u, %ld)", (unsigned)progress[progress_count - 1].percent,
              (long)progress[progress_count - 1].done);
    }

    /* The wire: one send request, per file a header and its blocks, then EOT. */
    static unsigned char got[16384];
    static wire_item items[64];
    const long n = peer_take(got, sizeof got, 1, 3000);
    const int count = parse_wire(got, n, items, 64);
    CHECK(count >= 1 && items[0].is_frame && items[0].len == 16 && items[0].msg[1] == 0x21,
          "send request first");
    if (count >= 1 && items[0].is_frame && items[0].len == 16) {
        CHECK(memcmp(items[0].msg + 2, "ACKME1", 6) == 0, "send request station");
        CHECK(items[0].msg[10] == 0 && items[0].msg[11] == 2, "announced file count");
        CHECK(be32(items[0].msg + 12) == (uint32_t)prm.total_bytes, "announced total");
    }
    int all_bcc = 1, seq_ok = 1, files = 0, eot_last = 0;
    static unsigned char body[2][6000];
    long body_len[2] = {0, 0};
    int last_marker_ok[2] = {0, 0};
    char names[2][12] = {"", ""};
    uint32_t header_len[2] = {0, 0};
    /* Stays -1 until the first file header, so a data block ahead of it is not stored. */
    int file = -1;
    for (int i = 0; i < count; ++i) {
        const wire_item *it = &items[i];
        if (!it->is_frame) {
            /* Set anew at each control sequence, so it ends as 1 only when the very last item is
               DLE EOT. */
            eot_last = it->control == 0x04 && i == count - 1;
            continue;
        }
        if (!it->bcc_ok) all_bcc = 0;
        /* Compared only when the item before was a frame too. The cast lets 255 be followed by 0. */
        if (i > 0 && items[i - 1].is_frame && it->msg[0] != (unsigned char)(items[i - 1].msg[0] + 1)) seq_ok = 0;
        /* A header is 17 bytes: number, 0x24, eleven characters of name and a four-byte length
           starting at 13. */
        if (it->msg[1] == 0x24 && it->len == 17 && files < 2) {
            file = files++;
            memcpy(names[file], it->msg + 2, 11);
            names[file][11] = 0;
            header_len[file] = be32(it->msg + 13);
            last_marker_ok[file] = 0;
        } else if (it->msg[1] == 0x25 && file >= 0 && it->len >= 3) {
            const long data = it->len - 3;
            /* The length grows even when the data no longer fits, so an oversized file fails the
               length check below before memcmp could read past the buffer. */
            if (body_len[file] + data <= (long)sizeof body[file]) memcpy(body[file] + body_len[file], it->msg + 3, (size_t)data);
            body_len[file] += data;
            /* Overwritten by each block, so what remains is the marker of the file's last one. */
            last_marker_ok[file] = it->msg[2] == 0xFF;
        }
    }
    /* `items` is static and starts zeroed, so with nothing parsed this fails instead of reading
       garbage. */
    CHECK(items[0].msg[0] == 32, "the transfer starts at sequence number 32 (%u)", items[0].msg[0]);
    CHECK(all_bcc, "every block check is right");
    CHECK(seq_ok, "sequence numbers follow each other");
    CHECK(files == 2, "%d file headers", files);
    CHECK(eot_last, "the transfer ends with DLE EOT");
    for (int f = 0; f < files; ++f) {
        /* Names travel as eight characters padded with spaces plus three of extension, without the
           dot. */
        const int is_a = strcmp(names[f], "A       BIN") == 0;
        const int is_b = strcmp(names[f], "B       BIN") == 0;
        CHECK(is_a || is_b, "header name field \"%s\"", names[f]);
        const unsigned char *want = is_a ? a_data : b_data;
        const long want_len = is_a ? (long)sizeof a_data : (long)sizeof b_data;
        CHECK(body_len[f] == want_len && memcmp(body[f], want, (size_t)want_len) == 0,
              "data of %s (%ld bytes)", names[f], body_len[f]);
        CHECK(header_len[f] == (uint32_t)want_len, "header of %s gives length %lu", names[f],
              (unsigned long)header_len[f]);
        CHECK(last_marker_ok[f], "last block of %s marked 0xFF", names[f]);
    }
    printf("  note: file send: %d progress messages, %d frames and controls on the line\n", progress_count, count);
    if (count < 1 || files != 2) dump("received", got, n < 64 ? n : 64);
    CHECK(tvk.close() == 0, "close");

    /* RemoveDirectoryA works only on an empty directory, so the files and SUB.BIN go first. */
    const char *const leftovers[] = {"A.BIN", "B.BIN", "C.TXT"};
    for (int i = 0; i < 3; ++i) {
        sprintf(path, "%s\\%s", dir, leftovers[i]);
        DeleteFileA(path);
    }
    sprintf(path, "%s\\SUB.BIN", dir);
    RemoveDirectoryA(path);
    RemoveDirectoryA(dir);
}

int main(int argc, char **argv) {
    /* Unbuffered output keeps the lines already printed if a call into the library crashes. */
    setvbuf(stdout, NULL, _IONBF, 0);
    if (argc < 2) {
        printf("usage: dll_test <peer log>\n");
        return 2;
    }
    peer_log = argv[1];
    HMODULE dll = LoadLibraryA("tarvik32.dll");
    CHECK(dll != NULL, "LoadLibraryA(tarvik32.dll): error %lu", (unsigned long)GetLastError());
    if (dll && load_exports(dll)) {
        test_open_close();
        test_id_table();
        test_disconnect_all();
        test_disconnect_one();
        HWND window = make_window();
        CHECK(window != NULL, "message window: error %lu", (unsigned long)GetLastError());
        if (window) {
            /* The order counts: test_control() checks the state before any transfer, which
               test_file_send() changes. */
            test_control(window);
            test_file_send(window);
            /* The window procedure calls into the DLL, so the window goes before the DLL is
               unloaded. */
            DestroyWindow(window);
        }
        CHECK(FreeLibrary(dll), "FreeLibrary");
    }
    printf("%d passed, %d failed\n", passed, failed);
    return failed == 0 ? 0 : 1;
}
