// Exports: polling and the station-information records it leaves.
#include "api/call.h"
#include "station/station.h"

extern "C" TVK_API(int32_t) tvk_polling(int32_t *position, int32_t max_answers) {
    using namespace tvk;
    const int32_t start = position ? *position : 0;
    api::begin_exchange();
    if (!position || station_count <= 0 || start < 1 || start > STATION_MAX ||
        start > station_count || max_answers < 1 || max_answers > 16)
        return RESULT_BAD_ARGUMENT;
    if (!cinf_pool_present()) return RESULT_FAILED;
    return api::end_exchange(poll_round(position, max_answers));
}

extern "C" TVK_API(int32_t) tvk_getcinffirst(tvk_cinf *info_out) {
    if (!tvk::api::all_present(info_out)) return tvk::RESULT_BAD_ARGUMENT;
    return tvk::cinf_first(info_out);
}

extern "C" TVK_API(int32_t) tvk_getcinfnext(tvk_cinf *info_out) {
    if (!tvk::api::all_present(info_out)) return tvk::RESULT_BAD_ARGUMENT;
    return tvk::cinf_next(info_out);
}
