/*
 * tarvik32: lines as objects of their own, for programs that serve several
 * lines at once (Linux shared and static library; the DLL keeps its sixteen
 * exports).
 *
 * A tvk_line is one line with everything the library keeps for it: its port,
 * station ID table, station-information records, transfers, error word,
 * stop flag and progress callback. Every function mirrors the export of the
 * same name in tarvik32.h, with the line first, and returns the same
 * results, error words and argument checks; a null line is
 * TVK_BAD_ARGUMENT (-15).
 *
 * Threads: each line may be driven from its own thread, all lines at once.
 * The calls on one line are not reentrant and must not overlap (one thread
 * at a time per line), except tvk_line_stopreq, tvk_line_geterrinf and
 * tvk_line_getcomfname, which may come from any thread.
 */
#ifndef TARVIK32_LINE_H
#define TARVIK32_LINE_H

#include "tarvik32.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tvk_line tvk_line;

/* A new line: closed, empty station table, its own record pool (allocated
 * here, never per call), its own error word, stop flag and progress
 * callback. NULL when memory cannot be had. */
TVK_API(tvk_line *) tvk_line_new(void);
/* Closes the line's port if it is open, then frees everything the line
 * holds. NULL: no-op. */
TVK_API(void) tvk_line_free(tvk_line *line);

/* device: a serial device path ("/dev/ttyUSB0"), "tcp://host:port" or
 * "rfc2217://host:port". settings: as tvk_open. A device name of 256 bytes
 * or more, or NULL: -15. */
TVK_API(int32_t) tvk_line_open(tvk_line *line, const char *device, tvk_comprm *settings);
TVK_API(int32_t) tvk_line_close(tvk_line *line);

TVK_API(int32_t) tvk_line_idtbladd(tvk_line *line, const char *id);
TVK_API(int32_t) tvk_line_idtblclr(tvk_line *line);
TVK_API(int32_t) tvk_line_idtblgetid(tvk_line *line, int32_t index, char *id_out /* at least 7 bytes */);
TVK_API(int32_t) tvk_line_idtblgetidno(tvk_line *line);

TVK_API(int32_t) tvk_line_polling(tvk_line *line, int32_t *position, int32_t max_answers);
TVK_API(int32_t) tvk_line_getcinffirst(tvk_line *line, tvk_cinf *info_out);
TVK_API(int32_t) tvk_line_getcinfnext(tvk_line *line, tvk_cinf *info_out);

TVK_API(int32_t) tvk_line_disconnect(tvk_line *line, int32_t mode, const tvk_discprm *target);

TVK_API(int32_t) tvk_line_filerecv(tvk_line *line, const char *directory, const tvk_rcvprm *rcvprm);
TVK_API(int32_t) tvk_line_filesend(tvk_line *line, const char *pattern, const tvk_sndprm *sndprm);

/* Progress of file transfers: called on the thread that runs the call, at
 * the points where the default line pumps its messages (per file and per
 * block), with the same two numbers a progress message carries (percent =
 * wParam, bytes_done = lParam). Whatever is still pending when a call ends
 * is delivered before it returns. The callback may call tvk_line_stopreq,
 * tvk_line_geterrinf and tvk_line_getcomfname on its line. NULL proc: no
 * progress. */
typedef void (*tvk_progress_proc)(void *user, uint32_t percent, int32_t bytes_done);
TVK_API(int32_t) tvk_line_setprogress(tvk_line *line, tvk_progress_proc proc, void *user);

/* May be called from any thread, at any time, while a call runs on this
 * line or not (the same rule as tvk_stopreq: a stop made while idle is seen
 * by the next exchange call). */
TVK_API(int32_t) tvk_line_stopreq(tvk_line *line);
TVK_API(int32_t) tvk_line_geterrinf(tvk_line *line);
TVK_API(int32_t) tvk_line_getcomfname(tvk_line *line, char *name_out /* 256 bytes */);

#ifdef __cplusplus
}
#endif

#endif /* TARVIK32_LINE_H */
