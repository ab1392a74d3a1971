// The steps of a run that the handlers of the state machine share, and the
// narrow way the link's users (station/, transfer/) change a run: how a run
// ends, moves on or fails, how an exchange is abandoned, how a retry is
// counted, how the frame is sent again after an ENQ. Nothing outside link/
// writes a field of the link; these are the steps it takes instead.
#pragma once

#include <cstdint>

#include "link/link.h"

namespace tvk {

// The run ends with `status` (RUN_OK, RUN_ENDED, ...); the link is left in
// `next_state` for the next run of the exchange (ST_IDLE: the exchange is over).
void end_run(line &ln, uint8_t status, uint8_t next_state);

// The run failed for good: link idle, RUN_FAILED.
void fail_run(line &ln);

// The exchange moves to `state`; the run goes on (its status is untouched).
void enter_state(line &ln, uint8_t state);

// The run goes on after a step that ended it (RUN_BUSY), in the state it is in.
void resume_run(line &ln);

// No repeat is pending any more (the frame that answered ours was taken).
void clear_repeat(line &ln);

// A fresh retry budget, as after progress.
void reset_retries(line &ln);

// Sends one control character; a failed send fails the run.
bool send_or_fail(line &ln, uint8_t ctl);

// This side ends the exchange: DLE EOT (whether or not it goes out), the
// run fails.
void end_with_eot(line &ln);

// A protocol error ends the exchange from this side: DLE EOT, the run fails,
// ERR_PROTO.
void abandon_exchange(line &ln);

// The exchange ends from this side (retries used up outside the poll, a stop,
// an EOT where none belongs): EOT, then the given end status (RUN_FAILED if
// even the EOT could not go out) and error bit (0: none).
void give_up(line &ln, uint8_t status, uint32_t error_bit);

// A retry is allowed while retry_count is below the caller's limit.
bool retry_allowed(const line &ln);

// Repeats without progress are bounded. A repeat is the frame sent again
// after the station acknowledged our DLE ENQ, or our answer sent again for
// the station's DLE ENQ; each gives the retry budget back, so without a bound
// a station that never acknowledges the frame itself (or keeps asking) would
// hold the exchange for ever. Progress (a new frame accepted or acknowledged,
// a new run) clears the count; at most retry_limit + 1 repeats may follow one
// another without it. True, and the repeat counted, while one more is allowed.
bool take_repeat(line &ln);
// A new frame was acknowledged: the repeats start again from none.
void note_progress(line &ln);

// The station answered our DLE ENQ: its ACK refers to the frame we sent
// last, which goes out again with a fresh retry budget. Past the bound of
// repeats the frame is given up as unanswered: EOT, RUN_NOREPLY, ERR_NORESP.
void resend_after_enq(line &ln);

// An EOT where none belongs: the exchange ends with ERR_PROTO (a handler's
// answer that the transfer's steps share).
void unexpected_eot(line &ln);

// The next frame is likely to be `length` message bytes long if its type
// and first payload byte are these (the next data block of a file after one
// that was not its last). Changes no event and no byte on the line: while
// such a frame streams in, the receiver sleeps for the bytes still to come
// instead of waking every few of them. Good for the next frame only.
void expect_frame(line &ln, uint8_t type, uint8_t first, uint16_t length);

}  // namespace tvk
