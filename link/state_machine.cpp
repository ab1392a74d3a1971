// The run loop of every exchange: one event from the receiver, then the
// handler of the current state for it, until a handler ends the run.
#include "control/control.h"
#include "link/link_core.h"
#include "link/run.h"
#include "link/state_table.h"
#include "port/port.h"

namespace tvk {

void link_reset(line &ln) { link_core::of(ln) = link_fields{}; }

void use_transfer_steps(line &ln, const transfer_steps *steps) { link_core::steps(ln) = steps; }

void end_run(line &ln, uint8_t status, uint8_t next_state) {
    link_fields &lk = link_core::of(ln);
    lk.link_state = next_state;
    lk.run_status = status;
}

void fail_run(line &ln) { end_run(ln, RUN_FAILED, ST_IDLE); }

void enter_state(line &ln, uint8_t state) { link_core::of(ln).link_state = state; }

void resume_run(line &ln) { link_core::of(ln).run_status = RUN_BUSY; }

void clear_repeat(line &ln) { link_core::of(ln).repeat_pending = 0; }

void reset_retries(line &ln) { link_core::of(ln).retry_count = 0; }

void start_run(line &ln, uint8_t state) {
    link_fields &lk = link_core::of(ln);
    lk.link_state = state;
    lk.run_status = RUN_BUSY;
    lk.retry_count = 0;
    lk.repeat_pending = 0;
    lk.repeats = 0;
}

namespace {
bool outside_table(const line &ln, uint8_t event) { return ln.link.link_state() >= ST_COUNT || event >= EV_COUNT; }

// No row or column for the run: it cannot go on, and nothing is awaited. A
// run that starts outside the protocol's order says so in the error word.
void fail_outside_table(line &ln) {
    fail_run(ln);
    set_error(ln, ERR_PROTO);
}
}  // namespace

void dispatch_event(line &ln, uint8_t event) {
    if (outside_table(ln, event)) {
        fail_outside_table(ln);
        return;
    }
    state_table[ln.link.link_state()][event](ln);
}

bool open_exchange(line &ln, send_fn send) {
    // Nothing that waits now answers this exchange: a late answer to an
    // earlier call (after its timeout or a stop) would be taken for this one.
    port_purge(ln, false, true);
    ++link_core::of(ln).exchanges_opened;
    return send_opening(ln, send);
}

bool send_opening(line &ln, send_fn send) {
    begin_transmission(ln);
    if (send(ln) == RESULT_OK) return true;
    reset_retries(ln);
    fail_run(ln);
    return false;
}

void run_exchange(line &ln) {
    while (ln.link.run_status() == RUN_BUSY) {
        if (ln.link.link_state() >= ST_COUNT) {
            fail_outside_table(ln);
            return;
        }
        const uint8_t event = receive_event(ln);
        // A line that is gone ends the exchange at once, whatever its state:
        // nothing more can be sent or received on it.
        if (port_line_gone(ln)) {
            set_error(ln, ERR_LINEGONE);
            fail_run(ln);
            return;
        }
        dispatch_event(ln, event);
    }
}

}  // namespace tvk
