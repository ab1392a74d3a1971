// The library's load and unload steps, run by the platform's load entry: the
// default line at its load values and its record pool of station-information
// records made; unloading frees the pool and leaves a port that is still
// open alone.
#include "control/control.h"
#include "line.h"
#include "link/link.h"
#include "platform/services.h"
#include "port/port.h"
#include "station/station.h"
#include "transfer/records.h"
#include "transfer/transfer_handlers.h"

namespace tvk {

namespace {
// Static storage, ready before any load entry runs (a static Windows test
// program runs none), its link given the file transfer's steps.
constinit line the_default_line{.link = link_part(&TRANSFER_ANSWERS)};
// Whoever reaches the default line takes the load entry in with it (a
// program linked against the static library).
[[gnu::used]] const int *const load_entry = &load_entry_present;
}  // namespace

line &default_line() { return the_default_line; }

void line_init(line &ln) {
    ln.clock = line_clock{};
    port_reset(ln);
    control_reset(ln);
    link_reset(ln);
    station_reset(ln);
    transfer_reset(ln);
    use_transfer_steps(ln, &transfer_answers());
}

void library_load() {
    line_init(the_default_line);
    cinf_pool_create(the_default_line);  // a failure leaves polling refusing with -1; the load succeeds
}

void library_unload() {
    cinf_pool_release(the_default_line);
    port_release(the_default_line);
}

}  // namespace tvk
