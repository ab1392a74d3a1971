// The run loop of every exchange: one event from the receiver, then the
// handler of the current state for it, until a handler ends the run.
#include "link/state_table.h"

namespace tvk {

uint8_t link_state = ST_IDLE;
uint8_t run_status = RUN_OK;
uint8_t retry_count = 0;
uint8_t repeat_pending = 0;

void run_exchange() {
    while (run_status == RUN_BUSY) {
        // No row for the state, or no column for the event: the run cannot
        // go on.
        if (link_state >= ST_COUNT) {
            link_state = ST_IDLE;
            run_status = RUN_FAILED;
            return;
        }
        const uint8_t event = receive_event();
        if (event >= EV_COUNT) {
            link_state = ST_IDLE;
            run_status = RUN_FAILED;
            return;
        }
        state_table[link_state][event]();
    }
}

}  // namespace tvk
