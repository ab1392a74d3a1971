// Exports: the station ID table.
#include "api/call.h"
#include "station/station.h"

using tvk::RESULT_BAD_ARGUMENT;

extern "C" TVK_API(int32_t) tvk_idtbladd(const char *id) {
    if (!tvk::api::all_present(id)) return RESULT_BAD_ARGUMENT;
    return tvk::id_table_add(id);
}

extern "C" TVK_API(int32_t) tvk_idtblclr(void) { return tvk::id_table_clear(); }

extern "C" TVK_API(int32_t) tvk_idtblgetid(int32_t index, char *id_out) {
    if (!tvk::api::all_present(id_out)) return RESULT_BAD_ARGUMENT;
    return tvk::id_table_get(index, id_out);
}

extern "C" TVK_API(int32_t) tvk_idtblgetidno(void) { return tvk::station_count; }
