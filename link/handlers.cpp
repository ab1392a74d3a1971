// The answers of the protocol state machine: one function per handler
// family, called by the run loop for the current state and event. The
// handlers that read or advance a file transfer (a data block received, the
// answers to the send request, a header and a block) are the transfer's own
// (transfer/transfer_handlers.cpp); the line gives them to its link, and the
// cells here hand the event on to them.
#include "control/control.h"
#include "link/link_core.h"
#include "link/run.h"
#include "link/state_table.h"
#include "port/port.h"

namespace tvk {

// A retry is allowed while retry_count is below the caller's limit; the
// record keeps the limit also if the port went away in the middle of a run.
bool retry_allowed(const line &ln) { return ln.link.retry_count() < ln.port.record.retry_limit; }

bool send_or_fail(line &ln, uint8_t ctl) {
    if (send_control(ln, ctl) == RESULT_OK) return true;
    fail_run(ln);
    return false;
}

void end_with_eot(line &ln) {
    send_control(ln, EOT);
    fail_run(ln);
}

void abandon_exchange(line &ln) {
    end_with_eot(ln);
    set_error(ln, ERR_PROTO);
}

void give_up(line &ln, uint8_t status, uint32_t error_bit) {
    link_fields &lk = link_core::of(ln);
    const result sent = send_control(ln, EOT);
    lk.link_state = ST_IDLE;
    lk.run_status = sent == RESULT_OK ? status : static_cast<uint8_t>(RUN_FAILED);
    set_error(ln, error_bit);
}

bool take_repeat(line &ln) {
    link_fields &lk = link_core::of(ln);
    if (lk.repeats > ln.port.record.retry_limit) return false;
    ++lk.repeats;
    return true;
}

void note_progress(line &ln) { link_core::of(ln).repeats = 0; }

namespace {

// One retry: the host asks with DLE ENQ what became of its frame.
void ask_with_enq(line &ln) {
    link_fields &lk = link_core::of(ln);
    ++lk.retry_count;
    lk.repeat_pending = 255;
    send_or_fail(ln, ENQ);
}

// One retry: the station refused the frame (NAK); it goes out again.
void resend_after_nak(line &ln) {
    link_fields &lk = link_core::of(ln);
    lk.repeat_pending = 0;
    ++lk.retry_count;
    if (resend_frame(ln) != RESULT_OK) fail_run(ln);
}

}  // namespace

void resend_after_enq(line &ln) {
    link_fields &lk = link_core::of(ln);
    if (!take_repeat(ln)) {
        give_up(ln, RUN_NOREPLY, ERR_NORESP);
        return;
    }
    lk.repeat_pending = 0;
    lk.retry_count = 0;
    if (resend_frame(ln) != RESULT_OK) fail_run(ln);
}

// ---- Poll -------------------------------------------------------------------

void poll_reply_ok(line &ln) {
    link_fields &lk = link_core::of(ln);
    lk.retry_count = 0;
    if (send_control(ln, ACK) == RESULT_OK)
        lk.run_status = RUN_OK;
    else
        lk.run_status = RUN_FAILED;
    lk.link_state = ST_IDLE;
    port_set_rts(ln, 1);  // left raised: the host talks next
}

void poll_refuse(line &ln) {
    link_fields &lk = link_core::of(ln);
    lk.retry_count = 0;
    if (!send_or_fail(ln, EOT)) return;
    lk.link_state = ST_POLL;
    lk.run_status = RUN_NOREPLY;
}

void poll_nak_retry(line &ln) {
    link_fields &lk = link_core::of(ln);
    if (lk.retry_count >= ln.port.record.retry_limit) {
        lk.run_status = RUN_NOREPLY;
        lk.link_state = ST_IDLE;
        return;
    }
    // Not through send_control: last_ctl_char keeps its value.
    if (put_control(ln, NAK) != RESULT_OK) {
        fail_run(ln);
        return;
    }
    ++lk.retry_count;
    end_transmission(ln, 20);
}

void poll_expired(line &ln) {
    link_fields &lk = link_core::of(ln);
    lk.run_status = RUN_NOREPLY;
    lk.link_state = ST_IDLE;
}

void poll_line_fail(line &ln) { fail_run(ln); }

// ---- Common -----------------------------------------------------------------

void ignore(line &) {}

void stop_eot(line &ln) {
    link_fields &lk = link_core::of(ln);
    lk.retry_count = 0;
    give_up(ln, RUN_STOPPED, 0);  // a stop is no error of the line
}

void unexpected_eot(line &ln) {
    link_fields &lk = link_core::of(ln);
    lk.retry_count = 0;
    give_up(ln, RUN_ENDED, ERR_PROTO);
}

void peer_eot(line &ln) {
    link_fields &lk = link_core::of(ln);
    lk.link_state = ST_IDLE;
    lk.run_status = RUN_ENDED;
    set_error(ln, ERR_PEEREOT);
}

void txfull_eot(line &ln) { end_with_eot(ln); }

// ---- Receive ----------------------------------------------------------------

void header_ack(line &ln) {
    link_fields &lk = link_core::of(ln);
    lk.repeat_pending = 0;
    if (!send_or_fail(ln, ACK)) return;
    lk.run_status = RUN_OK;
    lk.link_state = ST_RCV_DATA;
}

void duplicate_check(line &ln) {
    link_fields &lk = link_core::of(ln);
    if (lk.repeat_pending != 0 && lk.rx_frame.data[0] == lk.prev_seq_no) {
        // The station repeated the frame accepted last: acknowledge it
        // again; the run goes on, so it is not delivered twice.
        lk.retry_count = 0;
        send_or_fail(ln, ACK);
    } else {
        abandon_exchange(ln);
    }
    lk.repeat_pending = 0;
}

void nak_retry(line &ln) {
    link_fields &lk = link_core::of(ln);
    if (retry_allowed(ln)) {
        ++lk.retry_count;
        send_or_fail(ln, NAK);
    } else {
        abandon_exchange(ln);
    }
}

// The station asks again with DLE ENQ; past the bound of repeats that is a
// protocol error, as the retries used up are.
void enq_answer_nak(line &ln) {
    link_fields &lk = link_core::of(ln);
    if (!take_repeat(ln)) {
        abandon_exchange(ln);
        return;
    }
    lk.retry_count = 0;
    lk.repeat_pending = 255;
    send_or_fail(ln, NAK);
}

void enq_repeat_answer(line &ln) {
    link_fields &lk = link_core::of(ln);
    if (!take_repeat(ln)) {
        abandon_exchange(ln);
        return;
    }
    lk.retry_count = 0;
    lk.repeat_pending = 255;
    if (resend_control(ln) != RESULT_OK) fail_run(ln);
}

void spare_ack(line &ln) {
    link_fields &lk = link_core::of(ln);
    lk.retry_count = 0;
    lk.repeat_pending = 0;
    send_or_fail(ln, ACK);
}

void receive_timeout(line &ln) {
    link_fields &lk = link_core::of(ln);
    if (retry_allowed(ln)) {
        ++lk.retry_count;
        drain_unless_stopped(ln);
        port_set_rts(ln, 0);
        return;
    }
    give_up(ln, RUN_NOREPLY, ERR_NORESP);
}

void end_eot(line &ln) {
    link_fields &lk = link_core::of(ln);
    lk.link_state = ST_IDLE;
    lk.run_status = RUN_OK;
}

// ---- Send -------------------------------------------------------------------

void send_nak_retry(line &ln) {
    link_fields &lk = link_core::of(ln);
    if (retry_allowed(ln)) {
        resend_after_nak(ln);
        return;
    }
    lk.repeat_pending = 0;
    give_up(ln, RUN_ENDED, ERR_PROTO);
}

void send_timeout(line &ln) {
    if (retry_allowed(ln)) {
        ask_with_enq(ln);
        return;
    }
    give_up(ln, RUN_NOREPLY, ERR_NORESP);
}

void send_line_error(line &ln) {
    if (retry_allowed(ln)) {
        ask_with_enq(ln);
        return;
    }
    abandon_exchange(ln);
}

// ---- Disconnect ---------------------------------------------------------------

void disc_unexpected(line &ln) {
    fail_run(ln);
    set_error(ln, ERR_PROTO);
}

void disc_ack(line &ln) {
    link_fields &lk = link_core::of(ln);
    if (lk.repeat_pending != 0) {
        resend_after_enq(ln);
        return;
    }
    lk.link_state = ST_IDLE;
    lk.run_status = RUN_OK;
}

void disc_nak(line &ln) {
    link_fields &lk = link_core::of(ln);
    if (retry_allowed(ln)) {
        resend_after_nak(ln);
        return;
    }
    lk.repeat_pending = 0;
    abandon_exchange(ln);
}

// As in the send states: ask with DLE ENQ while retries are left.
void disc_timeout(line &ln) { send_timeout(ln); }

// ---- The file transfer's cells ----------------------------------------------

namespace {
// Hands the event on to the transfer's step; a line whose link was given no
// steps has no answer for it, and the run fails as outside the table.
void transfer_step(line &ln, handler_fn transfer_steps::*step) {
    const transfer_steps *steps = link_core::steps(ln);
    if (!steps) {
        fail_run(ln);
        set_error(ln, ERR_PROTO);
        return;
    }
    (steps->*step)(ln);
}
}  // namespace

void data_block(line &ln) { transfer_step(ln, &transfer_steps::data_block); }
void request_acked(line &ln) { transfer_step(ln, &transfer_steps::request_acked); }
void header_acked(line &ln) { transfer_step(ln, &transfer_steps::header_acked); }
void data_acked(line &ln) { transfer_step(ln, &transfer_steps::data_acked); }

bool block_answers_ack(const line &ln) {
    const transfer_steps *steps = link_core::steps(ln);
    return steps && steps->block_answers_ack && steps->block_answers_ack(ln);
}

}  // namespace tvk
