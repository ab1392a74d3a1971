// One line: everything the library keeps for one port, in one object that
// every function below the api layer is given (`line &ln`).
//
//   clock     the line's clock; every deadline and wait is measured on it
//   port      the port record, the input buffer, the backend in use and its
//             device state (port/port_part.h)
//   control   error word, stop flag, current file name, progress counts,
//             where progress messages go (control/control_part.h)
//   link      transmit slots, received frame, sequence numbers, the state of
//             the run (link/link_part.h; written only by the link)
//   station   the station ID table, the record pool and the result list
//   transfer  the transfer descriptors, file buffers and working state
//
// This header and the part headers it includes hold records only; any
// library file may include it. A file reads and writes only the parts of its
// own layer and the layers below (tests/layers checks it).
#pragma once

#include "control/control_part.h"
#include "link/link_part.h"
#include "platform/clock.h"
#include "port/port_part.h"
#include "station/station_part.h"
#include "transfer/transfer_part.h"

namespace tvk {

struct line {
    line_clock clock{};
    port_part port{};
    control_part control{};
    link_part link{};
    station_part station{};
    transfer_part transfer{};
};

// The line the sixteen exports (and the POSIX extras) work on, made at load
// with its record pool. Only the api layer and the load step name it.
line &default_line();

// A line brought to its load values, its link given the file transfer's
// steps: the default line at load, a handle line when it is made. The
// record pool is made apart (cinf_pool_create).
void line_init(line &ln);

}  // namespace tvk
