// The steps of the running file transfers that build and send the host's
// messages, and the transfer's reset.
#pragma once

#include <cstddef>
#include <cstdint>

#include "transfer/transfer_part.h"

namespace tvk {

struct line;


// Back to the load values; files a transfer left open are closed.
void transfer_reset(line &ln);

// The caller asked for progress messages: a total that is neither 0 nor -1.
inline bool progress_wanted(int32_t total_bytes) { return total_bytes != 0 && total_bytes != -1; }

// Messages of the send transfer, built in the current transmit slot.
void build_send_request(line &ln);
void build_file_header(line &ln, const char *name, int32_t length);
void build_data_block(line &ln, uint8_t marker, const uint8_t *data);
// Answer to the ACK of the send request, and the opening step of a
// continuing exchange after a file has ended.
void send_header(line &ln);
// Sends the prepared block: build, wait 30 ms, send_frame. On failure
// link_state = ST_IDLE and run_status = RUN_FAILED; on success RUN_BUSY.
void send_block(line &ln);

}  // namespace tvk
