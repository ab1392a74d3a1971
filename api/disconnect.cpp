// Export: disconnecting one station or all of them. A stop request does not
// change its result.
#include "api/call.h"
#include "station/station.h"

extern "C" TVK_API(int32_t) tvk_disconnect(int32_t mode, const tvk_discprm *target) {
    using namespace tvk;
    api::begin_exchange();
    if (mode < 0 || mode > 1) return RESULT_BAD_ARGUMENT;
    if (mode == 0 && !api::all_present(target)) return RESULT_BAD_ARGUMENT;
    return api::end_exchange(disconnect_stations(mode, mode == 0 ? target->station_id : nullptr),
                             api::stop_rule::left_alone);
}
