#include "tarvik32.h"
#include "tools/tarvik/commands.h"
#include "tools/tarvik/platform.h"
#include "tools/tarvik/stop.h"

namespace tvk::tool {

report run_disconnect(const options &o) {
    disconnect_result res;
    if (o.all) {
        int32_t r = tvk_disconnect(1, nullptr);
        pump_after_call();
        if (r != 0) return render(failure(r, "disconnect all", "disconnect", ""), res);
        res.shown = true;
        res.all = true;
        return render(outcome{}, res);
    }
    outcome out;
    res.shown = true;
    for (const std::string &id : o.stations) {
        tvk_discprm d{};
        id_to_raw(id, d.station_id);
        int32_t r = tvk_disconnect(0, &d);
        pump_after_call();
        if (r != 0 || stop_requested()) {
            out = failure(r, "disconnect " + id, "disconnect", "");
            break;
        }
        res.done.push_back(id);
    }
    return render(std::move(out), res);
}

}  // namespace tvk::tool
