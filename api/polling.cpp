// Exports: polling and the station-information records it leaves.
#include "api/call.h"
#include "station/station.h"

namespace tvk::api {

int32_t polling(line &ln, int32_t *position, int32_t max_answers) {
    // The position is read before it is checked; null becomes 0, which the range test below
    // refuses anyway.
    const int32_t start = position ? *position : 0;
    const int32_t station_count = ln.station.count;
    begin_exchange(ln);
    // Positions count from 1: with 16 stations in the table, 1 to 16 pass and 17 is refused. The
    // previous call's status is already cleared by then.
    if (!position || station_count <= 0 || start < 1 || start > STATION_MAX || start > station_count ||
        max_answers < 1 || max_answers > POLL_ANSWERS_MAX)
        return RESULT_BAD_ARGUMENT;
    if (!cinf_pool_present(ln)) return RESULT_FAILED;
    return end_exchange(ln, poll_round(ln, position, max_answers));
}

int32_t getcinffirst(line &ln, tvk_cinf *info_out) {
    // There is no begin_exchange: reading the records leaves the error word and file name of the
    // last exchange in place.
    if (!all_present(info_out)) return RESULT_BAD_ARGUMENT;
    return cinf_first(ln, info_out);
}

// Meant to follow getcinffirst: call it for as long as the result is 0.
int32_t getcinfnext(line &ln, tvk_cinf *info_out) {
    if (!all_present(info_out)) return RESULT_BAD_ARGUMENT;
    return cinf_next(ln, info_out);
}

}  // namespace tvk::api

extern "C" TVK_API(int32_t) tvk_polling(int32_t *position, int32_t max_answers) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    return tvk::api::polling(ln, position, max_answers);
}

extern "C" TVK_API(int32_t) tvk_getcinffirst(tvk_cinf *info_out) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    return tvk::api::getcinffirst(ln, info_out);
}

extern "C" TVK_API(int32_t) tvk_getcinfnext(tvk_cinf *info_out) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    return tvk::api::getcinfnext(ln, info_out);
}
