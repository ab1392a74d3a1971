// Disconnect: one station (a 0xF2 message, acknowledged through the state
// machine) or all stations (DLE EOT to free the line, then 0xF2 to the
// broadcast ID, unanswered). The driver's queues are emptied afterwards.
#include <cstring>

#include "control/control.h"
#include "line.h"
#include "link/link.h"
#include "port/port.h"
#include "station/station.h"

namespace tvk {

namespace {
constexpr uint8_t MSG_DISCONNECT = 0xF2;
constexpr uint16_t DISC_LENGTH = 10;
constexpr uint8_t BROADCAST_ID[STATION_ID_LEN] = {'*', '*', '*', '*', '*', '*'};

struct disc_request {
    uint8_t station_id[STATION_ID_LEN];
    int32_t mode;
    uint8_t disc_param1;
    uint8_t disc_param2;
};

result disc_exchange(line &ln, const disc_request &request) {
    pump_line_messages(ln);
    restart_sequence(ln);  // the disconnect frame always carries 32
    if (ln.link.link_state() != ST_IDLE) {
        // The link is held by an exchange that has not ended (a send transfer
        // left open, a poll the station left unfinished): a failure of the
        // protocol's order, told as one.
        set_error(ln, ERR_PROTO);
        return RESULT_FAILED;
    }

    if (request.mode == 1) {
        // DLE EOT first frees the line of whatever exchange a station is in.
        if (!open_exchange(ln, [](line &l) { return send_control(l, EOT); })) return RESULT_FAILED;
    }

    uint8_t *message = current_slot(ln);
    message[0] = next_seq(ln);
    message[1] = MSG_DISCONNECT;
    std::memcpy(message + 2, request.station_id, STATION_ID_LEN);
    message[8] = request.disc_param1;
    message[9] = request.disc_param2;
    set_current_length(ln, DISC_LENGTH);

    if (!(request.mode == 1 ? send_opening(ln, send_frame) : open_exchange(ln, send_frame))) return RESULT_FAILED;
    if (request.mode == 1) {
        // A broadcast is not answered, but a line that is gone fails it as
        // it fails every other call: one look at the line, without waiting,
        // sees a hang-up or a reset the writes have not yet met.
        port_wait_input(ln, 0);
        if (port_line_gone(ln)) {
            set_error(ln, ERR_LINEGONE);
            return RESULT_FAILED;
        }
        return RESULT_OK;
    }

    start_run(ln, ST_DISC);
    run_exchange(ln);
    return ln.link.run_status() == RUN_OK ? RESULT_OK : RESULT_FAILED;
}
}  // namespace

result disconnect_stations(line &ln, int32_t mode, const uint8_t *station_id) {
    disc_request request{};
    std::memcpy(request.station_id, mode == 0 ? station_id : BROADCAST_ID, STATION_ID_LEN);
    request.mode = mode;
    request.disc_param1 = 0;
    request.disc_param2 = 0;

    const result outcome = disc_exchange(ln, request);
    // Whatever the result: a late answer, or answers to the broadcast, are
    // dropped. Output first, then input.
    if (port_get(ln)) {
        port_purge(ln, true, false);
        port_purge(ln, false, true);
    }
    return outcome;
}

}  // namespace tvk
