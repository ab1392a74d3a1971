// The link protocol of a line: frame envelope and sequence numbers
// (frame_tx), the receiver that turns line bytes into protocol events
// (frame_rx), and the table-driven state machine that answers them
// (state_machine, handlers).
#pragma once

#include <cstddef>
#include <cstdint>

#include "link/link_part.h"
#include "platform/clock.h"
#include "platform/result.h"

namespace tvk {

struct line;

// Back to the load values (the transfer's steps stay given).
void link_reset(line &ln);
// The file transfer's four cells of the state table (line_init).
void use_transfer_steps(line &ln, const transfer_steps *steps);

// ---- Transmission -----------------------------------------------------------
// The current slot, where the next message is composed, and its length.
uint8_t *current_slot(line &ln);
void set_current_length(line &ln, uint16_t n);
// Byte 2 of the message sent last (the other slot): a data block's marker.
uint8_t last_sent_marker(const line &ln);

uint8_t next_seq(line &ln);
// The next frame built carries 32, as the first frame of a fresh exchange.
void restart_sequence(line &ln);
// Each RESULT_OK, or the port's IO_NOT_OPEN when it is not open (a write
// that fails on an open port is not reported here: what follows sees the
// line as it is).
result send_frame(line &ln);
result resend_frame(line &ln);
result send_control(line &ln, uint8_t ctl_char);
result resend_control(line &ln);
result send_poll(line &ln);
// DLE and one control character in one write, last_ctl_char untouched.
result put_control(line &ln, uint8_t ctl_char);
void begin_transmission(line &ln, pause_then next = pause_then::request);
// Waits until the output queue is empty (drain_output), unless a stop is
// pending.
void drain_unless_stopped(line &ln);
void end_transmission(line &ln, uint32_t ms);

// Whether the transfer answers an ACK in the present state with the next
// data block (transfer_steps::block_answers_ack); false without steps.
bool block_answers_ack(const line &ln);

// ---- Reception ----------------------------------------------------------------
uint8_t receive_event(line &ln);
uint8_t check_sequence(line &ln, uint8_t rx_seq);  // EV_BADSEQ or EV_NONE

// ---- Runs -------------------------------------------------------------------
void run_exchange(line &ln);

// How an opening message goes out (send_frame, send_poll, ...).
using send_fn = result (*)(line &ln);

// Sends an opening message of an exchange with `send` after raising RTS
// for 30 ms. When it cannot be sent the run has failed before it began: link
// idle, RUN_FAILED, no retries used.
bool send_opening(line &ln, send_fn send);

// The first message of an exchange: pending input is discarded (no byte on
// the line changes), the exchange counted, then send_opening.
bool open_exchange(line &ln, send_fn send);

// A run begins in `state`: RUN_BUSY, a fresh retry budget, no repeat pending,
// no repeats counted.
void start_run(line &ln, uint8_t state);

}  // namespace tvk
