// The run loop of every exchange: one event from the receiver, then the
// handler of the current state for it, until a handler ends the run.
#include "control/control.h"
#include "link/run.h"
#include "link/state_table.h"
#include "port/port.h"

namespace tvk {

link_record the_link{};

void link_reset() { the_link = link_record{}; }

void fail_run() {
    link_state = ST_IDLE;
    run_status = RUN_FAILED;
}

void start_run(uint8_t state) {
    link_state = state;
    run_status = RUN_BUSY;
    retry_count = 0;
    repeat_pending = 0;
    the_link.repeats = 0;
}

namespace {
bool outside_table(uint8_t event) { return link_state >= ST_COUNT || event >= EV_COUNT; }

// No row or column for the run: it cannot go on, and nothing is awaited. A
// run that starts outside the protocol's order says so in the error word.
void fail_outside_table() {
    fail_run();
    set_error(ERR_PROTO);
}
}  // namespace

void dispatch_event(uint8_t event) {
    if (outside_table(event)) {
        fail_outside_table();
        return;
    }
    state_table[link_state][event]();
}

bool open_exchange(int32_t (*send)()) {
    // Nothing that waits now answers this exchange: a late answer to an
    // earlier call (after its timeout or a stop) would be taken for this one.
    port_purge(false, true);
    ++the_link.exchanges_opened;
    return send_opening(send);
}

bool send_opening(int32_t (*send)()) {
    begin_transmission();
    if (send() == 0) return true;
    retry_count = 0;
    fail_run();
    return false;
}

void run_exchange() {
    while (run_status == RUN_BUSY) {
        if (link_state >= ST_COUNT) {
            fail_outside_table();
            return;
        }
        const uint8_t event = receive_event();
        // A line that is gone ends the exchange at once, whatever its state:
        // nothing more can be sent or received on it.
        if (port_line_gone()) {
            set_error(ERR_LINEGONE);
            fail_run();
            return;
        }
        dispatch_event(event);
    }
}

}  // namespace tvk
