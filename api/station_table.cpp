// Exports: the station ID table.
#include "api/call.h"
#include "station/station.h"

namespace tvk::api {

int32_t idtbladd(line &ln, const char *id) {
    if (!all_present(id)) return RESULT_BAD_ARGUMENT;
    return id_table_add(ln, id);
}

int32_t idtblclr(line &ln) { return id_table_clear(ln); }

int32_t idtblgetid(line &ln, int32_t index, char *id_out) {
    // Only the buffer is checked here; index goes unchecked to id_table_get.
    if (!all_present(id_out)) return RESULT_BAD_ARGUMENT;
    return id_table_get(ln, index, id_out);
}

// The same count bounds the start position in polling; 0 means an empty table, for which polling
// returns RESULT_BAD_ARGUMENT.
int32_t idtblgetidno(line &ln) { return ln.station.count; }

}  // namespace tvk::api

extern "C" TVK_API(int32_t) tvk_idtbladd(const char *id) {
    tvk::line &ln = tvk::default_line();
    // The table belongs to the line, so this export cannot change it while a poll is working
    // through it.
    TVK_HOLD_LINE(ln);
    return tvk::api::idtbladd(ln, id);
}

extern "C" TVK_API(int32_t) tvk_idtblclr(void) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    return tvk::api::idtblclr(ln);
}

extern "C" TVK_API(int32_t) tvk_idtblgetid(int32_t index, char *id_out) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    return tvk::api::idtblgetid(ln, index, id_out);
}

extern "C" TVK_API(int32_t) tvk_idtblgetidno(void) {
    tvk::line &ln = tvk::default_line();
    // Even this plain read holds the line, so a caller may get RESULT_BUSY in place of a count.
    TVK_HOLD_LINE(ln);
    return tvk::api::idtblgetidno(ln);
}
