/*
 * abi_dump: the binary interface of tarvik32.h as the C compiler sees it, one
 * item a line, for the tests of the .NET, Pascal and VBA bindings to compare
 * their own declarations with:
 *
 *   record tvk_cinf 28                      size of a record
 *   field tvk_cinf status 8 4 int32_t       offset, size and type of a field
 *   const TVK_ERR_PROTO 1024                value of a result code or error bit
 *   function tvk_open int32_t (int32_t, tvk_comprm *)
 *   callback tvk_msgproc void (uintptr_t, uint32_t, uint32_t, int32_t)
 *
 * Every line is checked against the header by the compiler: a field's type
 * with _Generic, a function's signature by assigning the export to a pointer
 * of the type printed (built with -Werror, so a mismatch does not compile).
 * That this list covers every record, field, constant and export of the
 * header is checked apart (test_abi_dump.py).
 */
#include <stddef.h>
#include <stdio.h>

#include "tarvik32.h"

#define RECORD(rec) printf("record %s %zu\n", #rec, sizeof(rec))

/* A scalar field, or an array of `count` elements. */
#define FIELD(rec, name, ctype)                                                                    \
    do {                                                                                           \
        _Static_assert(_Generic(&((rec *)0)->name, ctype *: 1, default: 0), #rec "." #name);      \
        printf("field %s %s %zu %zu %s\n", #rec, #name, offsetof(rec, name),                       \
               sizeof(((rec *)0)->name), #ctype);                                                  \
    } while (0)
#define ARRAY(rec, name, ctype, count)                                                             \
    do {                                                                                           \
        _Static_assert(_Generic(&((rec *)0)->name, ctype(*)[count]: 1, default: 0), #rec "." #name); \
        printf("field %s %s %zu %zu %s[%d]\n", #rec, #name, offsetof(rec, name),                   \
               sizeof(((rec *)0)->name), #ctype, count);                                           \
    } while (0)

#define CONST(name) printf("const %s %ld\n", #name, (long)(name))

#define FUNCTION(name, ret, params)                                                                \
    do {                                                                                           \
        ret(TVK_CALL * const check) params = name;                                                 \
        (void)check;                                                                               \
        printf("function %s %s %s\n", #name, #ret, #params);                                       \
    } while (0)

/* A function pointer type: a value of it must fit a pointer of the type printed. */
#define CALLBACK(name, ret, params)                                                                \
    do {                                                                                           \
        const name value = 0;                                                                      \
        ret (*const check) params = value;                                                         \
        (void)check;                                                                               \
        printf("callback %s %s %s\n", #name, #ret, #params);                                       \
    } while (0)

int main(void) {
    RECORD(tvk_comprm);
    FIELD(tvk_comprm, baud_index, int32_t);
    FIELD(tvk_comprm, data_bits_index, int32_t);
    FIELD(tvk_comprm, parity, int32_t);
    FIELD(tvk_comprm, stop_bits, int32_t);
    FIELD(tvk_comprm, poll_timeout, int32_t);
    FIELD(tvk_comprm, reply_timeout, int32_t);
    FIELD(tvk_comprm, retry_limit, int32_t);
    FIELD(tvk_comprm, reserved1, int32_t);
    FIELD(tvk_comprm, reserved2, int32_t);

    RECORD(tvk_cinf);
    ARRAY(tvk_cinf, station_id, uint8_t, 6);
    ARRAY(tvk_cinf, pad, uint8_t, 2);
    FIELD(tvk_cinf, status, int32_t);
    FIELD(tvk_cinf, file_count, int32_t);
    FIELD(tvk_cinf, total_bytes, int32_t);
    FIELD(tvk_cinf, reply_form, int32_t);
    FIELD(tvk_cinf, kind, int32_t);

    RECORD(tvk_discprm);
    ARRAY(tvk_discprm, station_id, uint8_t, 6);

    RECORD(tvk_rcvprm);
    ARRAY(tvk_rcvprm, station_id, uint8_t, 6);
    ARRAY(tvk_rcvprm, pad, uint8_t, 2);
    FIELD(tvk_rcvprm, reserved8, int32_t);
    FIELD(tvk_rcvprm, file_count, int32_t);
    FIELD(tvk_rcvprm, total_bytes, int32_t);

    RECORD(tvk_sndprm);
    ARRAY(tvk_sndprm, station_id, uint8_t, 6);
    ARRAY(tvk_sndprm, pad, uint8_t, 2);
    FIELD(tvk_sndprm, reserved8, int32_t);
    FIELD(tvk_sndprm, file_count, int32_t);
    FIELD(tvk_sndprm, total_bytes, int32_t);
    FIELD(tvk_sndprm, reserved20, int32_t);
    FIELD(tvk_sndprm, kind, int32_t);

    CONST(TVK_OK);
    CONST(TVK_FAILED);
    CONST(TVK_NO_RECORD);
    CONST(TVK_STOPPED);
    CONST(TVK_BAD_ARGUMENT);
    CONST(TVK_BUSY);
    CONST(TVK_IO_NOT_OPEN);
    CONST(TVK_IO_FAILED);
    CONST(TVK_IO_RESULT_FAILED);
    CONST(TVK_IO_WRITE_TIMEOUT);
    CONST(TVK_ERR_NORESP);
    CONST(TVK_ERR_LINEGONE);
    CONST(TVK_ERR_PROTO);
    CONST(TVK_ERR_PEEREOT);
    CONST(TVK_ERR_FOPEN);
    CONST(TVK_ERR_FREAD);
    CONST(TVK_ERR_PEERABORT);

    FUNCTION(tvk_open, int32_t, (int32_t, tvk_comprm *));
    FUNCTION(tvk_close, int32_t, (void));
    FUNCTION(tvk_idtbladd, int32_t, (const char *));
    FUNCTION(tvk_idtblclr, int32_t, (void));
    FUNCTION(tvk_idtblgetid, int32_t, (int32_t, char *));
    FUNCTION(tvk_idtblgetidno, int32_t, (void));
    FUNCTION(tvk_polling, int32_t, (int32_t *, int32_t));
    FUNCTION(tvk_getcinffirst, int32_t, (tvk_cinf *));
    FUNCTION(tvk_getcinfnext, int32_t, (tvk_cinf *));
    FUNCTION(tvk_disconnect, int32_t, (int32_t, const tvk_discprm *));
    FUNCTION(tvk_filerecv, int32_t, (const char *, const tvk_rcvprm *));
    FUNCTION(tvk_filesend, int32_t, (const char *, const tvk_sndprm *));
    FUNCTION(tvk_sethwnd, int32_t, (uintptr_t, uint32_t));
    FUNCTION(tvk_stopreq, int32_t, (void));
    FUNCTION(tvk_geterrinf, int32_t, (void));
    FUNCTION(tvk_getcomfname, int32_t, (char *));
#if !defined(_WIN32)
    FUNCTION(tvk_setportdev, int32_t, (int32_t, const char *));
    FUNCTION(tvk_setmsgproc, int32_t, (tvk_msgproc));
    FUNCTION(tvk_pumpmsgs, int32_t, (void));
    CALLBACK(tvk_msgproc, void, (uintptr_t, uint32_t, uint32_t, int32_t));
#endif
    return 0;
}
