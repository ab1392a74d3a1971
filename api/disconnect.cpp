// Export: disconnecting one station or all of them. A stop request does not
// change its result.
#include "api/call.h"
#include "station/station.h"

namespace tvk::api {

int32_t disconnect(line &ln, int32_t mode, const tvk_discprm *target) {
    begin_exchange(ln);
    if (mode < 0 || mode > 1) return RESULT_BAD_ARGUMENT;
    if (mode == 0 && !all_present(target)) return RESULT_BAD_ARGUMENT;
    return end_exchange(ln, disconnect_stations(ln, mode, mode == 0 ? target->station_id : nullptr),
                        stop_rule::left_alone);
}

}  // namespace tvk::api

extern "C" TVK_API(int32_t) tvk_disconnect(int32_t mode, const tvk_discprm *target) {
    tvk::line &ln = tvk::default_line();
    TVK_HOLD_LINE(ln);
    return tvk::api::disconnect(ln, mode, target);
}
