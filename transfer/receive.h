// File receive: the steps of tvk_filerecv.
#pragma once

#include <cstdint>

#include "platform/result.h"
#include "tarvik32.h"

namespace tvk {

struct line;

// Writes the 0x23 receive request (8 bytes) into the current transmit slot.
void build_receive_request(line &ln);
// One run of the state machine for the receive transfer; the request goes
// out first when the transfer is new. RESULT_OK when the run ended RUN_OK,
// else RESULT_FAILED.
result receive_exchange(line &ln);
// One file of the transfer: RESULT_OK (on disk), RESULT_FILE_LOST (this file
// lost, the transfer goes on) or RESULT_FAILED (the transfer failed).
result receive_one_file(line &ln, const char *directory, const tvk_rcvprm *rcvprm);
// tvk_filerecv after its argument checks and the per-call reset: RESULT_OK
// or RESULT_FAILED.
result receive_files(line &ln, const char *directory, const tvk_rcvprm *rcvprm);

}  // namespace tvk
