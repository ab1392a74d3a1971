// The steps the handlers of the state machine share: how a run fails, how an
// exchange is abandoned, how a retry is counted, how the frame is sent again
// after an ENQ. Used by the link's own handlers and by the handlers of the
// transfer states (transfer/transfer_handlers.cpp).
#pragma once

#include <cstdint>

#include "link/link.h"

namespace tvk {

// The run failed for good: link idle, RUN_FAILED.
void fail_run();

// Sends one control character; a failed send fails the run.
bool send_or_fail(uint8_t ctl);

// This side ends the exchange: DLE EOT (whether or not it goes out), the
// run fails.
void end_with_eot();

// A protocol error ends the exchange from this side: DLE EOT, the run fails,
// ERR_PROTO.
void abandon_exchange();

// The exchange ends from this side (retries used up outside the poll, a stop,
// an EOT where none belongs): EOT, then the given end status (RUN_FAILED if
// even the EOT could not go out) and error bit (0: none).
void give_up(uint8_t status, uint32_t error_bit);

// A retry is allowed while retry_count is below the caller's limit.
bool retry_allowed();

// Repeats without progress are bounded. A repeat is the frame sent again
// after the station acknowledged our DLE ENQ, or our answer sent again for
// the station's DLE ENQ; each gives the retry budget back, so without a bound
// a station that never acknowledges the frame itself (or keeps asking) would
// hold the exchange for ever. Progress (a new frame accepted or acknowledged,
// a new run) clears the count; at most retry_limit + 1 repeats may follow one
// another without it. True, and the repeat counted, while one more is allowed.
bool take_repeat();
// A new frame was acknowledged: the repeats start again from none.
void note_progress();

// The station answered our DLE ENQ: its ACK refers to the frame we sent
// last, which goes out again with a fresh retry budget. Past the bound of
// repeats the frame is given up as unanswered: EOT, RUN_NOREPLY, ERR_NORESP.
void resend_after_enq();

}  // namespace tvk
