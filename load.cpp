// The library's load and unload steps, run by the platform's load entry:
// every subsystem at its load values and the record pool of the
// station-information records made; unloading frees the pool and leaves a
// port that is still open alone.
#include "control/control.h"
#include "link/link.h"
#include "platform/services.h"
#include "port/port.h"
#include "station/station.h"
#include "transfer/records.h"

namespace tvk {

void library_load() {
    port_reset();
    control_reset();
    link_reset();
    station_reset();
    transfer_reset();
    cinf_pool_create();  // a failure leaves polling refusing with -1; the load succeeds
}

void library_unload() { cinf_pool_release(); }

}  // namespace tvk
