// File receive: the steps of tvk_filerecv.
#pragma once

#include <cstdint>

#include "tarvik32.h"

namespace tvk {

struct line;

// Writes the 0x23 receive request (8 bytes) into the current transmit slot.
void build_receive_request(line &ln);
// One run of the state machine for the receive transfer; the request goes
// out first when the transfer is new. 0 when the run ended RUN_OK, else -1.
int32_t receive_exchange(line &ln);
// One file of the transfer: 0 received and on disk, -2 this file lost (the
// transfer goes on), -1 the transfer failed.
int32_t receive_file(line &ln, const char *directory, const tvk_rcvprm *rcvprm);
// tvk_filerecv after its argument checks and the per-call reset: 0 or -1.
int32_t file_receive(line &ln, const char *directory, const tvk_rcvprm *rcvprm);

}  // namespace tvk
