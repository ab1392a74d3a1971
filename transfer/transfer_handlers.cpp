// The handlers of the state machine that read or advance a file transfer:
// a data block received, and the station's ACK of the send request, of a
// file header and of a data block. The link's table names them; the steps
// they share with the link's own handlers come from link/run.h.
#include "control/control.h"
#include "link/run.h"
#include "link/state_table.h"
#include "transfer/records.h"

namespace tvk {

namespace {
bool is_last_marker(uint8_t m) { return m == MARK_LAST || m == MARK_ABORT; }
}  // namespace

// ---- Receive ----------------------------------------------------------------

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
        end_with_eot();
        return;
    }
    send_or_fail(ACK);
}

// ---- Send -------------------------------------------------------------------

void request_acked() { send_header(); }

void header_acked() {
    if (repeat_pending != 0) {
        resend_after_enq();
        return;
    }
    note_progress();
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
    note_progress();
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

}  // namespace tvk
