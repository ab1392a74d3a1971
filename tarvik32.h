/*
 * tarvik32: host side of the addressed multi-station serial line.
 *
 * One COM port, up to 128 stations addressed by 6-character IDs, a DLE-framed
 * block protocol with sequence numbers, retries and timeouts. Every call is
 * synchronous and runs on the caller's thread.
 *
 * Plain C; usable from C and C++. All records are little-endian with natural
 * alignment and fixed-width fields.
 */
#ifndef TARVIK32_H
#define TARVIK32_H

#include <stdint.h>

#include "tarvik32_version.h" /* TVK_VERSION_MAJOR, _MINOR, _PATCH, _STRING */

#if defined(_WIN32)
#define TVK_CALL __stdcall
#else
#define TVK_CALL
#endif

#ifndef TVK_EXPORT
#if defined(_WIN32)
#define TVK_EXPORT
#else
#define TVK_EXPORT __attribute__((visibility("default")))
#endif
#endif

#define TVK_API(type) TVK_EXPORT type TVK_CALL

#ifdef __cplusplus
extern "C" {
#endif

/* ---- Result codes ------------------------------------------------------ */
#define TVK_OK               0
#define TVK_FAILED          (-1)   /* general failure; details in the error word */
#define TVK_NO_RECORD       (-3)   /* no (further) station-information record */
#define TVK_STOPPED         (-11)  /* a stop was requested during the call */
#define TVK_BAD_ARGUMENT    (-15)  /* argument out of range, or a null pointer */
#define TVK_BUSY            (-16)  /* another call runs on this line (another thread, or a callback inside the call) */
#define TVK_IO_NOT_OPEN     (-5002)
#define TVK_IO_FAILED       (-5005) /* tvk_open: the I/O event cannot be created */
#define TVK_IO_RESULT_FAILED (-5006)
#define TVK_IO_WRITE_TIMEOUT (-5010)

/* ---- Error information word bits (tvk_geterrinf) ----------------------- */
#define TVK_ERR_NORESP    0x0100u  /* the station stopped answering */
#define TVK_ERR_LINEGONE  0x0200u  /* the line is gone (device closed or hung up, network connection dropped) */
#define TVK_ERR_PROTO     0x0400u  /* protocol error: retries used up, bad sequence, unexpected event */
#define TVK_ERR_PEEREOT   0x0800u  /* the station ended the exchange with DLE EOT */
#define TVK_ERR_FOPEN     0x1000u  /* a local file could not be created or opened */
#define TVK_ERR_FREAD     0x2000u  /* the file being sent could not be read or converted */
#define TVK_ERR_PEERABORT 0x4000u  /* the station abandoned a file it was sending */
/* TVK_ERR_FOPEN | TVK_ERR_FREAD together: a received block could not be written. */

/* ---- Records ----------------------------------------------------------- */

/* Line settings, second argument of tvk_open. reserved1/reserved2 above 16
 * are rewritten to 0 when the other fields are valid. */
typedef struct tvk_comprm {
    int32_t baud_index;      /* 0..4: 1200, 2400, 4800, 9600, 19200 bit/s */
    int32_t data_bits_index; /* 0: 8 data bits, 1: 7 data bits */
    int32_t parity;          /* 0 none, 1 odd, 2 even */
    int32_t stop_bits;       /* 1 or 2 */
    int32_t poll_timeout;    /* 30..300 ms */
    int32_t reply_timeout;   /* 500..10000 ms; the receive deadline is twice this */
    int32_t retry_limit;     /* 0..99 */
    int32_t reserved1;
    int32_t reserved2;
} tvk_comprm;

/* Station-information record, one per station that answered a poll. */
typedef struct tvk_cinf {
    uint8_t station_id[6];
    uint8_t pad[2];
    int32_t status;
    int32_t file_count;   /* files the station holds (0x21 reply), sign-extended 16 bits */
    int32_t total_bytes;  /* their total size (0x21 reply) */
    int32_t reply_form;   /* 0: 0x21 reply; 1 or 255: 0x22 reply */
    int32_t kind;
} tvk_cinf;

/* Disconnect target (mode 0). */
typedef struct tvk_discprm {
    uint8_t station_id[6];
} tvk_discprm;

/* Receive descriptor; a tvk_cinf of the station may be passed as it is. */
typedef struct tvk_rcvprm {
    uint8_t station_id[6];
    uint8_t pad[2];
    int32_t reserved8;
    int32_t file_count;   /* files to receive */
    int32_t total_bytes;  /* 100 % mark of the progress messages; 0 or -1: none */
} tvk_rcvprm;

/* Send descriptor; a tvk_cinf of the station may be passed as it is. */
typedef struct tvk_sndprm {
    uint8_t station_id[6];
    uint8_t pad[2];
    int32_t reserved8;
    int32_t file_count;   /* files to hand over, announced in the send request */
    int32_t total_bytes;  /* announced; 100 % mark of the progress messages; 0 or -1: none */
    int32_t reserved20;
    int32_t kind;         /* 15: files with the extension "MAP" are not sent */
} tvk_sndprm;

#if defined(__cplusplus)
#define TVK_STATIC_ASSERT static_assert
#else
#define TVK_STATIC_ASSERT _Static_assert
#endif
TVK_STATIC_ASSERT(sizeof(tvk_comprm) == 36, "tvk_comprm is 36 bytes");
TVK_STATIC_ASSERT(sizeof(tvk_cinf) == 28, "tvk_cinf is 28 bytes");
TVK_STATIC_ASSERT(sizeof(tvk_discprm) == 6, "tvk_discprm is 6 bytes");
TVK_STATIC_ASSERT(sizeof(tvk_rcvprm) == 20, "tvk_rcvprm is 20 bytes");
TVK_STATIC_ASSERT(sizeof(tvk_sndprm) == 28, "tvk_sndprm is 28 bytes");

/* ---- Port -------------------------------------------------------------- */
/* port_index 0..3 opens "com1".."com4". */
TVK_API(int32_t) tvk_open(int32_t port_index, tvk_comprm *settings);
TVK_API(int32_t) tvk_close(void);

/* ---- Station ID table -------------------------------------------------- */
TVK_API(int32_t) tvk_idtbladd(const char *id);
TVK_API(int32_t) tvk_idtblclr(void);
TVK_API(int32_t) tvk_idtblgetid(int32_t index, char *id_out /* at least 7 bytes */);
TVK_API(int32_t) tvk_idtblgetidno(void);

/* ---- Polling ----------------------------------------------------------- */
TVK_API(int32_t) tvk_polling(int32_t *position, int32_t max_answers);
TVK_API(int32_t) tvk_getcinffirst(tvk_cinf *info_out);
TVK_API(int32_t) tvk_getcinfnext(tvk_cinf *info_out);

/* ---- Disconnect: mode 0 one station, mode 1 all stations ---------------- */
TVK_API(int32_t) tvk_disconnect(int32_t mode, const tvk_discprm *target);

/* ---- File transfer ----------------------------------------------------- */
TVK_API(int32_t) tvk_filerecv(const char *directory, const tvk_rcvprm *rcvprm);
TVK_API(int32_t) tvk_filesend(const char *pattern, const tvk_sndprm *sndprm);

/* ---- Control, status and progress -------------------------------------- */
/* Progress messages go to `window` as message `message` (low 16 bits kept):
 * wParam = percentage, lParam = bytes done. */
TVK_API(int32_t) tvk_sethwnd(uintptr_t window, uint32_t message);
TVK_API(int32_t) tvk_stopreq(void);
TVK_API(int32_t) tvk_geterrinf(void);
TVK_API(int32_t) tvk_getcomfname(char *name_out /* 256 bytes */);

#if !defined(_WIN32)
/* ---- POSIX stand-ins for what Windows provides -------------------------- */
/* The device that "com1".."com4" (index 0..3) opens; default /dev/ttyS0..3. */
TVK_API(int32_t) tvk_setportdev(int32_t port_index, const char *device_path);

/* Plays the window procedure: receives the posted progress messages, on the
 * caller's thread, at the points where the Win32 build dispatches messages. */
typedef void (*tvk_msgproc)(uintptr_t window, uint32_t message, uint32_t wparam, int32_t lparam);
TVK_API(int32_t) tvk_setmsgproc(tvk_msgproc proc);
/* Delivers what is still queued; returns how many messages it delivered. */
TVK_API(int32_t) tvk_pumpmsgs(void);
#endif

#ifdef __cplusplus
}
#endif

#endif /* TARVIK32_H */
