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
    if (!all_present(id_out)) return RESULT_BAD_ARGUMENT;
    return id_table_get(ln, index, id_out);
}

int32_t idtblgetidno(line &ln) { return ln.station.count; }

}  // namespace tvk::api

extern "C" TVK_API(int32_t) tvk_idtbladd(const char *id) { return tvk::api::idtbladd(tvk::default_line(), id); }

extern "C" TVK_API(int32_t) tvk_idtblclr(void) { return tvk::api::idtblclr(tvk::default_line()); }

extern "C" TVK_API(int32_t) tvk_idtblgetid(int32_t index, char *id_out) {
    return tvk::api::idtblgetid(tvk::default_line(), index, id_out);
}

extern "C" TVK_API(int32_t) tvk_idtblgetidno(void) { return tvk::api::idtblgetidno(tvk::default_line()); }
