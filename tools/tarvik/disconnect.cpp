/*
 * Sends disconnects either to all stations in one call or to each named station in turn, and
 * renders the outcome as a report. In a round, failures are collected while it goes on, and the
 * first one supplies the exit code and message unless a stop or a multi-station summary replaces
 * them.
 */
#include "tarvik32.h"
#include "tools/common/usage.h"
#include "tools/tarvik/commands.h"
#include "tools/tarvik/platform.h"
#include "tools/tarvik/stop.h"

namespace tvk::tool {

report run_disconnect(const options &o) {
    disconnect_result res;
    if (o.all) {
        int32_t r = tvk_disconnect(1, nullptr);
        pump_after_call();
        // Here res.shown is still false, unlike in a round by name, where the per-station results
        // are shown even after failures.
        if (r != 0) return render(failure(r, "disconnect all", "disconnect", ""), res);
        res.shown = true;
        res.all = true;
        return render(outcome{}, res);
    }
    // Every station named gets its disconnect, whatever became of the one
    // before; only a stop ends the round.
    res.shown = true;
    std::vector<std::string> failed;
    outcome first_failure;
    for (const std::string &id : o.stations) {
        disconnect_outcome s;
        s.id = id;
        if (stop_requested()) {
            // After a stop the remaining stations are still listed, with tried left unset.
            res.stations.push_back(s);
            continue;
        }
        tvk_discprm d{};
        id_to_raw(id, d.station_id);
        s.tried = true;
        s.result = tvk_disconnect(0, &d);
        pump_after_call();
        // A stop that came during the call keeps the station from counting as disconnected, even
        // with a result of 0.
        if (s.result == 0 && !stop_requested()) {
            s.disconnected = true;
        } else {
            outcome f = failure(s.result, "disconnect " + id, "disconnect", "");
            s.error_word = f.error_word;
            s.causes = f.causes;
            if (failed.empty()) first_failure = f;
            failed.push_back(id);
        }
        res.stations.push_back(s);
    }
    if (failed.empty() && !stop_requested()) return render(outcome{}, res);
    outcome out = first_failure;
    if (stop_requested()) {
        out.exit_code = EXIT_STOPPED;
        out.message = "disconnect: stopped";
    } else if (o.stations.size() > 1) {
        // With three stations of which A and B failed: "disconnect: 2 of 3 stations not
        // disconnected (A, B)".
        out.message = format("disconnect: %zu of %zu stations not disconnected (%s)", failed.size(),
                             o.stations.size(), join(failed, ", ").c_str());
    }
    return render(std::move(out), res);
}

}  // namespace tvk::tool
