/*
 * DEVELOPMENT SCAFFOLDING, to be deleted when the library's own handle API
 * lands: a copy of the agreed contract of tarvik32_line.h, so that the
 * collector builds before the library has it. See dev_shim/line_shim.cpp.
 */
#ifndef TARVIK32_LINE_H
#define TARVIK32_LINE_H

#include "tarvik32.h"

#ifdef __cplusplus
extern "C" {
#endif

typedef struct tvk_line tvk_line;

TVK_API(tvk_line *) tvk_line_new(void);
TVK_API(void) tvk_line_free(tvk_line *line);

TVK_API(int32_t) tvk_line_open(tvk_line *line, const char *device, tvk_comprm *settings);
TVK_API(int32_t) tvk_line_close(tvk_line *line);

TVK_API(int32_t) tvk_line_idtbladd(tvk_line *line, const char *id);
TVK_API(int32_t) tvk_line_idtblclr(tvk_line *line);
TVK_API(int32_t) tvk_line_idtblgetid(tvk_line *line, int32_t index, char *id_out);
TVK_API(int32_t) tvk_line_idtblgetidno(tvk_line *line);

TVK_API(int32_t) tvk_line_polling(tvk_line *line, int32_t *position, int32_t max_answers);
TVK_API(int32_t) tvk_line_getcinffirst(tvk_line *line, tvk_cinf *info_out);
TVK_API(int32_t) tvk_line_getcinfnext(tvk_line *line, tvk_cinf *info_out);

TVK_API(int32_t) tvk_line_disconnect(tvk_line *line, int32_t mode, const tvk_discprm *target);

TVK_API(int32_t) tvk_line_filerecv(tvk_line *line, const char *directory, const tvk_rcvprm *rcvprm);
TVK_API(int32_t) tvk_line_filesend(tvk_line *line, const char *pattern, const tvk_sndprm *sndprm);

typedef void (*tvk_progress_proc)(void *user, uint32_t percent, int32_t bytes_done);
TVK_API(int32_t) tvk_line_setprogress(tvk_line *line, tvk_progress_proc proc, void *user);

TVK_API(int32_t) tvk_line_stopreq(tvk_line *line);
TVK_API(int32_t) tvk_line_geterrinf(tvk_line *line);
TVK_API(int32_t) tvk_line_getcomfname(tvk_line *line, char *name_out);

#ifdef __cplusplus
}
#endif

#endif
