// The answers of the protocol state machine: one function per handler
// family, called by the run loop for the current state and event. The
// handlers that read or advance a file transfer (a data block received, the
// answers to the send request, a header and a block) live with the transfer,
// in transfer/transfer_handlers.cpp.
#include "control/control.h"
#include "link/run.h"
#include "link/state_table.h"
#include "port/port.h"

namespace tvk {

// A retry is allowed while retry_count is below the caller's limit; the
// record keeps the limit also if the port went away in the middle of a run.
bool retry_allowed() { return retry_count < the_port.retry_limit; }

bool send_or_fail(uint8_t ctl) {
    if (send_control(ctl) == 0) return true;
    fail_run();
    return false;
}

void end_with_eot() {
    send_control(EOT);
    fail_run();
}

void abandon_exchange() {
    end_with_eot();
    set_error(ERR_PROTO);
}

void give_up(uint8_t status, uint32_t error_bit) {
    const int32_t r = send_control(EOT);
    link_state = ST_IDLE;
    run_status = r == 0 ? status : static_cast<uint8_t>(RUN_FAILED);
    set_error(error_bit);
}

bool take_repeat() {
    if (the_link.repeats > the_port.retry_limit) return false;
    ++the_link.repeats;
    return true;
}

void note_progress() { the_link.repeats = 0; }

namespace {

// One retry: the host asks with DLE ENQ what became of its frame.
void ask_with_enq() {
    ++retry_count;
    repeat_pending = 255;
    send_or_fail(ENQ);
}

// One retry: the station refused the frame (NAK); it goes out again.
void resend_after_nak() {
    repeat_pending = 0;
    ++retry_count;
    if (resend_frame() != 0) fail_run();
}

}  // namespace

void resend_after_enq() {
    if (!take_repeat()) {
        give_up(RUN_NOREPLY, ERR_NORESP);
        return;
    }
    repeat_pending = 0;
    retry_count = 0;
    if (resend_frame() != 0) fail_run();
}

// ---- Poll -------------------------------------------------------------------

void poll_reply_ok() {
    retry_count = 0;
    if (send_control(ACK) == 0)
        run_status = RUN_OK;
    else
        run_status = RUN_FAILED;
    link_state = ST_IDLE;
    port_set_rts(1);  // left raised: the host talks next
}

void poll_refuse() {
    retry_count = 0;
    if (!send_or_fail(EOT)) return;
    link_state = ST_POLL;
    run_status = RUN_NOREPLY;
}

void poll_nak_retry() {
    if (retry_count >= the_port.retry_limit) {
        run_status = RUN_NOREPLY;
        link_state = ST_IDLE;
        return;
    }
    // Not through send_control: last_ctl_char keeps its value.
    if (put_control(NAK) != 0) {
        fail_run();
        return;
    }
    ++retry_count;
    end_transmission(20);
}

void poll_expired() {
    run_status = RUN_NOREPLY;
    link_state = ST_IDLE;
}

void poll_line_fail() { fail_run(); }

// ---- Common -----------------------------------------------------------------

void ignore() {}

void stop_eot() {
    retry_count = 0;
    give_up(RUN_STOPPED, 0);  // a stop is no error of the line
}

void unexpected_eot() {
    retry_count = 0;
    give_up(RUN_ENDED, ERR_PROTO);
}

void peer_eot() {
    link_state = ST_IDLE;
    run_status = RUN_ENDED;
    set_error(ERR_PEEREOT);
}

void txfull_eot() { end_with_eot(); }

// ---- Receive ----------------------------------------------------------------

void header_ack() {
    repeat_pending = 0;
    if (!send_or_fail(ACK)) return;
    run_status = RUN_OK;
    link_state = ST_RCV_DATA;
}

void duplicate_check() {
    if (repeat_pending != 0 && rx_frame.data[0] == prev_seq_no) {
        // The station repeated the frame accepted last: acknowledge it
        // again; the run goes on, so it is not delivered twice.
        retry_count = 0;
        send_or_fail(ACK);
    } else {
        abandon_exchange();
    }
    repeat_pending = 0;
}

void nak_retry() {
    if (retry_allowed()) {
        ++retry_count;
        send_or_fail(NAK);
    } else {
        abandon_exchange();
    }
}

// The station asks again with DLE ENQ; past the bound of repeats that is a
// protocol error, as the retries used up are.
void enq_answer_nak() {
    if (!take_repeat()) {
        abandon_exchange();
        return;
    }
    retry_count = 0;
    repeat_pending = 255;
    send_or_fail(NAK);
}

void enq_repeat_answer() {
    if (!take_repeat()) {
        abandon_exchange();
        return;
    }
    retry_count = 0;
    repeat_pending = 255;
    if (resend_control() != 0) fail_run();
}

void spare_ack() {
    retry_count = 0;
    repeat_pending = 0;
    send_or_fail(ACK);
}

void receive_timeout() {
    if (retry_allowed()) {
        ++retry_count;
        drain_output();
        port_set_rts(0);
        return;
    }
    give_up(RUN_NOREPLY, ERR_NORESP);
}

void end_eot() {
    link_state = ST_IDLE;
    run_status = RUN_OK;
}

// ---- Send -------------------------------------------------------------------

void send_nak_retry() {
    if (retry_allowed()) {
        resend_after_nak();
        return;
    }
    repeat_pending = 0;
    give_up(RUN_ENDED, ERR_PROTO);
}

void send_timeout() {
    if (retry_allowed()) {
        ask_with_enq();
        return;
    }
    give_up(RUN_NOREPLY, ERR_NORESP);
}

void send_line_error() {
    if (retry_allowed()) {
        ask_with_enq();
        return;
    }
    abandon_exchange();
}

// ---- Disconnect ---------------------------------------------------------------

void disc_unexpected() {
    fail_run();
    set_error(ERR_PROTO);
}

void disc_ack() {
    if (repeat_pending != 0) {
        resend_after_enq();
        return;
    }
    link_state = ST_IDLE;
    run_status = RUN_OK;
}

void disc_nak() {
    if (retry_allowed()) {
        resend_after_nak();
        return;
    }
    repeat_pending = 0;
    abandon_exchange();
}

// As in the send states: ask with DLE ENQ while retries are left.
void disc_timeout() { send_timeout(); }

}  // namespace tvk
