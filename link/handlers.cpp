// The answers of the protocol state machine: one function per handler
// family, called by the run loop for the current state and event.
#include "control/control.h"
#include "link/state_table.h"
#include "port/port.h"
#include "transfer/records.h"

namespace tvk {

namespace {

// The run failed for good.
void fail() {
    link_state = ST_IDLE;
    run_status = RUN_FAILED;
}

// A retry is allowed while retry_count is below the caller's limit; the
// record keeps the limit also if the port went away in the middle of a run.
bool retry_allowed() { return retry_count < the_port.retry_limit; }

// Sends one control character; a failed send fails the run.
bool send_or_fail(uint8_t ctl) {
    if (send_control(ctl) == 0) return true;
    fail();
    return false;
}

// Retries used up outside the poll: EOT, then the given end status
// (RUN_FAILED if even the EOT could not go out) and error bit.
void give_up(uint8_t status, uint32_t error_bit) {
    const int32_t r = send_control(EOT);
    link_state = ST_IDLE;
    run_status = r == 0 ? status : static_cast<uint8_t>(RUN_FAILED);
    set_error(error_bit);
}

bool is_last_marker(uint8_t m) { return m == MARK_LAST || m == MARK_ABORT; }

// The ACK after our DLE ENQ refers to the frame we sent last: send it again.
void resend_after_enq() {
    if (resend_frame() != 0) fail();
    retry_count = 0;
    repeat_pending = 0;
}

}  // namespace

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
    // Byte by byte, so that last_ctl_char keeps its value.
    if (port_put_byte(DLE) != 0) {
        fail();
        return;
    }
    ++retry_count;
    if (port_put_byte(NAK) != 0) {
        fail();
        return;
    }
    end_transmission(20);
}

void poll_expired() {
    run_status = RUN_NOREPLY;
    link_state = ST_IDLE;
}

void poll_line_fail() { fail(); }

// ---- Common -----------------------------------------------------------------

void ignore() {}

void stop_eot() {
    const int32_t r = send_control(EOT);
    run_status = r == 0 ? RUN_STOPPED : RUN_FAILED;
    retry_count = 0;
    link_state = ST_IDLE;
}

void unexpected_eot() {
    retry_count = 0;
    const int32_t r = send_control(EOT);
    run_status = r == 0 ? RUN_ENDED : RUN_FAILED;
    link_state = ST_IDLE;
    set_error(ERR_PROTO);
}

void peer_eot() {
    link_state = ST_IDLE;
    run_status = RUN_ENDED;
    set_error(ERR_PEEREOT);
}

void txfull_eot() {
    send_control(EOT);
    fail();
}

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
        send_control(EOT);
        fail();
        set_error(ERR_PROTO);
    }
    repeat_pending = 0;
}

void nak_retry() {
    if (retry_allowed()) {
        ++retry_count;
        send_or_fail(NAK);
    } else {
        send_control(EOT);
        fail();
        set_error(ERR_PROTO);
    }
}

void enq_answer_nak() {
    retry_count = 0;
    repeat_pending = 255;
    send_or_fail(NAK);
}

void enq_repeat_answer() {
    retry_count = 0;
    repeat_pending = 255;
    if (resend_control() != 0) fail();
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

void data_block() {
    repeat_pending = 0;
    if (rx_frame.length < 3) {
        // No block marker: a protocol error, not a block.
        unexpected_eot();
        return;
    }
    const uint8_t m = rx_frame.data[2];
    if (is_last_marker(m) && rcv_desc.files_done == rcv_desc.files_expected) {
        // Last block of the transfer: answered after it has been written.
        link_state = ST_RCV_END;
        run_status = RUN_OK;
        rcv_desc.last_marker = m;
        return;
    }
    if (is_last_marker(m)) link_state = ST_RCV_NEXT;
    run_status = RUN_OK;
    rcv_desc.last_marker = m;
    if (error_word & (ERR_FOPEN | ERR_FREAD)) {
        // A local file error of this receive: tell the station.
        send_control(EOT);
        fail();
        return;
    }
    send_or_fail(ACK);
}

void end_eot() {
    link_state = ST_IDLE;
    run_status = RUN_OK;
}

// ---- Send -------------------------------------------------------------------

void request_acked() { send_header(); }

void send_nak_retry() {
    repeat_pending = 0;
    if (retry_allowed()) {
        ++retry_count;
        if (resend_frame() != 0) fail();
        return;
    }
    give_up(RUN_ENDED, ERR_PROTO);
}

void send_timeout() {
    if (retry_allowed()) {
        ++retry_count;
        repeat_pending = 255;
        send_or_fail(ENQ);
        return;
    }
    give_up(RUN_NOREPLY, ERR_NORESP);
}

void send_line_error() {
    if (retry_allowed()) {
        ++retry_count;
        repeat_pending = 255;
        send_or_fail(ENQ);
        return;
    }
    send_control(EOT);
    fail();
    set_error(ERR_PROTO);
}

void header_acked() {
    if (repeat_pending != 0) {
        resend_after_enq();
        return;
    }
    send_block();
    if (run_status == RUN_FAILED) return;
    link_state = ST_SND_DATA;
    // The last block's ACK is awaited in this run; any other block ends the
    // run so that the next one can be read.
    run_status = snd_desc.marker == MARK_LAST ? RUN_BUSY : RUN_OK;
}

void data_acked() {
    if (repeat_pending != 0) {
        resend_after_enq();
        return;
    }
    const uint8_t m = last_sent_marker();
    if (m == MARK_NEXT) {
        retry_count = 0;
        send_block();
        if (run_status == RUN_FAILED) return;
        if (snd_desc.marker == MARK_NEXT) run_status = RUN_OK;
        return;
    }
    if (!is_last_marker(m)) return;
    // The last block of a file was acknowledged.
    if (snd_desc.files_sent == snd_desc.file_count) {
        if (!send_or_fail(EOT)) return;
        link_state = ST_IDLE;
        run_status = RUN_OK;
    } else {
        link_state = ST_SND_HEAD;
        run_status = RUN_OK;
    }
}

// ---- Disconnect ---------------------------------------------------------------

void disc_unexpected() {
    link_state = ST_IDLE;
    run_status = RUN_FAILED;
    set_error(ERR_PROTO);
}

void disc_ack() {
    if (repeat_pending != 0) {
        repeat_pending = 0;
        retry_count = 0;
        if (resend_frame() != 0) fail();
        return;
    }
    link_state = ST_IDLE;
    run_status = RUN_OK;
}

void disc_nak() {
    repeat_pending = 0;
    if (retry_allowed()) {
        ++retry_count;
        if (resend_frame() != 0) fail();
        return;
    }
    send_control(EOT);
    fail();
    set_error(ERR_PROTO);
}

void disc_timeout() {
    if (retry_allowed()) {
        repeat_pending = 255;
        send_or_fail(ENQ);
        ++retry_count;
        return;
    }
    give_up(RUN_NOREPLY, ERR_NORESP);
}

}  // namespace tvk
